// Image decoding: the four expansions against worked examples, and the JPEG
// decoder against the library's own decode of streams that the library's
// compressor made. Fatal streams are decoded in child processes.
#include "jpegref.h"
#include "vornClock.h"
#include "vornUtils.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// ---------------------------------------------------------------------------
// Pixel expansion

typedef void (*Expand)(unsigned char*, unsigned char*, unsigned int, unsigned int);

// One row of the table: src holds exactly the bytes that width x height packed pixels need, and
// expected holds exactly the bytes they expand to. The test sizes its buffers from these two
// vectors, so a row with a byte too few or too many checks the wrong boundary.
struct ExpandCase {
    const char* what;
    Expand fn;
    unsigned width, height;
    Bytes src;
    Bytes expected;
};

Bytes zeros(size_t n)
{
    return Bytes(n, 0);
}
// Joins times copies of group, so repeat({0xF8, 0xFC, 0xF8}, 4) gives the 12 bytes of four RGB
// pixels.
Bytes repeat(std::initializer_list<unsigned char> group, size_t times)
{
    Bytes b;
    for (size_t i = 0; i < times; ++i)
        b.insert(b.end(), group);
    return b;
}

// Samples are taken from the high bits down and land in the top bits of their output byte. 0x1B is
// 00 01 10 11 in binary, hence 00 40 80 C0. The 5-6-5 pixel 0x1234 splits into 2, 17 and 20;
// shifted left by 3, 2 and 3 they give 10 44 A0.
const ExpandCase expand_cases[] = {
    // The layouts, one worked example each.
    {"gray2 bit pairs", vorn_gray2_to_gray8, 8, 1, {0x1B, 0xE4}, {0x00, 0x40, 0x80, 0xC0, 0xC0, 0x80, 0x40, 0x00}},
    {"gray4 nibbles", vorn_gray4_to_gray8, 4, 1, {0x1F, 0xA5}, {0x10, 0xF0, 0xA0, 0x50}},
    {"rgb12 one pair", vorn_rgb12_to_rgb24, 2, 1, {0x12, 0x34, 0x56}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
    {"rgb12 two pairs",
     vorn_rgb12_to_rgb24,
     2,
     2,
     {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
     {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0}},
    {"rgb16 5-6-5 high byte first",
     vorn_rgb16_to_rgb24,
     5,
     1,
     {0x12, 0x34, 0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F, 0xFF, 0xFF},
     {0x10, 0x44, 0xA0, 0xF8, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0xF8, 0xF8, 0xFC, 0xF8}},
    // The packing runs on across rows: width x height is one run of pixels.
    {"gray2 across rows", vorn_gray2_to_gray8, 2, 4, {0x1B, 0xE4}, {0x00, 0x40, 0x80, 0xC0, 0xC0, 0x80, 0x40, 0x00}},

    // No pixels: nothing read, nothing written.
    {"gray2 no pixels", vorn_gray2_to_gray8, 0, 240, {}, {}},
    {"gray4 no pixels", vorn_gray4_to_gray8, 320, 0, {}, {}},
    {"rgb12 no pixels", vorn_rgb12_to_rgb24, 0, 0, {}, {}},
    {"rgb16 no pixels", vorn_rgb16_to_rgb24, 0, 1, {}, {}},

    // Counts that leave part of the last byte unused: exactly n bytes out,
    // the unused low bits ignored.
    {"gray2 n=1", vorn_gray2_to_gray8, 1, 1, {0x7F}, {0x40}},
    {"gray2 n=5", vorn_gray2_to_gray8, 5, 1, {0x1B, 0xBF}, {0x00, 0x40, 0x80, 0xC0, 0x80}},
    {"gray2 n=6", vorn_gray2_to_gray8, 3, 2, {0x1B, 0xEF}, {0x00, 0x40, 0x80, 0xC0, 0xC0, 0x80}},
    {"gray2 n=7", vorn_gray2_to_gray8, 7, 1, {0x1B, 0xE7}, {0x00, 0x40, 0x80, 0xC0, 0xC0, 0x80, 0x40}},
    {"gray4 n=1", vorn_gray4_to_gray8, 1, 1, {0xAF}, {0xA0}},
    {"gray4 n=3", vorn_gray4_to_gray8, 3, 1, {0x1F, 0xA5}, {0x10, 0xF0, 0xA0}},
    // rgb12, odd count: the last pixel's blue is the high nibble of the last
    // byte read; no more than 3n bytes written.
    {"rgb12 n=1", vorn_rgb12_to_rgb24, 1, 1, {0x12, 0x34}, {0x10, 0x20, 0x30}},
    {"rgb12 n=3",
     vorn_rgb12_to_rgb24,
     3,
     1,
     {0x12, 0x34, 0x56, 0x78, 0x9A},
     {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90}},

    // Brightest values: the sample in the top bits, the low bits zero.
    {"gray2 maximum", vorn_gray2_to_gray8, 8, 1, {0xFF, 0xFF}, Bytes(8, 0xC0)},
    {"gray4 maximum", vorn_gray4_to_gray8, 4, 1, {0xFF, 0xFF}, Bytes(4, 0xF0)},
    {"rgb12 maximum", vorn_rgb12_to_rgb24, 4, 1, Bytes(6, 0xFF), Bytes(12, 0xF0)},
    {"rgb16 maximum", vorn_rgb16_to_rgb24, 4, 1, Bytes(8, 0xFF), repeat({0xF8, 0xFC, 0xF8}, 4)},

    // A frame whose tail never arrived (a cleared buffer) shows black.
    {"gray2 zero frame", vorn_gray2_to_gray8, 80, 60, zeros(80 * 60 / 4), zeros(80 * 60)},
    {"gray4 zero frame", vorn_gray4_to_gray8, 80, 60, zeros(80 * 60 / 2), zeros(80 * 60)},
    {"rgb12 zero frame", vorn_rgb12_to_rgb24, 80, 60, zeros(80 * 60 * 3 / 2), zeros(80 * 60 * 3)},
    {"rgb16 zero frame", vorn_rgb16_to_rgb24, 80, 60, zeros(80 * 60 * 2), zeros(80 * 60 * 3)},
};

TEST(PixelExpansion, WorkedExamplesWriteExactlyTheirOutput)
{
    const unsigned char canary = 0xA5;
    for (const ExpandCase& c : expand_cases) {
        SCOPED_TRACE(c.what);
        // The source in an allocation of its exact size, so that a read past
        // its end shows under AddressSanitizer.
        std::unique_ptr<unsigned char[]> src(new unsigned char[c.src.size()]);
        std::copy(c.src.begin(), c.src.end(), src.get());
        // Sixteen canary bytes follow the expected output, so an overrun shows even without a
        // sanitizer. They also give the cases with no pixels a real destination in which nothing
        // may change.
        Bytes dest(c.expected.size() + 16, canary);

        c.fn(src.get(), dest.data(), c.width, c.height);

        // The output part and the canary part are compared separately, so a wrong pixel and a
        // write past the end fail with different messages.
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.expected.size()), c.expected);
        EXPECT_EQ(Bytes(dest.begin() + c.expected.size(), dest.end()), Bytes(16, canary))
            << "written past the expanded pixels";
        EXPECT_TRUE(std::equal(c.src.begin(), c.src.end(), src.get())) << "source changed";
    }
}

