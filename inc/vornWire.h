// The wire format between the PC and the board, in one place: the image
// types and resolutions, the commands, the configuration word, the size of a
// raw frame and the framing of a JPEG answer. Pure functions of their
// arguments; nothing here touches a port.
#ifndef VORN_WIRE_H
#define VORN_WIRE_H

#include <stddef.h>
#include <stdint.h>

// Image types.
enum { COLOR_GRAY2 = 1, COLOR_GRAY4 = 2, COLOR_GRAY8 = 3, COLOR_RGB12 = 5, COLOR_RGB16 = 6, COLOR_JPEG = 7 };

// Resolutions: 80x60, 160x120, 320x240 (jpeg: 80x64, 160x128, 320x240).
enum { RES_SMALL = 1, RES_MEDIUM = 3, RES_LARGE = 5 };

// Command bytes.
enum { CMD_LEAD = 0xAA, CMD_CONFIGURE = 0xCC, CMD_GET_IMAGE = 0x01 };

// Acquisition modes in bits 9-10 of the configuration word.
enum { MODE_SNAPSHOT = 1, MODE_VIDEO_RAW = 2, MODE_VIDEO_JPEG = 3 };

struct VornTypeInfo {
    uint8_t code;         // COLOR_*
    const char* word;     // as typed on a command line: "gray2" ... "jpeg"
    const char* summary;  // "Gray scale", "Color RGB" or "Color JPEG"
    unsigned channels;    // bytes per delivered pixel: 1 gray, 3 red-green-blue
    unsigned bits;        // bits per sample as sent: 2, 4, 8, 4 (rgb12), 5/6 (rgb16: 5), 8 (jpeg)
    bool compressed;      // a JPEG stream rather than packed pixels
};
#define VORN_WIRE_TYPE_COUNT 6
extern const VornTypeInfo vorn_wire_types[VORN_WIRE_TYPE_COUNT];  // in code order
// The type with that code or command-line word (exact, case kept); null if none.
const VornTypeInfo* vorn_wire_type(unsigned code);
const VornTypeInfo* vorn_wire_type_by_word(const char* word);

struct VornResInfo {
    uint8_t code;          // RES_*
    const char* word;      // "small", "medium", "large"
    unsigned width;        // pixels
    unsigned height;       // raw types
    unsigned jpeg_height;  // COLOR_JPEG
};
#define VORN_WIRE_RES_COUNT 3
extern const VornResInfo vorn_wire_resolutions[VORN_WIRE_RES_COUNT];
const VornResInfo* vorn_wire_resolution(unsigned code);
const VornResInfo* vorn_wire_resolution_by_word(const char* word);
// Frame height of that type at that resolution (0 when either is invalid).
unsigned vorn_wire_height(unsigned type, unsigned resolution);

// The configuration word for a valid type and resolution: the type in bits
// 0-2, the resolution in 3-5 and again in 6-8, the mode in 9-10, bits 11-14
// set, bit 15 set for raw types. Sent high byte first and echoed as sent.
uint16_t vorn_wire_config_word(unsigned type, unsigned resolution, bool video);

// Bytes the board sends for one raw frame of width x height pixels of that
// type (the packed size); 0 for COLOR_JPEG or an unknown type.
uint32_t vorn_wire_packed_size(unsigned type, uint32_t width, uint32_t height);

// The JPEG answer, taken one byte at a time. Bytes before the start marker
// FF D8 are dropped (extra FFs before the D8 too); the stream is stored from
// the FF of the start marker through the end marker FF D9 and 0 to 3 fill
// bytes, until the stored count is a multiple of 4.
struct VornJpegFramer {
    unsigned long byte_count;  // bytes stored so far
    bool is_marker;            // the last byte taken was an FF
    bool is_soi;               // the start marker has been stored
    bool is_eoi;               // the end marker has been stored
    unsigned long stream_end;  // byte_count once the end marker was stored
};
enum {
    VORN_JPEG_DROP,   // not part of the stream
    VORN_JPEG_STORE,  // store the byte at byte_count - 1
    VORN_JPEG_DONE    // store it there too; the frame is complete
};
void vorn_jpeg_framer_reset(VornJpegFramer* f);
// Takes the next byte; VORN_JPEG_*. Inline: it runs once a byte, and its
// state then stays in registers.
inline int vorn_jpeg_framer_feed(VornJpegFramer* f, unsigned char byte)
{
    // Searching for the start marker.
    if (!f->is_soi) {
        if (f->byte_count == 0 && byte == 0xFF) {
            f->byte_count = 1;
            f->is_marker = true;
            return VORN_JPEG_STORE;
        }
        if (f->is_marker && byte == 0xD8) {
            f->byte_count = 2;
            f->is_soi = true;
            f->is_marker = false;
            return VORN_JPEG_STORE;
        }
        if (f->is_marker && byte != 0xFF) {
            f->byte_count = 0;
            f->is_marker = false;
        }
        return VORN_JPEG_DROP;
    }

    // In the stream: every byte is kept, the fill bytes after the end too.
    ++f->byte_count;
    if (f->is_marker && byte == 0xD9 && !f->is_eoi) {
        f->is_eoi = true;
        f->stream_end = f->byte_count;
    } else if (!(f->is_marker && byte == 0xD9)) {
        f->is_marker = false;
    }
    if (byte == 0xFF)
        f->is_marker = true;
    return f->is_eoi && f->byte_count % 4 == 0 ? VORN_JPEG_DONE : VORN_JPEG_STORE;
}

// Length of a stored stream from its start marker through its end marker,
// without the fill bytes; 0 when s does not start with FF D8 or holds no end.
size_t vorn_wire_jpeg_length(const unsigned char* s, size_t n);

#endif
