/*
 * Writes a PNG into a vector through libpng's callbacks. on_write appends each piece to out, while
 * on_error keeps the message and jumps back into encode_png, which then returns false. One Sink
 * serves both callbacks, so it must outlive the write struct.
 */
#include "encode_png.h"

#include <png.h>

namespace vornserve {

namespace {

struct Sink {
    std::vector<unsigned char>* out;
    std::string message;
};

void on_write(png_structp png, png_bytep data, png_size_t n)
{
    Sink* s = (Sink*)png_get_io_ptr(png);
    s->out->insert(s->out->end(), data, data + n);
}

// Given although it does nothing: with a null flush function libpng would use its default, which
// takes the Sink for a FILE.
void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message)
{
    Sink* s = (Sink*)png_get_error_ptr(png);
    s->message = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

bool encode_png(const unsigned char* pixels, unsigned width, unsigned height, unsigned channels,
                std::vector<unsigned char>& out, std::string& why)
{
    // on_write only appends, so old content must go first. After a failure out may hold part of a
    // PNG.
    out.clear();
    Sink sink = {&out, ""};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A null png leaves info null as well, so one test covers both.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        why = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        why = sink.message;
        return false;
    }
    png_set_write_fn(png, &sink, on_write, on_flush);
    // A channel count other than 1 is written as RGB, and libpng then reads 3 bytes per pixel from
    // each row.
    png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < height; ++y)
        png_write_row(png, (png_const_bytep)(pixels + (size_t)y * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace vornserve
