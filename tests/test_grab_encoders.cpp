// grab's encoders, called in-process: PNG at each sample's own depth, JPEG,
// PGM and PPM, and what they refuse.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "grabtest.h"
#include "jpegref.h"
#include "pngread.h"
#include "testsupport.h"
#include "vornEncode.h"
#include "vornWire.h"

namespace {

using namespace grabtest;
using vorntest::parse_png;
using vorntest::Png;

// --- Encoders ------------------------------------------------------------

// A frame as the driver delivers it, 24 x 4 pixels inside rows of 27: every
// k-bit value of each sample occurs, in the top k bits of its byte, and the
// three columns past the picture hold a value the encoders must not take.
const unsigned kPicW = 24, kPicH = 4, kFrameW = 27;

// The two vectors have different strides: bytes keeps the three spare columns of each row, values
// is packed. Row 1 of a gray frame starts at bytes[27] but at values[24], so an index into one
// does not fit the other.
struct TestFrame {
    std::vector<uint8_t> bytes;    // kFrameW * kPicH * channels
    std::vector<unsigned> values;  // the k-bit value of each sample of the picture, kPicW wide
};

// One counter n runs over all the samples without restarting at a row, so rows differ and a
// mixed-up row shows. The result is both input and expectation: the encoders read bytes, the tests
// compare with values.
TestFrame test_frame(unsigned type, unsigned channels)
{
    TestFrame f;
    // Filling everything first leaves 0xEE in columns 24 to 26 of each row. An encoder that takes
    // the picture width for the row stride picks these up.
    f.bytes.assign((size_t)kFrameW * kPicH * channels, 0xEE);
    unsigned n = 0;
    for (unsigned y = 0; y < kPicH; ++y)
        for (unsigned i = 0; i < kPicW * channels; ++i, ++n) {
            unsigned k = sample_bits_of(type, i, channels);
            // 7 is odd, so stepping by it visits all residues of a power of two before repeating:
            // for k = 2 the values run 3, 2, 1, 0. With three channels each one steps by 21, which
            // is odd too.
            unsigned v = (n * 7 + 3) % (1u << k);
            f.values.push_back(v);
            // The value sits at the top of its byte with zeros below: 3 in 4 bits is stored as
            // 0x30, and at 8 bits the shift is 0.
            f.bytes[(size_t)y * kFrameW * channels + i] = (uint8_t)(v << (8 - k));
        }
    return f;
}

// The channels, depth and sbit are what the PNG must declare, not what the frame holds: a 4-bit
// colour sample is expected at depth 8 with an sBIT of 4.
struct PngCase {
    unsigned type;
    unsigned channels, depth;
    std::vector<unsigned> sbit;  // empty: no sBIT chunk
};

// PNG allows gray at 2 and 4 bits but colour only from 8 bits up, so the 12- and 16-bit colour
// types are widened and sBIT records their true widths.
const PngCase PNG_CASES[] = {
    {COLOR_GRAY2, 1, 2, {}},        {COLOR_GRAY4, 1, 4, {}},        {COLOR_GRAY8, 1, 8, {}},
    {COLOR_RGB12, 3, 8, {4, 4, 4}}, {COLOR_RGB16, 3, 8, {5, 6, 5}}, {COLOR_JPEG, 3, 8, {}},
};

// GoogleTest finds this overload by its name and argument type and prints the word in place of the
// raw bytes of the struct.
void PrintTo(const PngCase& c, std::ostream* os)
{
    *os << vorn_wire_type(c.type)->word;
}

class PngEncoding : public ::testing::TestWithParam<PngCase> {};

// Encodes the generated frame, parses the PNG back, checks the header fields and then each sample
// against the value it was made from.
TEST_P(PngEncoding, KeepsTheDataAtItsOwnDepth)
{
    const PngCase& c = GetParam();
    TestFrame f = test_frame(c.type, c.channels);
    std::vector<unsigned char> out;
    ASSERT_TRUE(vorn_encode_png(c.type, f.bytes.data(), kFrameW, kPicW, kPicH, out));
    Png p = parse_png(std::string(out.begin(), out.end()));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, kPicW);
    EXPECT_EQ(p.height, kPicH);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.has_sbit, !c.sbit.empty());
    for (size_t i = 0; i < c.sbit.size(); ++i)
        EXPECT_EQ(p.sbit[i], c.sbit[i]) << "sBIT of channel " << i;
    // Has to stop the test on a mismatch, since the loop below indexes both vectors with one i. It
    // also fixes the parsed form at one entry per sample, even at depth 2.
    ASSERT_EQ(p.pixels.size(), f.values.size());
    for (size_t i = 0; i < f.values.size(); ++i) {
        // The remainder turns the running index back into the position within a row, which is what
        // test_frame passed when it chose the width.
        unsigned k = sample_bits_of(c.type, (unsigned)(i % (kPicW * c.channels)), c.channels);
        unsigned v = f.values[i];
        // Gray below 8 bits holds the value itself; 8-bit samples are the
        // value replicated, and the sBIT bits give it back.
        uint8_t want = c.depth < 8 ? (uint8_t)v : replicated(v, k);
        ASSERT_EQ(p.pixels[i], want) << "sample " << i;
        if (p.has_sbit) {
            // The remainder by 3 picks the channel, as the cases with an sBIT all have three. A
            // 4-bit 10 is replicated to 0xAA, and 0xAA >> 4 gives 10 again.
            ASSERT_EQ((unsigned)p.pixels[i] >> (8 - p.sbit[i % 3]), v) << "sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryType, PngEncoding, ::testing::ValuesIn(PNG_CASES),
                         [](const ::testing::TestParamInfo<PngCase>& i) {
                             return std::string(vorn_wire_type(i.param.type)->word);
                         });

// A plain test can share the suite name: the parameterised one is registered as
// EveryType/PngEncoding.
TEST(PngEncoding, WhiteIsWhiteAndBlackIsBlack)
{
    for (unsigned type : {COLOR_GRAY2, COLOR_GRAY4, COLOR_RGB12, COLOR_RGB16}) {
        unsigned channels = vorn_wire_type(type)->channels;
        std::vector<uint8_t> frame(2 * channels);
        for (unsigned i = 0; i < channels; ++i) {
            unsigned k = sample_bits_of(type, i, channels);
            frame[i] = 0;
            // The largest k-bit value in the top bits is still short of 255: 31 in 5 bits is
            // stored as 248, and 3 in 2 bits as 192. Copying the byte unchanged would therefore
            // fail for white.
            frame[channels + i] = (uint8_t)(((1u << k) - 1) << (8 - k));
        }
        std::vector<unsigned char> out;
        ASSERT_TRUE(vorn_encode_full_range(type, frame.data(), 2, 2, 1, out));
        std::vector<unsigned char> want(channels, 0);
        want.insert(want.end(), channels, 255);
        EXPECT_EQ(out, want) << vorn_wire_type(type)->word;
    }
}

TEST(JpegEncoding, DecodesToThePictureAtItsSize)
{
    for (unsigned channels : {1u, 3u}) {
        // A smooth picture, so quality 95 keeps every sample close.
        std::vector<uint8_t> frame((size_t)40 * 16 * channels, 0xEE);
        // The largest sample is 31 * 4 + 15 * 3 + 2 * 20 = 209, so nothing wraps past 255 and puts
        // a hard edge in the picture. Columns 32 to 39 keep 0xEE.
        for (unsigned y = 0; y < 16; ++y)
            for (unsigned x = 0; x < 32; ++x)
                for (unsigned ch = 0; ch < channels; ++ch)
                    frame[((size_t)y * 40 + x) * channels + ch] = (uint8_t)(x * 4 + y * 3 + ch * 20);
        std::vector<unsigned char> out;
        ASSERT_TRUE(vorn_encode_jpeg(frame.data(), 40, 32, 16, channels, 95, out));
        vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(out.begin(), out.end()));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, 32);
        EXPECT_EQ(d.height, 16);
        EXPECT_EQ(d.components, (int)channels);
        int worst = 0;
        for (unsigned y = 0; y < 16; ++y)
            for (unsigned x = 0; x < 32; ++x)
                for (unsigned ch = 0; ch < 3; ++ch) {
                    // The decoded picture is read as three samples a pixel even for one channel,
                    // so each gray sample is compared with all three. The frame's stride is 40,
                    // the decoded one 32.
                    int want = frame[((size_t)y * 40 + x) * channels + (channels == 3 ? ch : 0)];
                    worst = std::max(worst, abs(d.rgb[((size_t)y * 32 + x) * 3 + ch] - want));
                }
        // JPEG is lossy, so the largest error is bounded instead of asking for equal samples.
        EXPECT_LE(worst, 8) << channels << " channel(s)";
    }
}

