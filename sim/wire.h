// The line between the PC and the board as the simulator reads and writes
// it: commands, the configuration word, packed raw frames, the JPEG stream
// with its fill, and the damage the fault options do to what is sent. This
// reading is the simulator's own, kept apart from the reader's, so that a test
// of the one against the other proves something.
#ifndef VORN_SIM_WIRE_H
#define VORN_SIM_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "picture.h"

namespace vornsim {

namespace wire {

// Commands, PC to board: 4 bytes, the lead byte first.
constexpr size_t kCommandSize = 4;
constexpr uint8_t kLead = 0xAA;
constexpr uint8_t kConfigure = 0xCC;  // bytes 2 and 3: the configuration word, high byte first
constexpr uint8_t kGetImage = 0x01;   // bytes 2 and 3: zero

// The configuration word's fields.
constexpr uint16_t kTypeMask = 0x0007;         // bits 0 to 2
constexpr unsigned kResolutionShift = 3;       // bits 3 to 5
constexpr unsigned kResolutionAgainShift = 6;  // bits 6 to 8, the same value again
constexpr uint16_t kResolutionMask = 0x0007;   // either, once shifted down
constexpr unsigned kModeShift = 9;             // bits 9 and 10
constexpr uint16_t kModeMask = 0x0003;         // once shifted down
constexpr uint16_t kFixedBits = 0x7800;        // bits 11 to 14, set in every word
constexpr uint16_t kRawFlag = 0x8000;          // bit 15: set for the raw types, clear for jpeg

enum Type : unsigned { kGray2 = 1, kGray4 = 2, kGray8 = 3, kRgb12 = 5, kRgb16 = 6, kJpeg = 7 };
enum Mode : unsigned { kSnapshot = 1, kVideoRaw = 2, kVideoJpeg = 3 };
enum Resolution : unsigned { kSmall = 1, kMedium = 3, kLarge = 5 };

// JPEG markers (the byte after a kMarker) and the board's fill.
constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStuffed = 0x00;  // FF 00 in entropy-coded data: a data byte 0xFF
constexpr uint8_t kTEM = 0x01;
constexpr uint8_t kSOF0 = 0xC0, kSOF2 = 0xC2;
constexpr uint8_t kRST0 = 0xD0, kRST7 = 0xD7;
constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA;
constexpr size_t kFillMultiple = 4;  // zero bytes after the end marker up to a multiple of this

// "gray2" ... "jpeg"; "?" for a code that is no type.
const char* type_name(unsigned type);
// "snapshot", "video raw", "video jpeg"; "?" for another code.
const char* mode_name(unsigned mode);
// 1 for the gray types, 3 for the colour ones and jpeg, 0 for no type.
unsigned type_channels(unsigned type);

}  // namespace wire

// What the simulator decoded from one configuration word.
struct BoardConfig {
    bool valid = false;
    unsigned type = 0, resolution = 0, mode = 0;
    unsigned width = 0, height = 0;
};
// valid is false for any word outside the 36 that the reader can send.
BoardConfig decode_config_word(uint16_t word);

// Packing: the exact inverses of the reader's expansions. Each sample is the
// top k bits of the picture's value. src is gray8 for gray types, RGB24 for
// colour types; n pixels.
std::vector<uint8_t> pack_gray2(const uint8_t* gray, size_t n);
std::vector<uint8_t> pack_gray4(const uint8_t* gray, size_t n);
std::vector<uint8_t> pack_rgb12(const uint8_t* rgb, size_t n);
std::vector<uint8_t> pack_rgb16(const uint8_t* rgb, size_t n);
// The whole raw frame of pic (with the type's channels) for a raw type; empty
// for jpeg and for a code that is no type.
std::vector<uint8_t> pack_frame(unsigned type, const Picture& pic);

// JPEG stream from the library's compressor, start marker through end marker;
// empty for a picture it cannot take (no pixels, channels other than 1 or 3).
std::vector<uint8_t> compress_jpeg(const Picture& pic, int quality);
// The offset just past the end marker of the JPEG stream that starts at s[0],
// found by walking its marker segments and entropy-coded data (so an end
// marker inside a segment, a thumbnail's, is not taken for it); 0 when s does
// not begin with a start marker or has no end marker.
size_t jpeg_stream_end(const std::vector<uint8_t>& s);

// Faults on a JPEG answer.
struct JpegFaults {
    std::vector<uint8_t> noise;    // sent before the start marker
    bool no_fill = false;          // no fill bytes
    bool no_eoi = false;           // no end marker (and no fill)
    bool corrupt_jpeg = false;     // damage_header and damage_entropy
    bool corrupt_entropy = false;  // damage_entropy
};
// A JPEG answer as the board sends it: the noise, the stream, and zero fill
// bytes to a multiple of kFillMultiple counted from the start marker; with
// the faults asked for.
std::vector<uint8_t> jpeg_answer(std::vector<uint8_t> stream, const JpegFaults& faults);
// A run of all-one bits in the middle of the entropy-coded data, written as
// stuffed FF 00 pairs so no marker appears: no Huffman code is all ones, so
// the decoder warns and goes on. A stream too short for it is left alone.
void damage_entropy(std::vector<uint8_t>& stream);
// A frame-header length that disagrees with its component count: a fatal
// "bogus marker length" in the decoder. A stream without a frame header
// (baseline or progressive) is left alone.
void damage_header(std::vector<uint8_t>& stream);
// Changes each byte with probability rate to another value, drawn from rng.
void corrupt_bytes(std::vector<uint8_t>& bytes, double rate, std::mt19937& rng);

// Bytes written in hexadecimal, separated by blanks or commas ("FF 12 D8 00",
// "ff,12", "FF12D800"). False on anything else, out then unchanged.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out);

}  // namespace vornsim

#endif
