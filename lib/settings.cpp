// The image settings in the words users type, a frame's geometry and its
// values, and the default port.
#include <stdlib.h>
#include <string.h>

#include "vornUtils.h"
#include "vornWire.h"
#include "vorncam/vorncam.h"

// The functions below cast between these enums and the wire tables' codes without translating, so
// the numbers must agree; a mismatch stops the build here.
static_assert((int)VORN_TYPE_GRAY2 == COLOR_GRAY2 && (int)VORN_TYPE_GRAY4 == COLOR_GRAY4 &&
                  (int)VORN_TYPE_GRAY8 == COLOR_GRAY8 && (int)VORN_TYPE_RGB12 == COLOR_RGB12 &&
                  (int)VORN_TYPE_RGB16 == COLOR_RGB16 && (int)VORN_TYPE_JPEG == COLOR_JPEG,
              "the header's types are the board's codes");
static_assert((int)VORN_RES_SMALL == RES_SMALL && (int)VORN_RES_MEDIUM == RES_MEDIUM &&
                  (int)VORN_RES_LARGE == RES_LARGE,
              "the header's resolutions are the board's codes");

// An unknown word returns false and leaves out as it was.
bool vorn_image_type_by_word(const std::string& word, VornImageType& out)
{
    const VornTypeInfo* t = vorn_wire_type_by_word(word.c_str());
    if (!t)
        return false;
    out = (VornImageType)t->code;
    return true;
}

bool vorn_resolution_by_word(const std::string& word, VornResolution& out)
{
    const VornResInfo* r = vorn_wire_resolution_by_word(word.c_str());
    if (!r)
        return false;
    out = (VornResolution)r->code;
    return true;
}

const char* vorn_image_type_word(VornImageType type)
{
    const VornTypeInfo* t = vorn_wire_type(type);
    return t ? t->word : nullptr;
}

const char* vorn_resolution_word(VornResolution resolution)
{
    const VornResInfo* r = vorn_wire_resolution(resolution);
    return r ? r->word : nullptr;
}

// Both lookups come before the first write, so a false return leaves out untouched. The packed
// size is worked out last because it takes the width and height just stored.
bool vorn_frame_geometry(VornImageType type, VornResolution resolution, VornFrameGeometry& out)
{
    const VornTypeInfo* t = vorn_wire_type(type);
    const VornResInfo* r = vorn_wire_resolution(resolution);
    if (!t || !r)
        return false;
    out.width = r->width;
    out.height = vorn_wire_height(type, resolution);
    out.channels = t->channels;
    out.packed = vorn_wire_packed_size(type, out.width, out.height);
    return true;
}

std::string vorn_default_port()
{
    // An empty value is how a service file or a shell says "none".
    const char* env = getenv("VORN_CAM_PORT");
    // The null test must come first: getenv gives null for an unset variable, which can be neither
    // dereferenced nor made into a string.
    return env && *env ? env : "com1";
}

size_t vorn_frame_values_size(const VornRunFrame& f)
{
    return (size_t)f.picture_width * f.picture_height * f.channels;
}

bool vorn_frame_values(const VornRunFrame& f, unsigned char* out, size_t size)
{
    // The output is packed to the picture's width while the source steps by the frame's. With 3
    // channels, a picture 100 wide in a frame 128 wide reads every 384 bytes and writes every 300.
    const size_t row = (size_t)f.picture_width * f.channels;
    // A picture wider or taller than its frame would make the loop read past the frame's rows.
    if (!f.image || !out || size < vorn_frame_values_size(f) || f.picture_width > f.width ||
        f.picture_height > f.height || !vorn_wire_type(f.type))
        return false;
    // The same values, row by row, as the PNG encoder writes.
    for (unsigned y = 0; y < f.picture_height; ++y)
        vorn_png_values(f.type, f.image + (size_t)y * f.width * f.channels, f.picture_width, out + y * row);
    return true;
}

bool vorn_jpeg_values(const unsigned char* stream, size_t stream_size, unsigned width, unsigned height,
                      unsigned char* out, size_t size)
{
    // Widened before multiplying: 40000 x 40000 x 3 is 4800000000, more than 32 bits hold.
    const unsigned long long bytes = (unsigned long long)width * height * 3;
    if (!out || !width || !height || size < bytes)
        return false;
    // The run's own decode (capture with settings.pixels): a picture larger
    // than width x height writes nothing, one smaller is refused after.
    VornJpegReport report;
    // The size test keeps the cast from cutting the length where unsigned long has 32 bits. The
    // report is read only after the decode succeeded.
    const bool ok = stream && stream_size <= ~0ul &&
                    vorn_JPEG_try_decode(stream, (unsigned long)stream_size, out, (unsigned long)bytes, &report) &&
                    report.width == (int)width && report.height == (int)height;
    // A refused decode may already have written part of the picture, so the caller gets zeros
    // instead.
    if (!ok)
        memset(out, 0, (size_t)bytes);
    return ok;
}
