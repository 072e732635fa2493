// The simulator's side of the wire: decoding the configuration word, packing
// and compressing frames, framing and damaging JPEG answers.
#include "wire.h"

#include <setjmp.h>
#include <stdlib.h>

#include "vornUtils.h"

#include <algorithm>
#include <cctype>

namespace vornsim {

namespace wire {

// Three bits can also hold 0 and 4, which are no type and give "?".
const char* type_name(unsigned type)
{
    switch (type) {
    case kGray2:
        return "gray2";
    case kGray4:
        return "gray4";
    case kGray8:
        return "gray8";
    case kRgb12:
        return "rgb12";
    case kRgb16:
        return "rgb16";
    case kJpeg:
        return "jpeg";
    }
    return "?";
}

const char* mode_name(unsigned mode)
{
    switch (mode) {
    case kSnapshot:
        return "snapshot";
    case kVideoRaw:
        return "video raw";
    case kVideoJpeg:
        return "video jpeg";
    }
    return "?";
}

// The 0 for an unknown code doubles as the validity test in decode_config_word and pack_frame.
unsigned type_channels(unsigned type)
{
    switch (type) {
    case kGray2:
    case kGray4:
    case kGray8:
        return 1;
    case kRgb12:
    case kRgb16:
    case kJpeg:
        return 3;
    }
    return 0;
}

}  // namespace wire

using namespace wire;

namespace {

// Frame size per resolution code; jpeg frames of the two smaller ones are
// taller, to whole 16-row blocks.
struct Geometry {
    unsigned resolution, width, height, jpeg_height;
};
// 60 rows round up to 64 (4 blocks) and 120 to 128 (8 blocks); 240 is already 15 blocks, so it
// stays.
const Geometry kGeometry[] = {{kSmall, 80, 60, 64}, {kMedium, 160, 120, 128}, {kLarge, 320, 240, 240}};

const Geometry* geometry(unsigned resolution)
{
    for (const auto& g : kGeometry)
        if (g.resolution == resolution)
            return &g;
    return nullptr;
}

// Everything a compression changes lives here, outside the function that
// calls setjmp, so its values are defined after the jump back.
struct Compression {
    // The library keeps pointers to err, buf and size, so the whole object has to stay in place
    // until the compressor is destroyed.
    VornJpegError err;
    jpeg_compress_struct cinfo;
    // Null with size 0 tells jpeg_mem_dest to allocate the buffer itself; compress_jpeg frees it.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
};

// False when the library stopped with a fatal error (only running out of
// memory, for the pictures compress_jpeg lets through).
bool compress(Compression* c, const Picture& pic, int quality)
{
    c->cinfo.err = vorn_jpeg_returning_error(&c->err);
    // The error handler and the jump target must both be in place before the first library call
    // that can fail, which is the create call below.
    if (setjmp(c->err.jump))
        return false;
    jpeg_create_compress(&c->cinfo);
    jpeg_mem_dest(&c->cinfo, &c->buf, &c->size);
    c->cinfo.image_width = pic.width;
    c->cinfo.image_height = pic.height;
    c->cinfo.input_components = int(pic.channels);
    // Has to come before jpeg_set_defaults, which chooses the file's colour space from it.
    c->cinfo.in_color_space = pic.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c->cinfo);
    // Comes after the defaults, which would reset the quality. TRUE keeps the quantisation tables
    // within baseline's 8 bits.
    jpeg_set_quality(&c->cinfo, std::max(1, std::min(100, quality)), TRUE);
    jpeg_start_compress(&c->cinfo, TRUE);
    // The library advances next_scanline itself as rows are written.
    while (c->cinfo.next_scanline < c->cinfo.image_height) {
        JSAMPROW row =
            const_cast<uint8_t*>(pic.pixels.data()) + size_t(c->cinfo.next_scanline) * pic.width * pic.channels;
        jpeg_write_scanlines(&c->cinfo, &row, 1);
    }
    jpeg_finish_compress(&c->cinfo);
    return true;
}

// Where the marker segment that starts at s[pos] (its 0xFF) ends, or 0.
size_t segment_end(const std::vector<uint8_t>& s, size_t pos)
{
    if (pos + 4 > s.size())
        return 0;
    // The length counts its own two bytes but not the marker: FF DB 00 43 has length 67 and ends
    // at pos + 69. Even a length of 0 gives pos + 2, so a walk over segments moves forward.
    size_t len = (size_t(s[pos + 2]) << 8) | s[pos + 3];
    return pos + 2 + len <= s.size() ? pos + 2 + len : 0;
}

// Offset of the first marker segment with this code before the entropy-coded
// data, or 0.
size_t find_segment(const std::vector<uint8_t>& s, uint8_t code)
{
    // The search starts after the start marker, which is why 0 can mean "not found".
    size_t pos = 2;
    while (pos + 4 <= s.size() && s[pos] == kMarker) {
        // Tested before the stop at kSOS, so that kSOS itself can be searched for.
        if (s[pos + 1] == code)
            return pos;
        if (s[pos + 1] == kSOS)
            return 0;
        size_t end = segment_end(s, pos);
        if (!end)
            return 0;
        pos = end;
    }
    return 0;
}

bool is_restart(uint8_t m)
{
    return m >= kRST0 && m <= kRST7;
}

}  // namespace