// ---------------------------------------------------------------------------
// JPEG streams made by the library's compressor

struct Picture {
    unsigned width = 0, height = 0, components = 0;
    Bytes pixels;
};

// Something like a camera frame: smooth shading, a few hard edges and a
// little sensor noise.
Picture make_picture(unsigned width, unsigned height, unsigned components, unsigned seed = 1)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.components = components;
    // The cast comes first so that the whole product is computed in size_t rather than in unsigned
    // int.
    p.pixels.resize((size_t)width * height * components);
    // The standard fixes the output of mt19937 for a given seed, so the same arguments give the
    // same pixels in each run.
    std::mt19937 rng(seed);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            // Tiles of 40 x 30 pixels, of which every third along a row or column is brightened.
            // The tile at the origin is one of them, as (0 + 0) % 3 is 0.
            const bool box = (x / 40 + y / 30) % 3 == 0;
            // The casts to int keep the differences signed; in unsigned arithmetic, points left of
            // or above the centre would wrap to huge values.
            const int dx = (int)x - (int)width / 2, dy = (int)y - (int)height / 2;
            // A disc around the centre with a third of the height as its radius: for height 240
            // the bound is 57600 / 9 = 6400, which is 80 squared.
            const bool disc = dx * dx + dy * dy < (int)(height * height / 9);
            for (unsigned c = 0; c < components; ++c) {
                // A ramp that is steeper in the later components. It can leave the byte range: at
                // width 320, height 240, the last pixel and c = 2 it is (760 + 126) / 2 = 443,
                // which the clamp below brings back to 255.
                int v = (int)((x * (c + 1) * 255) / (width + 1) + (y * 128) / (height + 1)) / 2;
                if (box)
                    v += 60 + 30 * (int)c;
                // The disc replaces the shading and the box instead of adding to them, which gives
                // it a hard edge against both: 230, 190, 150 and, for a fourth component, 110.
                if (disc)
                    v = 230 - 40 * (int)c;
                // Noise from -4 to 4, drawn once per component. The draws follow the loop order,
                // so reordering the loops changes the picture for a given seed.
                v += (int)(rng() % 9) - 4;
                p.pixels[((size_t)y * width + x) * components + c] = (unsigned char)std::clamp(v, 0, 255);
            }
        }
    return p;
}

using vorntest::Encoding;

// Takes the component count from the picture, so the same call makes gray (1), colour (3) and
// four-component streams.
Bytes compress(const Picture& pic, const Encoding& enc = Encoding())
{
    return vorntest::reference_encode(pic.pixels.data(), (int)pic.width, (int)pic.height, (int)pic.components, enc);
}

// The reference: the same library decoding through its own memory source.
using Reference = vorntest::Decoded;
using vorntest::reference_decode;

// The -7 values are ones that no decoded picture can have, so a test can tell an out-parameter
// that was left alone from one that was set.
struct Decoded {
    bool ok = false;
    int width = -7, height = -7, bpp = -7;
    Bytes dst;
};

const unsigned char kCanary = 0xA5;

// Decodes an exactly sized copy of stream into dst_size canary bytes.
Decoded decode(const Bytes& stream, size_t dst_size, unsigned long capacity)
{
    Decoded d;
    // The decoder takes a non-const pointer, so it gets a copy and the caller's stream can be
    // decoded again.
    Bytes src(stream);
    d.dst.assign(dst_size, kCanary);
    // capacity is what the decoder is told, dst_size is what really exists. Callers let them
    // differ: a canary tail behind the stated capacity, or a capacity smaller than the buffer, so
    // that a forbidden write lands in real memory and is seen.
    d.ok = vorn_JPEG_decompress(src.data(), (int)src.size(), d.dst.data(), d.width, d.height, d.bpp, capacity);
    return d;
}

// n must not exceed b.size(); the iterators are not checked.
Bytes head(const Bytes& b, size_t n)
{
    return Bytes(b.begin(), b.begin() + (ptrdiff_t)n);
}
Bytes tail(const Bytes& b, size_t from)
{
    return Bytes(b.begin() + (ptrdiff_t)from, b.end());
}

