// Captions drawn with libgd.
#include "caption.h"

#include <string.h>

#ifdef VORN_HAVE_GD
#include <gd.h>
#include <gdfonts.h>
#include <gdfontt.h>
#endif

#ifdef VORN_HAVE_GD

bool grab_captions_supported()
{
    return true;
}

bool grab_draw_caption(unsigned char* pixels, unsigned width, unsigned height, unsigned channels,
                       const std::string& title, const std::string& stamp)
{
    // The small font where it leaves room for a line, the tiny one on the
    // smallest pictures.
    gdFontPtr font = width >= 160 ? gdFontGetSmall() : gdFontGetTiny();
    const unsigned band = (unsigned)font->h + 2;
    if (!pixels || band > height || width < 4 || width > 65535)
        return false;
    // A palette picture of the band: its first colour is the background.
    gdImagePtr img = gdImageCreate((int)width, (int)band);
    if (!img)
        return false;
    gdImageColorAllocate(img, 0, 0, 0);
    int white = gdImageColorAllocate(img, 255, 255, 255);
    // The library's prototype takes the text as unsigned char *; it only reads it.
    if (!stamp.empty()) {
        int x = (int)width - 2 - (int)stamp.size() * font->w;
        gdImageString(img, font, x < 2 ? 2 : x, 1, (unsigned char*)const_cast<char*>(stamp.c_str()), white);
    }
    if (!title.empty())
        gdImageString(img, font, 2, 1, (unsigned char*)const_cast<char*>(title.c_str()), white);
    unsigned char* row = pixels + (size_t)(height - band) * width * channels;
    for (unsigned y = 0; y < band; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned char v = gdImageGetPixel(img, (int)x, (int)y) == white ? 0xFF : 0x00;
            memset(row + ((size_t)y * width + x) * channels, v, channels);
        }
    gdImageDestroy(img);
    return true;
}

#else

bool grab_captions_supported()
{
    return false;
}

bool grab_draw_caption(unsigned char*, unsigned, unsigned, unsigned, const std::string&, const std::string&)
{
    return false;
}

#endif
