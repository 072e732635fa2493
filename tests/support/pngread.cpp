/*
 * Decodes a PNG held in memory to one byte a sample, and works out from a simulator picture the
 * samples such a PNG must hold. parse_png feeds libpng through read_mem and a cursor on its own
 * stack. png_samples uses no libpng: sample_bits_of gives each sample's width and replicated
 * widens it where needed.
 */
#include "pngread.h"

#include <string.h>

#include <png.h>

#include "vornWire.h"

namespace vorntest {

namespace {

struct MemReader {
    const std::string* bytes;
    size_t at;
};

void read_mem(png_structp png, png_bytep out, png_size_t n)
{
    MemReader* m = (MemReader*)png_get_io_ptr(png);
    // at never passes the size, so this subtraction cannot wrap. png_error does not return: it
    // jumps to the setjmp in parse_png.
    if (n > m->bytes->size() - m->at)
        png_error(png, "truncated");
    memcpy(out, m->bytes->data() + m->at, n);
    m->at += n;
}

}  // namespace

Png parse_png(const std::string& bytes)
{
    MemReader m = {&bytes, 0};
    Png p;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error during the reading below lands here; the fresh Png drops whatever p already
    // held.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Png();
    }
    png_set_read_fn(png, &m, read_mem);
    png_read_info(png, info);
    int type = png_get_color_type(png, info);
    unsigned depth = png_get_bit_depth(png, info);
    if (depth <= 8 && (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_RGB)) {
        png_set_packing(png);
        p.width = png_get_image_width(png, info);
        p.height = png_get_image_height(png, info);
        p.channels = type == PNG_COLOR_TYPE_GRAY ? 1 : 3;
        p.depth = depth;
        png_color_8p sig;
        if (png_get_sBIT(png, info, &sig)) {
            p.has_sbit = true;
            p.sbit[0] = type == PNG_COLOR_TYPE_GRAY ? sig->gray : sig->red;
            p.sbit[1] = sig->green;
            p.sbit[2] = sig->blue;
        }
        // Puts the packing into effect, so that a row fills width * channels bytes even at 2 bits
        // a sample.
        png_read_update_info(png, info);
        p.pixels.resize((size_t)p.width * p.height * p.channels);
        for (unsigned y = 0; y < p.height; ++y)
            png_read_row(png, p.pixels.data() + (size_t)y * p.width * p.channels, nullptr);
        png_read_end(png, nullptr);
        p.ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return p;
}

unsigned sample_bits_of(unsigned type, unsigned i, unsigned channels)
{
    switch (type) {
    case COLOR_GRAY2:
        return 2;
    case COLOR_GRAY4:
    case COLOR_RGB12:
        return 4;
    case COLOR_RGB16:
        return i % channels == 1 ? 6 : 5;
    default:
        return 8;
    }
}

uint8_t replicated(unsigned v, unsigned k)
{
    unsigned out = 0;
    // For k = 5 the shifts are 3 and -2: 10110 gives 10110000 | 101 = 10110101. For k = 8 only
    // shift 0 runs.
    for (int shift = 8 - (int)k; shift > -(int)k; shift -= (int)k)
        out |= shift >= 0 ? v << shift : v >> -shift;
    return (uint8_t)out;
}

std::vector<uint8_t> png_samples(unsigned type, const vornsim::Picture& pic)
{
    std::vector<uint8_t> out(pic.pixels.size());
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned k = sample_bits_of(type, (unsigned)(i % pic.channels), pic.channels);
        unsigned v = pic.pixels[i] >> (8 - k);
        // 0xB7 as gray2 is stored as 2; as rgb12 its top bits 0xB become 0xBB.
        out[i] = pic.channels == 1 && k < 8 ? (uint8_t)v : replicated(v, k);
    }
    return out;
}

}  // namespace vorntest
