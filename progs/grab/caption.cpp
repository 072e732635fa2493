// Captions drawn with libgd, loaded when a caption is asked for: the library
// brings the X11 libraries with it (libXpm), which a headless grab must not
// need to start.
#include "caption.h"

#include <string.h>

#ifdef VORN_HAVE_GD
#include <gd.h>

#include "vornLibrary.h"
#endif

#ifdef VORN_HAVE_GD

namespace {

// The library's functions that the caption uses.
struct Gd {
    gdImagePtr (*image_create)(int, int);
    int (*color_allocate)(gdImagePtr, int, int, int);
    void (*string)(gdImagePtr, gdFontPtr, int, int, unsigned char*, int);
    int (*get_pixel)(gdImagePtr, int, int);
    void (*image_destroy)(gdImagePtr);
    gdFontPtr (*font_small)(void);
    gdFontPtr (*font_tiny)(void);
};

// Loaded once; null with the reason when it cannot be.
const Gd* load_gd(std::string& why)
{
    static Gd gd;
    static std::string failed;
    static bool tried = false, ok = false;
    if (!tried) {
        tried = true;
        std::string error;
        void* lib = vorn_library_load(VORN_GD_SONAME, error);
        if (!lib) {
            failed = std::string("it draws with libgd (") + VORN_GD_SONAME + "), which cannot be loaded: " + error;
        } else {
            bool all = true;
            auto take = [&](auto& fn, const char* name) {
                void* p = vorn_library_function(lib, name);
                all = all && p;
                memcpy(&fn, &p, sizeof p);
            };
            take(gd.image_create, "gdImageCreate");
            take(gd.color_allocate, "gdImageColorAllocate");
            take(gd.string, "gdImageString");
            take(gd.get_pixel, "gdImageGetPixel");
            take(gd.image_destroy, "gdImageDestroy");
            take(gd.font_small, "gdFontGetSmall");
            take(gd.font_tiny, "gdFontGetTiny");
            ok = all;
            if (!all)
                failed = std::string("the libgd that was loaded (") + VORN_GD_SONAME + ") lacks its font functions";
        }
    }
    why = failed;
    return ok ? &gd : nullptr;
}

}  // namespace

bool grab_captions_supported(std::string& why)
{
    return load_gd(why) != nullptr;
}

bool grab_draw_caption(unsigned char* pixels, unsigned width, unsigned height, unsigned channels,
                       const std::string& title, const std::string& stamp)
{
    std::string why;
    const Gd* gd = load_gd(why);
    if (!gd)
        return false;
    // The small font where it leaves room for a line, the tiny one on the
    // smallest pictures.
    gdFontPtr font = width >= 160 ? gd->font_small() : gd->font_tiny();
    const unsigned band = (unsigned)font->h + 2;
    if (!pixels || band > height || width < 4 || width > 65535)
        return false;
    // A palette picture of the band: its first colour is the background.
    gdImagePtr img = gd->image_create((int)width, (int)band);
    if (!img)
        return false;
    gd->color_allocate(img, 0, 0, 0);
    int white = gd->color_allocate(img, 255, 255, 255);
    // The library takes the text as unsigned char *; it only reads it.
    if (!stamp.empty()) {
        int x = (int)width - 2 - (int)stamp.size() * font->w;
        gd->string(img, font, x < 2 ? 2 : x, 1, (unsigned char*)const_cast<char*>(stamp.c_str()), white);
    }
    if (!title.empty())
        gd->string(img, font, 2, 1, (unsigned char*)const_cast<char*>(title.c_str()), white);
    unsigned char* row = pixels + (size_t)(height - band) * width * channels;
    for (unsigned y = 0; y < band; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned char v = gd->get_pixel(img, (int)x, (int)y) == white ? 0xFF : 0x00;
            memset(row + ((size_t)y * width + x) * channels, v, channels);
        }
    gd->image_destroy(img);
    return true;
}

#else

bool grab_captions_supported(std::string& why)
{
    why = "it draws with libgd, which was not found when this program was built";
    return false;
}

bool grab_draw_caption(unsigned char*, unsigned, unsigned, unsigned, const std::string&, const std::string&)
{
    return false;
}

#endif