// For example, 0xFA4B is a gray8 snapshot at 80 x 60 and 0x7EDF is jpeg video at 160 x 128. Any
// failed test returns c untouched, with valid false and zeros elsewhere.
BoardConfig decode_config_word(uint16_t word)
{
    BoardConfig c;
    unsigned type = word & kTypeMask;
    unsigned res = (word >> kResolutionShift) & kResolutionMask;
    unsigned res_again = (word >> kResolutionAgainShift) & kResolutionMask;
    unsigned mode = (word >> kModeShift) & kModeMask;
    bool jpeg = type == kJpeg;
    const Geometry* g = geometry(res);
    if (!type_channels(type) || !g || res_again != res)
        return c;
    if ((word & kFixedBits) != kFixedBits)
        return c;
    // Rejects a raw flag that agrees with jpeg: it must be set for raw types and clear for jpeg.
    if (bool(word & kRawFlag) == jpeg)
        return c;
    // Snapshot goes with every type; a video mode must be the one for its kind.
    if (mode != kSnapshot && mode != (jpeg ? kVideoJpeg : kVideoRaw))
        return c;
    c.valid = true;
    c.type = type;
    c.resolution = res;
    c.mode = mode;
    c.width = g->width;
    c.height = jpeg ? g->jpeg_height : g->height;
    return c;
}

std::vector<uint8_t> pack_gray2(const uint8_t* gray, size_t n)
{
    std::vector<uint8_t> out((n + 3) / 4, 0);
    // The first pixel takes the top two bits: FF 80 40 00 becomes 3, 2, 1, 0 and packs to E4.
    // Unused positions in the last byte stay zero.
    for (size_t i = 0; i < n; ++i)
        out[i / 4] |= uint8_t((gray[i] >> 6) << (6 - 2 * (i % 4)));
    return out;
}

std::vector<uint8_t> pack_gray4(const uint8_t* gray, size_t n)
{
    std::vector<uint8_t> out((n + 1) / 2, 0);
    // The first pixel takes the high half: AB CD packs to AC.
    for (size_t i = 0; i < n; ++i)
        out[i / 2] |= uint8_t((gray[i] >> 4) << (i % 2 ? 0 : 4));
    return out;
}

std::vector<uint8_t> pack_rgb12(const uint8_t* rgb, size_t n)
{
    size_t samples = 3 * n;
    std::vector<uint8_t> out((samples + 1) / 2, 0);
    // Samples run on across pixels, so two pixels fill three bytes: 12 34 56 78 9A BC packs to 13
    // 57 9B. An odd pixel count leaves the last low half zero.
    for (size_t i = 0; i < samples; ++i)
        out[i / 2] |= uint8_t((rgb[i] >> 4) << (i % 2 ? 0 : 4));
    return out;
}

std::vector<uint8_t> pack_rgb16(const uint8_t* rgb, size_t n)
{
    std::vector<uint8_t> out(2 * n);
    for (size_t i = 0; i < n; ++i) {
        unsigned r = rgb[3 * i] >> 3, g = rgb[3 * i + 1] >> 2, b = rgb[3 * i + 2] >> 3;
        // Five bits of red, six of green, five of blue, sent high byte first: 255, 128, 0 gives FC
        // 00.
        unsigned w = r << 11 | g << 5 | b;
        out[2 * i] = uint8_t(w >> 8);
        out[2 * i + 1] = uint8_t(w);
    }
    return out;
}

std::vector<uint8_t> pack_frame(unsigned type, const Picture& pic)
{
    size_t n = size_t(pic.width) * pic.height;
    const uint8_t* px = pic.pixels.data();
    // The size test keeps the packers, which trust n, from reading past the pixels.
    if (type == kJpeg || !type_channels(type) || pic.channels != type_channels(type) ||
        pic.pixels.size() < n * pic.channels)
        return {};
    switch (type) {
    case kGray2:
        return pack_gray2(px, n);
    case kGray4:
        return pack_gray4(px, n);
    case kRgb12:
        return pack_rgb12(px, n);
    case kRgb16:
        return pack_rgb16(px, n);
    }
    return std::vector<uint8_t>(px, px + n);  // gray8 as it is
}

std::vector<uint8_t> compress_jpeg(const Picture& pic, int quality)
{
    std::vector<uint8_t> out;
    if (!pic.width || !pic.height || pic.width > JPEG_MAX_DIMENSION || pic.height > JPEG_MAX_DIMENSION ||
        (pic.channels != 1 && pic.channels != 3) || pic.pixels.size() < size_t(pic.width) * pic.height * pic.channels)
        return out;
    // Zeroed so that the destroy call below is valid even if creating the compressor failed.
    // Clean-up stands here because it serves both outcomes of compress.
    Compression c{};
    if (compress(&c, pic, quality))
        out.assign(c.buf, c.buf + c.size);
    jpeg_destroy_compress(&c.cinfo);
    free(c.buf);
    return out;
}

