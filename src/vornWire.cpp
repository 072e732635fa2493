// The wire format: tables, the configuration word, frame sizes, JPEG framing.
#include "vornWire.h"

#include <string.h>

const VornTypeInfo vorn_wire_types[VORN_WIRE_TYPE_COUNT] = {
    {COLOR_GRAY2, "gray2", "Gray scale", 1, 2, false}, {COLOR_GRAY4, "gray4", "Gray scale", 1, 4, false},
    {COLOR_GRAY8, "gray8", "Gray scale", 1, 8, false}, {COLOR_RGB12, "rgb12", "Color RGB", 3, 4, false},
    {COLOR_RGB16, "rgb16", "Color RGB", 3, 5, false},  {COLOR_JPEG, "jpeg", "Color JPEG", 3, 8, true},
};

const VornResInfo vorn_wire_resolutions[VORN_WIRE_RES_COUNT] = {
    {RES_SMALL, "small", 80, 60, 64},
    {RES_MEDIUM, "medium", 160, 120, 128},
    {RES_LARGE, "large", 320, 240, 240},
};

// The pointer leads into the constant table, so it needs no release; null means the code is
// unknown.
const VornTypeInfo* vorn_wire_type(unsigned code)
{
    for (const VornTypeInfo& t : vorn_wire_types)
        if (t.code == code)
            return &t;
    return nullptr;
}

const VornTypeInfo* vorn_wire_type_by_word(const char* word)
{
    // The null test comes first because strcmp needs two real strings. The match is exact, so
    // "Gray8" does not find gray8.
    for (const VornTypeInfo& t : vorn_wire_types)
        if (word && strcmp(t.word, word) == 0)
            return &t;
    return nullptr;
}

const VornResInfo* vorn_wire_resolution(unsigned code)
{
    for (const VornResInfo& r : vorn_wire_resolutions)
        if (r.code == code)
            return &r;
    return nullptr;
}

const VornResInfo* vorn_wire_resolution_by_word(const char* word)
{
    for (const VornResInfo& r : vorn_wire_resolutions)
        if (word && strcmp(r.word, word) == 0)
            return &r;
    return nullptr;
}

// JPEG pictures have a height of their own: small is 60 rows raw but 64 as JPEG. Zero marks an
// unknown type or resolution.
unsigned vorn_wire_height(unsigned type, unsigned resolution)
{
    const VornResInfo* r = vorn_wire_resolution(resolution);
    if (!r || !vorn_wire_type(type))
        return 0;
    return type == COLOR_JPEG ? r->jpeg_height : r->height;
}

uint16_t vorn_wire_config_word(unsigned type, unsigned resolution, bool video)
{
    const bool jpeg = type == COLOR_JPEG;
    const unsigned mode = !video ? MODE_SNAPSHOT : (!jpeg ? MODE_VIDEO_RAW : MODE_VIDEO_JPEG);
    // The type sits in bits 0 to 2 and the resolution twice, in bits 3 to 5 and 6 to 8: code 3
    // adds 0x18 and 0xC0. The masks cut a larger code without notice, 9 becoming 1, so codes need
    // checking before the call.
    return (uint16_t)((type & 7) | (resolution & 7) << 3 | (resolution & 7) << 6 | mode << 9 | 0x0800 | 0x7000 |
                      (jpeg ? 0 : 0x8000));
}

// Division rounds down, which is exact for the table's raw sizes: 80 by 60 gives 1200 bytes as
// gray2 and 7200 as rgb12. JPEG has no size fixed by its dimensions and gives 0.
uint32_t vorn_wire_packed_size(unsigned type, uint32_t width, uint32_t height)
{
    const uint32_t n = width * height;
    switch (type) {
    case COLOR_GRAY2:
        return n / 4;
    case COLOR_GRAY4:
        return n / 2;
    case COLOR_GRAY8:
        return n;
    case COLOR_RGB12:
        return n * 3 / 2;
    case COLOR_RGB16:
        return n * 2;
    default:
        return 0;
    }
}

void vorn_jpeg_framer_reset(VornJpegFramer* f)
{
    f->byte_count = 0;
    f->is_marker = false;
    f->is_soi = false;
    f->is_eoi = false;
    f->stream_end = 0;
}

// Feeds a fresh framer until it reports the end marker, so bytes after that are not looked at.
// Zero also stands for a stream whose end was not found.
size_t vorn_wire_jpeg_length(const unsigned char* s, size_t n)
{
    VornJpegFramer f;
    vorn_jpeg_framer_reset(&f);
    for (size_t i = 0; i < n; ++i) {
        int r = vorn_jpeg_framer_feed(&f, s[i]);
        if (i < 2 && r == VORN_JPEG_DROP)
            return 0;  // not a stored stream: it starts at its FF D8
        if (f.is_eoi)
            return f.stream_end;
    }
    return 0;
}