// Offset of the first marker FF code at or after from, or npos.
size_t find_marker(const Bytes& s, unsigned char code, size_t from = 0)
{
    // Written as i + 1 < size so that an empty stream ends the loop at once; size - 1 would wrap.
    // This is a plain byte search that does not follow segment lengths.
    for (size_t i = from; i + 1 < s.size(); ++i)
        if (s[i] == 0xFF && s[i + 1] == code)
            return i;
    return std::string::npos;
}

// Offset of the first byte of entropy data.
size_t scan_data_start(const Bytes& s)
{
    // The stream must contain a scan header, as the result is used without a test for npos.
    const size_t sos = find_marker(s, 0xDA);
    // Two bytes of marker, then a big-endian length that counts its own two bytes. A
    // three-component scan header has length 00 0C, so its entropy data starts at sos + 2 + 12.
    return sos + 2 + ((size_t)s[sos + 2] << 8 | s[sos + 3]);
}

// ---------------------------------------------------------------------------
// Decoding well-formed streams

struct StreamCase {
    // One well-formed stream to make: the picture's shape and how the compressor is to encode it.
    const char* what;
    unsigned width, height, components;
    Encoding enc;
};

// Sampling factors of the first component: 2, 2 gives 4:2:0, 2, 1 gives 4:2:2 and 1, 1 gives
// 4:4:4.
Encoding sampling(int h, int v)
{
    Encoding e;
    e.h_samp = h;
    e.v_samp = v;
    return e;
}
Encoding progressive()
{
    Encoding e;
    e.progressive = true;
    return e;
}
// The restart distance is given either in MCUs or in MCU rows; callers leave the other argument at
// 0.
Encoding restarts(unsigned mcus, int rows)
{
    Encoding e;
    e.restart_interval = mcus;
    e.restart_in_rows = rows;
    return e;
}

// The sizes matter: 77 x 53 is no multiple of 8 or 16, so the right and bottom blocks are only
// partly picture and the decoder has to drop the padding.
const StreamCase stream_cases[] = {
    {"colour 4:2:0", 320, 240, 3, sampling(2, 2)},
    {"colour 4:2:2", 160, 120, 3, sampling(2, 1)},
    {"colour 4:4:4", 80, 64, 3, sampling(1, 1)},
    {"colour 4:2:0, partial MCUs", 77, 53, 3, sampling(2, 2)},
    {"gray", 80, 64, 1, Encoding()},
    {"progressive colour", 320, 240, 3, progressive()},
    {"progressive gray", 77, 53, 1, progressive()},
    {"restart every MCU", 160, 120, 3, restarts(1, 0)},
    {"restart every two MCU rows", 320, 240, 3, restarts(0, 2)},
};

TEST(JpegDecode, RowsMatchTheLibrarysOwnDecode)
{
    for (const StreamCase& c : stream_cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = compress(make_picture(c.width, c.height, c.components), c.enc);
        const Reference ref = reference_decode(stream);
        // Three bytes per pixel for gray streams too, since the decoder writes RGB whatever the
        // stream holds.
        const size_t frame = (size_t)c.width * c.height * 3;

        // The buffer has 64 bytes more than the decoder is told of; they must still be canaries
        // afterwards.
        const Decoded d = decode(stream, frame + 64, frame);

        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, (int)c.width);
        EXPECT_EQ(d.height, (int)c.height);
        // bpp reports the components in the stream, not the bytes written: a gray stream gives 1
        // although each pixel fills three bytes.
        EXPECT_EQ(d.bpp, (int)c.components);
        EXPECT_TRUE(head(d.dst, frame) == ref.rgb) << "pixels differ from the reference decode";
        EXPECT_EQ(tail(d.dst, frame), Bytes(64, kCanary)) << "written past the picture";
        // Gray must come out as three equal bytes per pixel. The assertion ends the test at the
        // first pixel that differs.
        if (c.components == 1) {
            for (size_t i = 0; i < frame; i += 3)
                ASSERT_TRUE(d.dst[i] == d.dst[i + 1] && d.dst[i] == d.dst[i + 2]) << "gray pixel " << i / 3;
        }
    }
}

TEST(JpegDecode, SmallerPictureChangesOnlyItsOwnBytes)
{
    const Bytes stream = compress(make_picture(80, 60, 3));
    const Reference ref = reference_decode(stream);
    // The buffer holds four rows more than the picture, 4 x 240 = 960 bytes that the decode has to
    // leave alone.
    const size_t buffer = 80 * 64 * 3, picture = 80 * 60 * 3;
    Bytes dst(buffer);
    // A pattern in which neighbouring bytes differ, so that clearing the tail or copying within it
    // would show, which a constant fill might hide.
    for (size_t i = 0; i < buffer; ++i)
        dst[i] = (unsigned char)(i * 7 + 3);
    const Bytes before = dst;
    int w = 0, h = 0, bpp = 0;
    Bytes src = stream;

    ASSERT_TRUE(vorn_JPEG_decompress(src.data(), (int)src.size(), dst.data(), w, h, bpp, buffer));

    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 60);
    EXPECT_TRUE(head(dst, picture) == ref.rgb);
    EXPECT_TRUE(tail(dst, picture) == tail(before, picture)) << "bytes behind the picture changed";
}

TEST(JpegDecode, FillBytesAfterTheEndMarkerChangeNothing)
{
    const Bytes stream = compress(make_picture(160, 120, 3));
    const size_t frame = 160 * 120 * 3;
    const Decoded plain = decode(stream, frame, frame);
    ASSERT_TRUE(plain.ok);
    // Among the fills are a second end marker and the start of another stream, bytes that would
    // mean something to a decoder that read on.
    const Bytes fills[] = {{0x00}, {0xFF}, {0xFF, 0xD9}, {0xFF, 0xD8, 0xFF}, {0x12, 0x34, 0x56}};
    for (const Bytes& f : fills) {
        SCOPED_TRACE(testing::Message() << f.size() << " fill bytes, first " << (int)f[0]);
        Bytes padded = stream;
        padded.insert(padded.end(), f.begin(), f.end());
        const Decoded d = decode(padded, frame, frame);
        EXPECT_TRUE(d.ok);
        EXPECT_TRUE(d.dst == plain.dst);
    }
}