// Both calls get the same frame, so an encoder that ignored the quality would give equal sizes and
// fail the strict comparison.
TEST(JpegEncoding, QualityChangesTheSize)
{
    TestFrame f = test_frame(COLOR_JPEG, 3);
    std::vector<unsigned char> low, high;
    ASSERT_TRUE(vorn_encode_jpeg(f.bytes.data(), kFrameW, kPicW, kPicH, 3, 10, low));
    ASSERT_TRUE(vorn_encode_jpeg(f.bytes.data(), kFrameW, kPicW, kPicH, 3, 100, high));
    EXPECT_LT(low.size(), high.size());
}

struct PnmCase {
    unsigned type;
    const char* head;
    bool own_depth;  // samples are the k-bit values, else replicated to 8 bits
};

// A PNM header has one maxval for all channels. The 4-bit channels of RGB12 share 15, but RGB16
// mixes 5 and 6 bits, so its samples are widened to 255.
const PnmCase PNM_CASES[] = {
    {COLOR_GRAY2, "P5\n24 4\n3\n", true},    {COLOR_GRAY4, "P5\n24 4\n15\n", true},
    {COLOR_GRAY8, "P5\n24 4\n255\n", true},  {COLOR_RGB12, "P6\n24 4\n15\n", true},
    {COLOR_RGB16, "P6\n24 4\n255\n", false}, {COLOR_JPEG, "P6\n24 4\n255\n", true},
};

