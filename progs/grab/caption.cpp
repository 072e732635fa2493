// Captions drawn with libgd, loaded when a caption is asked for: the library
// brings the X11 libraries with it (libXpm), which a headless grab must not
// need to start. A build that links its own libgd (Windows: a static one
// without any image format or font library) takes its functions directly.
#include "caption.h"

#include <string.h>
#include <time.h>

#ifdef VORN_HAVE_GD
#include <gd.h>
#include <gdfonts.h>
#include <gdfontt.h>

#include "vornLibrary.h"
#endif

std::string grab_caption_stamp(const std::string& format, time_t when)
{
    struct tm local;
    if (!localtime_r(&when, &local))
        return "";
    // strftime returns 0 both for a buffer too small and for an empty text:
    // a character after the format tells them apart.
    const std::string marked = format + "x";
    std::string out(256, '\0');
    // Each field makes a few dozen bytes at most; the bound only stops a
    // runaway.
    while (out.size() <= ((size_t)1 << 20)) {
        size_t n = strftime(&out[0], out.size(), marked.c_str(), &local);
        if (n) {
            out.resize(n - 1);
            return out;
        }
        out.resize(out.size() * 2);
    }
    return "";
}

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
#ifdef VORN_GD_LINKED
    if (!tried) {
        tried = true;
        gd = {gdImageCreate, gdImageColorAllocate, gdImageString, gdImageGetPixel,
              gdImageDestroy, gdFontGetSmall, gdFontGetTiny};
        ok = true;
    }
#else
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
#endif
    why = failed;
    return ok ? &gd : nullptr;
}

}  // namespace

bool grab_captions_supported(std::string& why)
{
    return load_gd(why) != nullptr;
}

namespace {

// text in at most room characters, "..." in place of what is lost: its
// start (cut_start) or its end. Empty when the room is too narrow for a
// character and the dots.
std::string shortened(const std::string& text, size_t room, bool cut_start)
{
    if (text.size() <= room)
        return text;
    if (room < 4)
        return "";
    const size_t keep = room - 3;
    return cut_start ? "..." + text.substr(text.size() - keep) : text.substr(0, keep) + "...";
}

// What the layout lost, as the run's note says it.
std::string lost_note(const std::string& title, const std::string& stamp, const std::string& t, const std::string& s,
                      unsigned width, unsigned height, size_t columns)
{
    std::string what;
    if (t != title)
        what = t.empty() ? "the title is left out" : "the title is shortened to \"" + t + "\"";
    if (s != stamp)
        what += std::string(what.empty() ? "" : " and ") +
                (s.empty() ? "the time is left out" : "the time is shortened to \"" + s + "\"");
    if (what.empty())
        return "";
    return "the caption does not fit across the picture of " + std::to_string(width) + "x" + std::to_string(height) +
           " (" + std::to_string(columns) + " characters a line): " + what;
}

}  // namespace

bool grab_draw_caption(unsigned char* pixels, unsigned width, unsigned height, unsigned channels,
                       const std::string& title, const std::string& stamp, std::string& lost)
{
    lost.clear();
    std::string why;
    const Gd* gd = load_gd(why);
    if (!gd)
        return false;
    // The small font where it leaves room for a line, the tiny one on the
    // smallest pictures.
    gdFontPtr font = width >= 160 ? gd->font_small() : gd->font_tiny();
    if (!pixels || width < 4 || width > 65535)
        return false;
    // 1. The layout: a pixel of black around each line, two at each side.
    const unsigned line = (unsigned)font->h;
    const size_t columns = (width - 4) / (unsigned)font->w;
    const bool both = !title.empty() && !stamp.empty();
    const bool two_lines = both && title.size() + 1 + stamp.size() > columns && (2 * line + 3) * 3 <= height;
    const std::string s = shortened(stamp, columns, true);
    size_t room = columns;
    if (both && !two_lines)
        room = columns > s.size() + 1 ? columns - s.size() - 1 : 0;
    const std::string t = shortened(title, room, false);
    const unsigned band = two_lines ? 2 * line + 3 : line + 2;
    if (band > height)
        return false;
    // 2. A palette picture of the band: its first colour is the background.
    gdImagePtr img = gd->image_create((int)width, (int)band);
    if (!img)
        return false;
    gd->color_allocate(img, 0, 0, 0);
    int white = gd->color_allocate(img, 255, 255, 255);
    // The library takes the text as unsigned char *; it only reads it.
    if (!t.empty())
        gd->string(img, font, 2, 1, (unsigned char*)const_cast<char*>(t.c_str()), white);
    if (!s.empty())
        gd->string(img, font, (int)width - 2 - (int)s.size() * font->w, two_lines ? (int)line + 2 : 1,
                   (unsigned char*)const_cast<char*>(s.c_str()), white);
    // 3. Into the picture's bottom rows.
    unsigned char* row = pixels + (size_t)(height - band) * width * channels;
    for (unsigned y = 0; y < band; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned char v = gd->get_pixel(img, (int)x, (int)y) == white ? 0xFF : 0x00;
            memset(row + ((size_t)y * width + x) * channels, v, channels);
        }
    gd->image_destroy(img);
    lost = lost_note(title, stamp, t, s, width, height, columns);
    return true;
}

#else

bool grab_captions_supported(std::string& why)
{
    why = "it draws with libgd, which was not found when this program was built";
    return false;
}

bool grab_draw_caption(unsigned char*, unsigned, unsigned, unsigned, const std::string&, const std::string&,
                       std::string&)
{
    return false;
}

#endif