TEST(JpegDecode, NullDestinationReadsNothing)
{
    // The stream pointer leads into a page that cannot be read: touching it
    // would kill the test.
    const long page = sysconf(_SC_PAGESIZE);
    void* guard = mmap(nullptr, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED) << strerror(errno);
    int w = -7, h = -8, bpp = -9;

    // The size and the capacity are both plausible, so the null destination is the one reason left
    // to refuse.
    EXPECT_FALSE(vorn_JPEG_decompress((unsigned char*)guard, (int)page, nullptr, w, h, bpp, 1UL << 20));

    EXPECT_EQ(w, -7);
    EXPECT_EQ(h, -8);
    EXPECT_EQ(bpp, -9);
    munmap(guard, (size_t)page);
}

TEST(JpegDecode, PictureLargerThanTheDestinationIsNotWritten)
{
    const Bytes stream = compress(make_picture(80, 64, 3));
    const size_t frame = 80 * 64 * 3;
    struct {
        // The comparison is inclusive: 80 x 64 x 3 = 15360 bytes fit a capacity of 15360 and not
        // one of 15359.
        unsigned long capacity;
        bool fits;
    } cases[] = {{frame, true}, {frame - 1, false}, {80 * 60 * 3, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        // The buffer is a full frame whatever the capacity says, so a decoder that ignored the
        // limit would overwrite canaries rather than stray into other memory.
        const Decoded d = decode(stream, frame, c.capacity);
        EXPECT_EQ(d.ok, c.fits);
        // The size of what arrived is reported either way.
        EXPECT_EQ(d.width, 80);
        EXPECT_EQ(d.height, 64);
        EXPECT_EQ(d.bpp, 3);
        if (!c.fits) {
            EXPECT_EQ(d.dst, Bytes(frame, kCanary)) << "destination written";
        }
    }
}

// ASan reserves terabytes of address space for its shadow memory: no
// address-space limit can be set under it.
#if defined(__SANITIZE_ADDRESS__)
const bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the call
// on the same line as the defined() check.
const bool kAddressSanitizer = true;
#else
const bool kAddressSanitizer = false;
#endif
#else
const bool kAddressSanitizer = false;
#endif

// Bytes of address space this process holds now.
size_t address_space_in_use()
{
    unsigned long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        // The first field of statm is the total program size in pages. If it cannot be read the
        // result is 0, and the limit built on it is then just the 512 MiB margin.
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

TEST(JpegDecode, PictureSizeIsComparedWithoutOverflow)
{
    // 65500 x 21858 x 3 bytes is 2^32 + 129704: a 32-bit product would seem
    // to fit into a 320 x 240 frame. The stream's size fields are patched.
    // A single-scan stream is not read past its scan header before the first
    // row; a multi-scan one is decoded whole inside jpeg_start_decompress,
    // which would first take 4.2 GB for the coefficients. Each decode runs in
    // a child whose address space is limited, so that a regression fails
    // there rather than swaps.
    struct Case {
        // sof is the second byte of the frame header marker: C0 for baseline, C2 for progressive.
        // It finds the header whose size fields are patched.
        const char* name;
        bool progressive;
        unsigned char sof;
    } cases[] = {{"baseline", false, 0xC0}, {"progressive", true, 0xC2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::Encoding enc;
        enc.progressive = c.progressive;
        Bytes stream = compress(make_picture(16, 16, 3), enc);
        const size_t sof = find_marker(stream, c.sof);
        ASSERT_NE(sof, std::string::npos);
        // After the two marker bytes come a two-byte length and one byte of precision, so the
        // height is at offset 5 and the width at 7, both high byte first: 21858 is 55 62, 65500 is
        // FF DC.
        stream[sof + 5] = 21858 >> 8;
        stream[sof + 6] = 21858 & 0xFF;
        stream[sof + 7] = 65500 >> 8;
        stream[sof + 8] = 65500 & 0xFF;
        const size_t frame = 320 * 240 * 3;
        // RLIMIT_AS counts what the process already has mapped, so the limit is today's use plus
        // 512 MiB: ample for decoding a row at a time, far too little for 4.2 GB of coefficients.
        const size_t limit = address_space_in_use() + (512u << 20);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit with a code for each outcome, so it runs no exit handlers
        // and does not carry on with the parent's tests.
        if (pid == 0) {
            rlimit r = {limit, limit};
            if (!kAddressSanitizer && setrlimit(RLIMIT_AS, &r) != 0)
                _exit(30);
            const Decoded d = decode(stream, frame, frame);
            if (d.ok)
                _exit(31);
            // Refused, yet the claimed size must have been reported through the out-parameters.
            if (d.width != 65500 || d.height != 21858)
                _exit(32);
            _exit(d.dst == Bytes(frame, kCanary) ? 0 : 33);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // The exit status means something only after a normal exit, so death by a signal is ruled
        // out first.
        ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 0) << "30: no limit; 31: decoded; 32: wrong size reported; 33: destination "
                                         "written; else the library ended the decode (out of memory?)";
    }
}

// ---------------------------------------------------------------------------
// The source manager itself

struct Decompressor {
    // A bare decompressor for driving the source manager without the wrapper function. cinfo.err
    // points into the same object, so an instance must not be copied or moved.
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    Decompressor()
    {
        // The error manager has to be in place before jpeg_create_decompress, which may already
        // report errors through it. The add-on table lets it format the codes from
        // VORN_JMSG_FIRSTADDON to VORN_JMSG_LASTADDON.
        cinfo.err = jpeg_std_error(&jerr);
        jerr.addon_message_table = vorn_jpeg_message_table;
        jerr.first_addon_message = VORN_JMSG_FIRSTADDON;
        jerr.last_addon_message = VORN_JMSG_LASTADDON;
        jpeg_create_decompress(&cinfo);
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    // Valid once vorn_jpeg_mem_src has run on cinfo. The cast relies on pub being the first member
    // of the record that cinfo.src points to.
    myJPEG_src_ptr src() { return (myJPEG_src_ptr)cinfo.src; }
};

TEST(JpegSource, ServesTheWholeStreamAndSkipsNoFurtherThanItsEnd)
{
    unsigned char buffer[10] = {0xFF, 0xD8};
    Decompressor d;
    vorn_jpeg_mem_src(&d.cinfo, buffer, sizeof buffer);
    myJPEG_src_ptr src = d.src();
    ASSERT_NE(src, nullptr);
    jpeg_source_mgr& pub = src->pub;
    EXPECT_EQ(pub.bytes_in_buffer, 0u) << "the first read must fill";
    EXPECT_EQ(pub.next_input_byte, nullptr);
    EXPECT_EQ(pub.resync_to_restart, jpeg_resync_to_restart);

    EXPECT_TRUE(pub.fill_input_buffer(&d.cinfo));
    EXPECT_EQ(pub.next_input_byte, buffer);
    EXPECT_EQ(pub.bytes_in_buffer, 10u);

    pub.skip_input_data(&d.cinfo, 3);
    EXPECT_EQ(pub.next_input_byte, buffer + 3);
    EXPECT_EQ(pub.bytes_in_buffer, 7u);
    // Zero and negative counts are ignored; a negative one does not move the position back.
    pub.skip_input_data(&d.cinfo, 0);
    pub.skip_input_data(&d.cinfo, -5);
    EXPECT_EQ(pub.next_input_byte, buffer + 3);
    // The skip is clamped to the 7 bytes left and does not fill, which is why the count of fills
    // below is 2 and not 3.
    pub.skip_input_data(&d.cinfo, 100000);
    EXPECT_EQ(pub.next_input_byte, buffer + 10) << "a skip past the end stops at the end";
    EXPECT_EQ(pub.bytes_in_buffer, 0u);

    EXPECT_TRUE(pub.fill_input_buffer(&d.cinfo));
    EXPECT_EQ(pub.next_input_byte, buffer) << "a fill serves the stream again from its first byte";
    EXPECT_EQ(pub.bytes_in_buffer, 10u);
    EXPECT_EQ(src->fills, 2u);

    // A second call on the same object re-uses the record and starts afresh.
    unsigned char other[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    // pub refers into the record, so the check on it after this call holds only because the record
    // is re-used rather than allocated anew.
    vorn_jpeg_mem_src(&d.cinfo, other, sizeof other);
    EXPECT_EQ(d.src(), src);
    EXPECT_EQ(src->fills, 0u);
    EXPECT_EQ(src->buffer, other);
    EXPECT_EQ(src->bufsize, 4u);
    EXPECT_EQ(pub.bytes_in_buffer, 0u);
}

TEST(JpegSource, WellFormedStreamIsFilledOnceAndItsFillBytesNeverRead)
{
    // Three ways of reading the stream: one scan taken row by row, several scans taken whole, and
    // a scan broken up by restart markers.
    const Bytes kinds[] = {compress(make_picture(160, 120, 3)), compress(make_picture(160, 120, 3), progressive()),
                           compress(make_picture(160, 120, 3), restarts(4, 0))};
    for (const Bytes& stream : kinds) {
        Bytes padded = stream;
        padded.insert(padded.end(), {0xFF, 0xD8, 0x00});
        Decompressor d;
        vorn_jpeg_mem_src(&d.cinfo, padded.data(), (unsigned)padded.size());
        jpeg_read_header(&d.cinfo, TRUE);
        // Must come after jpeg_read_header, which sets the default, and before
        // jpeg_start_decompress, which acts on it.
        d.cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&d.cinfo);
        Bytes row(d.cinfo.output_width * 3);
        while (d.cinfo.output_scanline < d.cinfo.output_height) {
            JSAMPROW r = row.data();
            jpeg_read_scanlines(&d.cinfo, &r, 1);
        }
        // Reads on to the end marker. The library accepts this call only after all rows have been
        // taken, hence the full loop above.
        jpeg_finish_decompress(&d.cinfo);
        EXPECT_EQ(d.src()->fills, 1u);
        // The three bytes left are exactly the padding: reading stopped right behind the end
        // marker.
        EXPECT_EQ(d.src()->pub.bytes_in_buffer, 3u) << "the fill bytes were read";
    }
}

// Meant for a death test's child: the last fill should end the process with status 1, and the
// _exit(0) makes a return from it visible as a different status.
void fill_until_refused(unsigned char* buffer, unsigned size)
{
    Decompressor d;
    vorn_jpeg_mem_src(&d.cinfo, buffer, size);
    for (int i = 0; i < VORN_JPEG_MAX_FILLS; ++i)
        d.src()->pub.fill_input_buffer(&d.cinfo);
    // Written between the permitted fills and the one too many, so the expected text proves that
    // the bound was not reached early.
    fprintf(stderr, "%d fills served\n", VORN_JPEG_MAX_FILLS);
    d.src()->pub.fill_input_buffer(&d.cinfo);
    fprintf(stderr, "one fill too many served\n");
    _exit(0);
}

TEST(JpegSourceDeathTest, FillsPastTheBoundEndTheDecode)
{
    unsigned char buffer[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    // The pattern is anchored at both ends, so nothing else may be written. It also spells out the
    // bound, so a change to VORN_JPEG_MAX_FILLS needs a change here.
    EXPECT_EXIT(fill_until_refused(buffer, sizeof buffer), testing::ExitedWithCode(1),
                "^8 fills served\nJPEG datastream is unreadable: the decoder asked for it more than 8 times\n$");
}

// ---------------------------------------------------------------------------
// Streams the decode cannot get past: the process ends with status 1 and the
// message on standard error.

Bytes without_end_marker(const Bytes& s)
{
    // The stream must end with its end marker, FF D9, which is the two bytes dropped.
    return head(s, s.size() - 2);
}

void decode_then_exit(const Bytes& stream)
{
    Bytes dst(320 * 240 * 3);
    int w, h, bpp;
    Bytes src = stream;
    vorn_JPEG_decompress(src.data(), (int)src.size(), dst.data(), w, h, bpp, dst.size());
    // Reached when the decode returns. Status 0 is not the expected 1, so a stream that stops
    // being fatal fails its test.
    _exit(0);
}

TEST(JpegDecodeDeathTest, FatalStreamsEndTheProcessWithTheirMessage)
{
    const Bytes colour = compress(make_picture(80, 64, 3));
    const Bytes cmyk = compress(make_picture(32, 16, 4));
    const size_t entropy = scan_data_start(colour);
    const struct {
        const char* what;
        Bytes stream;
        // A source that runs dry serves the stream again from its first byte, so the library meets
        // FF D8 a second time: hence "two SOI markers" for the missing end marker, the cut stream,
        // and the APP segment whose length FF F0 (65520) runs far past its 10 bytes.
        const char* message;
    } cases[] = {
        {"start and end marker only", {0xFF, 0xD8, 0xFF, 0xD9}, "^JPEG datastream contains no image\n$"},
        {"no end marker", without_end_marker(colour), "Invalid JPEG file structure: two SOI markers\n$"},
        {"cut inside the entropy data", head(colour, entropy + (colour.size() - entropy) / 2),
         "^Corrupt JPEG data: premature end of data segment\nInvalid JPEG file structure: two SOI markers\n$"},
        {"four components", cmyk, "^Unsupported color conversion request\n$"},
        {"empty", {}, "^Empty JPEG datastream\n$"},
        {"APP segment longer than the stream",
         {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 1, 2, 3, 4},
         "^Invalid JPEG file structure: two SOI markers\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(decode_then_exit(c.stream), testing::ExitedWithCode(1), c.message);
    }
}

TEST(JpegDecodeDeathTest, NegativeSizeIsAnEmptyStream)
{
    unsigned char stream[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    unsigned char dst[16];
    int w, h, bpp;
    // The size is signed. Taken as unsigned, -4 would be 4294967292 bytes, so it has to count as
    // empty before any conversion.
    EXPECT_EXIT(vorn_JPEG_decompress(stream, -4, dst, w, h, bpp, sizeof dst), testing::ExitedWithCode(1),
                "^Empty JPEG datastream\n$");
}

// ---------------------------------------------------------------------------
// Decodes in child processes, many at a time, each with a time limit. The
// destination and the out-parameters are shared with the parent, so it can
// see what a child wrote before it ended.

struct SharedOut {
    // ok is an int so that it can start at -7: 0 and 1 then mean that the decoder returned, -7
    // that the process ended first.
    int ok, width, height, bpp;
    // Room for a 320 x 240 RGB frame and 64 guard bytes behind it.
    unsigned char dst[320 * 240 * 3 + 64];
};

struct Outcome {
    bool timed_out = false;
    int status = 0;  // as from waitpid
    std::string err;
    // A child killed at its time limit does not count as exited, whatever its status says.
    bool exited(int code) const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    std::string describe() const
    {
        // The time limit is tested first because such a child was also killed by a signal, and the
        // signal alone would hide the reason.
        std::string s = timed_out             ? "timed out"
                        : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                              : "exit " + std::to_string(WEXITSTATUS(status));
        return s + ", stderr: " + err;
    }
};

// Runs body(i) in a child of its own for every i below count; a child that
// returns from body exits with status 0. Its standard error is collected.
std::vector<Outcome> run_children(size_t count, const std::function<void(size_t)>& body, double limit_s = 5.0)
{
    struct Running {
        pid_t pid;
        int fd;
        size_t index;
        double start;
        bool killed;
    };
    // hardware_concurrency may return 0 when the count is unknown; the clamp then gives 4. With 8
    // threads it gives 16, and it stops at 32.
    const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency() * 2, 4, 32);
    std::vector<Outcome> out(count);
    std::vector<Running> running;
    size_t next = 0;
    while (next < count || !running.empty()) {
        while (next < count && running.size() < parallel) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "pipe2: " << strerror(errno);
                return out;
            }
            // Both streams are flushed so that the child does not inherit buffered text, which it
            // would write a second time if the library ended it through exit().
            fflush(stdout);
            fflush(stderr);
            const pid_t pid = fork();
            if (pid < 0) {
                ADD_FAILURE() << "fork: " << strerror(errno);
                close(p[0]);
                close(p[1]);
                return out;
            }
            if (pid == 0) {
                // Standard error becomes the pipe, so the library's messages and a sanitizer's
                // report both reach the parent.
                dup2(p[1], 2);
                body(next);
                _exit(0);
            }
            // The parent must drop its write end before the next fork. While any process holds one
            // open, read would not report the end of the stream, and this child would seem to run
            // on after its exit.
            close(p[1]);
            running.push_back({pid, p[0], next, vorn_now_s(), false});
            ++next;
        }
        std::vector<pollfd> fds;
        for (const Running& r : running)
            fds.push_back({r.fd, POLLIN, 0});
        // The 50 ms timeout keeps the loop turning so that the time limits are checked while the
        // children are silent. After EINTR the revents are still 0 as set above, so the pass below
        // reads nothing.
        if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll: " << strerror(errno);
            return out;
        }
        // Goes backwards so that erasing entry k moves only entries already visited, and fds[k]
        // still belongs to running[k] for the rest.
        for (size_t k = running.size(); k-- > 0;) {
            Running& r = running[k];
            if (fds[k].revents) {
                char buf[4096];
                // One read per round, at most 4096 bytes; what remains makes the next poll return
                // at once. Draining the pipe also keeps a child with much to say from blocking on
                // it.
                const ssize_t n = read(r.fd, buf, sizeof buf);
                if (n > 0) {
                    out[r.index].err.append(buf, (size_t)n);
                } else if (n == 0 || errno != EINTR) {
                    // End of stream, or a read error other than an interruption: the child is
                    // taken to be finished, so it is reaped here and leaves no zombie.
                    close(r.fd);
                    int status = 0;
                    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    out[r.index].status = status;
                    running.erase(running.begin() + (ptrdiff_t)k);
                    // r refers to the erased slot from here on, so the time check below must be
                    // skipped.
                    continue;
                }
            }
            // The killed child stays in the list: its pipe closes when it dies, and a later round
            // collects its status in the usual way. The flag keeps it from being killed twice.
            if (!r.killed && vorn_now_s() - r.start > limit_s) {
                kill(r.pid, SIGKILL);
                r.killed = true;
                out[r.index].timed_out = true;
            }
        }
    }
    return out;
}

// One decode in a child, into shared memory that starts as canary bytes.
struct ChildDecode {
    Outcome outcome;
    SharedOut result;
};

ChildDecode decode_in_child(const Bytes& stream, unsigned long capacity = 320 * 240 * 3)
{
    // MAP_SHARED is what lets the parent see the child's writes; a private mapping would be copied
    // at the fork and the canaries would look untouched.
    void* mem = mmap(nullptr, sizeof(SharedOut), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem, MAP_FAILED) << strerror(errno);
    SharedOut* shared = (SharedOut*)mem;
    shared->ok = shared->width = shared->height = shared->bpp = -7;
    memset(shared->dst, kCanary, sizeof shared->dst);
    ChildDecode cd;
    // Capturing by reference works because the child has a copy of the parent's memory. Only what
    // goes through shared comes back.
    cd.outcome = run_children(1, [&](size_t) {
        Bytes src = stream;
        shared->ok = vorn_JPEG_decompress(src.data(), (int)src.size(), shared->dst, shared->width, shared->height,
                                          shared->bpp, capacity);
    })[0];
    // Copied out before the mapping goes, so the result stays valid for the caller.
    cd.result = *shared;
    munmap(mem, sizeof(SharedOut));
    return cd;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(JpegDecodeInChild, FourComponentStreamEndsBeforeAnyRowIsWritten)
{
    const ChildDecode cd = decode_in_child(compress(make_picture(32, 16, 4)));
    EXPECT_TRUE(cd.outcome.exited(1)) << cd.outcome.describe();
    EXPECT_EQ(cd.outcome.err, "Unsupported color conversion request\n");
    // The fatal error comes before the sizes are stored, so the out-parameters still hold their
    // starting value.
    EXPECT_EQ(cd.result.width, -7) << "out-parameters set";
    EXPECT_EQ(cd.result.bpp, -7);
    EXPECT_TRUE(std::all_of(std::begin(cd.result.dst), std::end(cd.result.dst), [](unsigned char b) {
        return b == kCanary;
    })) << "a row was written";
}

TEST(JpegDecodeInChild, StreamWithoutEndMarkerWritesEveryRowFirst)
{
    const Bytes stream = compress(make_picture(160, 120, 3));
    const Reference ref = reference_decode(stream);
    const ChildDecode cd = decode_in_child(without_end_marker(stream));
    EXPECT_TRUE(cd.outcome.exited(1)) << cd.outcome.describe();
    EXPECT_EQ(cd.outcome.err, "Invalid JPEG file structure: two SOI markers\n");
    EXPECT_EQ(cd.result.width, 160);
    EXPECT_EQ(cd.result.height, 120);
    // The missing end marker matters only after the last row, when the decoder finishes the
    // stream, so the complete picture is already in shared memory when the process ends.
    EXPECT_TRUE(Bytes(cd.result.dst, cd.result.dst + ref.rgb.size()) == ref.rgb);
}

TEST(JpegDecodeInChild, OnlyTheFirstWarningIsWritten)
{
    // Stray bytes in front of two marker segments: two warnings from the
    // library, which goes on and decodes the picture.
    Bytes stream = compress(make_picture(64, 64, 3));
    const size_t sof = find_marker(stream, 0xC0), dqt = find_marker(stream, 0xDB);
    // The later offset has to be filled first: inserting at dqt would shift the frame header and
    // make sof stale.
    ASSERT_LT(dqt, sof);
    stream.insert(stream.begin() + (ptrdiff_t)sof, {0x00, 0x00});
    stream.insert(stream.begin() + (ptrdiff_t)dqt, {0x00, 0x00, 0x00});
    // Confirms on the library's own decode that the stream really causes two warnings; otherwise a
    // single line of output below would prove nothing.
    ASSERT_EQ(reference_decode(stream).warnings, 2);

    const ChildDecode cd = decode_in_child(stream);

    EXPECT_TRUE(cd.outcome.exited(0)) << cd.outcome.describe();
    EXPECT_EQ(cd.result.ok, 1);
    EXPECT_EQ(count_of(cd.outcome.err, "Corrupt JPEG data"), 1u) << cd.outcome.err;
    EXPECT_EQ(count_of(cd.outcome.err, "\n"), 1u) << cd.outcome.err;
}

TEST(JpegDecodeInChild, StreamThatCyclesEndsAtTheFillBound)
{
    // A quantisation table cut two bytes short: its rest is taken from the
    // stream's first bytes (FF D8), which brings the library back to the same
    // table marker, for ever.
    Bytes stream = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    // Length 00 43 is 67: two length bytes, one table byte and 64 entries. With 62 entries
    // present, FF D8 becomes the last two and the next marker found is FF DB again.
    stream.insert(stream.end(), 62, 0x10);
    const ChildDecode cd = decode_in_child(stream);
    EXPECT_TRUE(cd.outcome.exited(1)) << cd.outcome.describe();
    EXPECT_EQ(cd.outcome.err, "JPEG datastream is unreadable: the decoder asked for it more than 8 times\n");
}

TEST(JpegDecodeInChild, HugePictureIsRefusedBeforeTheLibraryAllocatesForIt)
{
    // Damaged size fields claiming 65500 x 65500 pixels. A multi-scan stream
    // would be decoded whole, gigabytes of coefficients, before the first row.
    for (bool multi_scan : {false, true}) {
        SCOPED_TRACE(multi_scan ? "progressive" : "baseline");
        Bytes stream = compress(make_picture(16, 16, 3), multi_scan ? progressive() : Encoding());
        const size_t sof = find_marker(stream, multi_scan ? 0xC2 : 0xC0);
        ASSERT_NE(sof, std::string::npos);
        // Height and width get the same value, FF DC. The frame would take 12870750000 bytes, and
        // even wrapped to 32 bits that is 4280815408, far above the capacity.
        stream[sof + 5] = stream[sof + 7] = 65500 >> 8;
        stream[sof + 6] = stream[sof + 8] = 65500 & 0xFF;

        const ChildDecode cd = decode_in_child(stream);

        // Refusal is an ordinary return, so the child exits with 0 and ok is 0, unlike the fatal
        // streams, which end the process.
        EXPECT_TRUE(cd.outcome.exited(0)) << cd.outcome.describe();
        EXPECT_EQ(cd.result.ok, 0);
        EXPECT_EQ(cd.result.width, 65500);
        EXPECT_TRUE(std::all_of(std::begin(cd.result.dst), std::end(cd.result.dst),
                                [](unsigned char b) { return b == kCanary; }));
    }
}

// Every child ended by itself: status 0 (a result came back) or 1 (a fatal
// message, and not a sanitizer's report, which also exits with 1).
void expect_every_decode_ends(const std::vector<Outcome>& outcomes, const char* what)
{
    size_t bad = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        // A sanitizer's report also ends in a newline and exits with 1, so its text has to be
        // looked for.
        const bool clean =
            o.err.find("Sanitizer") == std::string::npos && o.err.find("runtime error") == std::string::npos;
        const bool fatal_message = o.exited(1) && !o.err.empty() && o.err.back() == '\n';
        if ((o.exited(0) || fatal_message) && clean)
            continue;
        // All failures are counted but only the first five described, which keeps a broad
        // regression readable over thousands of children.
        if (++bad <= 5)
            ADD_FAILURE() << what << " " << i << ": " << o.describe();
    }
    EXPECT_EQ(bad, 0u) << what;
}

void decode_for_child(const Bytes& stream)
{
    // Static because a frame of some 230 KB is better kept off the stack.
    static SharedOut sink;  // private to the child
    Bytes src = stream;
    int w, h, bpp;
    // The result is ignored: these runs check how the process ends, not what was decoded.
    vorn_JPEG_decompress(src.data(), (int)src.size(), sink.dst, w, h, bpp, 320 * 240 * 3);
}

TEST(JpegDecodeEnds, StreamCutAtEveryLength)
{
    const Bytes frame = compress(make_picture(320, 240, 3));
    RecordProperty("stream_bytes", (int)frame.size());
    // Index i stands for a cut after i + 1 bytes, so the lengths run from 1 to the full size and
    // the last outcome belongs to the whole stream.
    std::vector<Outcome> outcomes = run_children(frame.size(), [&](size_t i) { decode_for_child(head(frame, i + 1)); });
    expect_every_decode_ends(outcomes, "cut at length");
    // Whole stream: a clean decode.
    EXPECT_TRUE(outcomes.back().exited(0) && outcomes.back().err.empty()) << outcomes.back().describe();
}

TEST(JpegDecodeEnds, RandomlyDamagedStreams)
{
    // A restart marker after each MCU row gives the decoder places to resynchronise, so the damage
    // also exercises that path.
    const Bytes frame = compress(make_picture(320, 240, 3), restarts(0, 1));
    const size_t header = scan_data_start(frame);
    // A fixed seed gives the same 300 streams in each run, so the index in a failure message
    // identifies the stream.
    std::mt19937 rng(20240611);
    std::vector<Bytes> streams;
    for (int i = 0; i < 300; ++i) {
        Bytes s = frame;
        const int flips = 1 + (int)(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            // Half of the streams are damaged in their marker segments.
            const size_t at = (i % 2 ? rng() % header : rng() % s.size());
            // The XOR value is 1 to 255 and never 0, so each step really changes the byte it hits.
            s[at] ^= (unsigned char)(1 + rng() % 255);
        }
        // Applies to 30 of the 300 streams. The cut keeps at least the first header bytes and
        // drops at least one byte, so it falls in or right before the entropy data.
        if (i % 10 == 0)
            s.resize(header + rng() % (s.size() - header));  // and cut
        streams.push_back(std::move(s));
    }
    expect_every_decode_ends(run_children(streams.size(), [&](size_t i) { decode_for_child(streams[i]); }),
                             "damaged stream");
}

}  // namespace