void PrintTo(const PnmCase& c, std::ostream* os)
{
    *os << vorn_wire_type(c.type)->word;
}

class PnmEncoding : public ::testing::TestWithParam<PnmCase> {};

TEST_P(PnmEncoding, HoldsTheSamplesUnderTheirMaxval)
{
    const PnmCase& c = GetParam();
    unsigned channels = vorn_wire_type(c.type)->channels;
    TestFrame f = test_frame(c.type, channels);
    std::vector<unsigned char> out;
    ASSERT_TRUE(vorn_encode_pnm(c.type, f.bytes.data(), kFrameW, kPicW, kPicH, out));
    std::string want = c.head;
    for (size_t i = 0; i < f.values.size(); ++i) {
        unsigned k = sample_bits_of(c.type, (unsigned)(i % (kPicW * channels)), channels);
        // Each sample is one byte, as no maxval exceeds 255. The first RGB16 sample is 3 in 5
        // bits, replicated to 00011000, or 24; the first GRAY2 sample stays 3.
        want += (char)(c.own_depth ? f.values[i] : replicated(f.values[i], k));
    }
    // Comparing the whole output also catches a wrong header and missing or extra bytes at the
    // end.
    EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

INSTANTIATE_TEST_SUITE_P(EveryType, PnmEncoding, ::testing::ValuesIn(PNM_CASES),
                         [](const ::testing::TestParamInfo<PnmCase>& i) {
                             return std::string(vorn_wire_type(i.param.type)->word);
                         });

// The rule checked is that a refused call returns false and also empties the output, whatever it
// held before.
TEST(Encoders, RefuseWhatIsNoFrameAndLeaveNothing)
{
    // Large enough for 8 x 8 pixels of three channels, the largest frame the calls below describe.
    std::vector<uint8_t> frame(64 * 3, 0x80);
    const uint8_t* f = frame.data();
    struct Call {
        const char* what;
        std::function<bool(std::vector<unsigned char>&)> run;
    };
    const Call calls[] = {
        {"png of no frame",
         [](std::vector<unsigned char>& o) { return vorn_encode_png(COLOR_GRAY8, nullptr, 8, 8, 8, o); }},
        {"png wider than the frame",
         [&](std::vector<unsigned char>& o) { return vorn_encode_png(COLOR_GRAY8, f, 8, 9, 1, o); }},
        {"png of no rows", [&](std::vector<unsigned char>& o) { return vorn_encode_png(COLOR_GRAY8, f, 8, 8, 0, o); }},
        {"png of type 4", [&](std::vector<unsigned char>& o) { return vorn_encode_png(4, f, 8, 8, 8, o); }},
        {"jpeg of 2 channels", [&](std::vector<unsigned char>& o) { return vorn_encode_jpeg(f, 8, 8, 8, 2, 75, o); }},
        {"jpeg at quality 0", [&](std::vector<unsigned char>& o) { return vorn_encode_jpeg(f, 8, 8, 8, 3, 0, o); }},
        {"jpeg at quality 101", [&](std::vector<unsigned char>& o) { return vorn_encode_jpeg(f, 8, 8, 8, 3, 101, o); }},
        {"jpeg of no columns", [&](std::vector<unsigned char>& o) { return vorn_encode_jpeg(f, 8, 0, 8, 3, 75, o); }},
        {"pnm of type 0", [&](std::vector<unsigned char>& o) { return vorn_encode_pnm(0, f, 8, 8, 8, o); }},
        {"full range of type 8",
         [&](std::vector<unsigned char>& o) { return vorn_encode_full_range(8, f, 8, 8, 8, o); }},
        // A JPEG frame is its stream: without one there is nothing to send,
        // not an empty file.
        {"frame as jpeg, JPEG without its stream",
         [&](std::vector<unsigned char>& o) {
             // The pixels in f are valid here, but they must not be encoded in place of the
             // missing stream.
             return vorn_encode_frame_jpeg(COLOR_JPEG, f, 8, 8, 8, nullptr, 0, 75, o);
         }},
        {"frame as jpeg, JPEG stream of no bytes",
         [&](std::vector<unsigned char>& o) { return vorn_encode_frame_jpeg(COLOR_JPEG, f, 8, 8, 8, f, 0, 75, o); }},
        {"frame as jpeg of type 4",
         [&](std::vector<unsigned char>& o) { return vorn_encode_frame_jpeg(4, f, 8, 8, 8, nullptr, 0, 75, o); }},
        {"frame as jpeg at quality 0",
         [&](std::vector<unsigned char>& o) {
             return vorn_encode_frame_jpeg(COLOR_GRAY8, f, 8, 8, 8, nullptr, 0, 0, o);
         }},
    };
    for (const Call& c : calls) {
        // The output starts with ten bytes in it, so an encoder that returns false without
        // clearing it fails the second check.
        std::vector<unsigned char> out(10, 1);
        EXPECT_FALSE(c.run(out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

}  // namespace