size_t jpeg_stream_end(const std::vector<uint8_t>& s)
{
    size_t n = s.size(), pos = 2;
    if (n < 4 || s[0] != kMarker || s[1] != kSOI)
        return 0;
    while (pos < n) {
        if (s[pos] != kMarker) {  // stray bytes between segments, which the decoder skips too
            ++pos;
            continue;
        }
        while (pos < n && s[pos] == kMarker)
            ++pos;  // fill bytes before a marker
        if (pos >= n)
            return 0;
        uint8_t m = s[pos++];
        if (m == kEOI)
            return pos;
        if (m == kStuffed || m == kTEM || is_restart(m))
            continue;  // no length follows
        if (pos + 2 > n)
            return 0;
        // The length includes its own two bytes, so this lands just past the segment. If that is
        // beyond the data, the loop ends and the result is 0.
        pos += (size_t(s[pos]) << 8) | s[pos + 1];
        if (m != kSOS)
            continue;
        // Entropy-coded data runs to the next marker that is neither a
        // stuffed byte nor a restart; fill bytes may stand before it.
        while (pos + 1 < n) {
            if (s[pos] != kMarker) {
                ++pos;
                continue;
            }
            uint8_t b = s[pos + 1];
            if (b == kStuffed || is_restart(b))
                pos += 2;
            else if (b == kMarker)
                ++pos;
            else
                break;
        }
        // Otherwise pos is at the marker's FF and the outer loop handles it, so further scans and
        // the tables between them are walked too.
        if (pos + 1 >= n)
            return 0;
    }
    return 0;
}

void damage_entropy(std::vector<uint8_t>& s)
{
    size_t sos = find_segment(s, kSOS);
    size_t begin = sos ? segment_end(s, sos) : 0;
    // Requires 40 bytes of entropy-coded data besides the two of the end marker.
    if (!begin || s.size() < begin + 2 + 40)
        return;
    size_t p = begin + (s.size() - 2 - begin) / 2;
    // After an FF, p would be the second half of a pair, and writing there would break that pair
    // up.
    while (s[p - 1] == kMarker)
        ++p;
    // Writes at most eight pairs and stays clear of the last two bytes. With data from 600 in a
    // stream of 1002 bytes, p is 800 and bytes 800 to 815 change.
    for (size_t i = 0; i < 8 && p + 2 <= s.size() - 2; ++i, p += 2) {
        s[p] = kMarker;
        s[p + 1] = kStuffed;
    }
}

void damage_header(std::vector<uint8_t>& s)
{
    size_t sof = find_segment(s, kSOF0);
    if (!sof)
        sof = find_segment(s, kSOF2);
    // With three components the length of 17 becomes 20, while the segment itself keeps its size.
    if (sof)
        s[sof + 3] = uint8_t(s[sof + 3] + 3);  // low byte of its length
}

std::vector<uint8_t> jpeg_answer(std::vector<uint8_t> s, const JpegFaults& f)
{
    if (f.corrupt_jpeg) {
        damage_header(s);
        damage_entropy(s);
    }
    if (f.corrupt_entropy)
        damage_entropy(s);
    // Takes the last two bytes for the end marker, so the stream passed in must end with it.
    if (f.no_eoi && s.size() >= 2)
        s.resize(s.size() - 2);
    std::vector<uint8_t> out = f.noise;
    out.insert(out.end(), s.begin(), s.end());
    // Fill is counted on the stream without the noise: 1001 bytes get 3. The outer remainder gives
    // a stream of 1000 none instead of 4.
    if (!f.no_fill && !f.no_eoi)
        out.resize(out.size() + (kFillMultiple - s.size() % kFillMultiple) % kFillMultiple, 0x00);
    return out;
}

void corrupt_bytes(std::vector<uint8_t>& bytes, double rate, std::mt19937& rng)
{
    if (rate <= 0)
        return;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> change(1, 255);
    // XOR with a nonzero value cannot leave a byte as it was. Draws are below 1.0, so a rate of 1
    // changes every byte.
    for (auto& b : bytes)
        if (chance(rng) < rate)
            b = uint8_t(b ^ change(rng));
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    // Turns one run of digits into bytes. An odd run fails, so "F F" is refused rather than
    // joined; an empty run, from repeated separators, is fine.
    auto flush = [&]() {
        if (digits.size() % 2)
            return false;
        for (size_t i = 0; i < digits.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
        digits.clear();
        return true;
    };
    for (char ch : text) {
        if (isxdigit((unsigned char)ch))
            digits += ch;
        else if (ch == ' ' || ch == ',' || ch == '\t') {
            if (!flush())
                return false;
        } else
            return false;
    }
    // The last run has no separator after it to flush it.
    if (!flush())
        return false;
    out = std::move(bytes);
    return true;
}

}  // namespace vornsim
