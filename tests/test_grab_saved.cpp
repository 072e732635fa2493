// vorn_cam_grab against the board simulator on a real pseudo-terminal: the
// frames it saves, as the board sent them, at every type and resolution, and
// a picture of its own size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "jpegref.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"
#include "vornWire.h"

using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::framed_stream;
using vorntest::jpeg_streams;
using vorntest::Png;
using vorntest::Sim;

// --- Saved frames ----------------------------------------------------------

struct FrameCase {
    // The same word goes to the -t option and to vorn_wire_type_by_word, so it has to be one that
    // the wire table knows.
    const char* type;
    const char* res;
    unsigned width, height, channels, depth;  // depth: the PNG's bits a sample
};

// Six types at three resolutions make 18 rows. The height depends on the type as well: jpeg has 64
// and 128 lines at small and medium, where the raw types have 60 and 120. The rgb12 and rgb16 rows
// expect full 8-bit samples in the PNG.
const FrameCase FRAME_CASES[] = {
    {"gray2", "small", 80, 60, 1, 2}, {"gray2", "medium", 160, 120, 1, 2}, {"gray2", "large", 320, 240, 1, 2},
    {"gray4", "small", 80, 60, 1, 4}, {"gray4", "medium", 160, 120, 1, 4}, {"gray4", "large", 320, 240, 1, 4},
    {"gray8", "small", 80, 60, 1, 8}, {"gray8", "medium", 160, 120, 1, 8}, {"gray8", "large", 320, 240, 1, 8},
    {"rgb12", "small", 80, 60, 3, 8}, {"rgb12", "medium", 160, 120, 3, 8}, {"rgb12", "large", 320, 240, 3, 8},
    {"rgb16", "small", 80, 60, 3, 8}, {"rgb16", "medium", 160, 120, 3, 8}, {"rgb16", "large", 320, 240, 3, 8},
    {"jpeg", "small", 80, 64, 3, 8},  {"jpeg", "medium", 160, 128, 3, 8},  {"jpeg", "large", 320, 240, 3, 8},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FrameCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.type << ' ' << c.res;
}

class SavedFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SavedFrames, HoldTheDataTheBoardSentAtItsOwnDepth)
{
    const FrameCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string pattern = dir.path() + "/f-%02d.png";
    Result r = grab({"-q", "-t", c.type, "-r", c.res, "-n", "2", "-o", pattern, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // The simulator is stopped before its record of sent frames is read.
    s.sim.stop();

    unsigned type = vorn_wire_type_by_word(c.type)->code;
    std::vector<std::vector<uint8_t>> expected;
    // What to expect comes from the simulator's own record: a JPEG stream goes through the
    // reference decoder, a raw picture through png_samples, which gives the samples as the PNG
    // should hold them.
    if (type == COLOR_JPEG) {
        for (auto& stream : jpeg_streams(s.sim)) {
            vorntest::Decoded d = vorntest::reference_decode(stream);
            ASSERT_TRUE(d.ok);
            ASSERT_EQ((unsigned)d.width, c.width);
            ASSERT_EQ((unsigned)d.height, c.height);
            expected.push_back(d.rgb);
        }
    } else {
        for (auto& pic : s.sim.pictures_sent()) {
            ASSERT_EQ(pic.channels, c.channels);
            expected.push_back(png_samples(type, pic));
        }
    }
    // Two frames asked for means two sent. The check also guards the expected[k] lookups below, so
    // it has to be an ASSERT.
    ASSERT_EQ(expected.size(), 2u);
    // The listing covers the whole folder, so a leftover temporary file would fail here too.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f-01.png", "f-02.png"}));
    for (int k = 0; k < 2; ++k) {
        Png p = read_png(dir.path() + "/f-0" + std::to_string(k + 1) + ".png");
        ASSERT_TRUE(p.ok) << "frame " << k + 1;
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.channels, c.channels);
        EXPECT_EQ(p.depth, c.depth);
        // The vectors are compared inside EXPECT_TRUE so that a mismatch names the frame instead
        // of printing pixel values. The comparison covers the length as well.
        EXPECT_TRUE(p.pixels == expected[k]) << "frame " << k + 1 << " differs";
    }
    // Consecutive frames of the moving pattern differ, so a stale frame would show.
    EXPECT_NE(expected[0], expected[1]);
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndResolution, SavedFrames, ::testing::ValuesIn(FRAME_CASES),
                         [](const ::testing::TestParamInfo<FrameCase>& i) {
                             // Test names take letters, digits and underscores, hence the
                             // underscore: gray2_small.
                             return std::string(i.param.type) + "_" + i.param.res;
                         });

TEST(SavedJpegFiles, HoldTheStreamAsSentFromStartMarkerThroughEndMarker)
{
    TempDir dir;
    SimOptions o = quick();
    // The noise holds FF and D8 but not side by side, so it contains no JPEG start marker (FF D8).
    vornsim::parse_hex_bytes("FF 12 D8 00 01", o.noise);  // dropped by the framing, not saved
    Sim s(o);
    ASSERT_TRUE(s.up());
    // No -t is given, so the frames are jpeg. The upper-case extension has to select the JPEG
    // format just as .jpg does.
    Result r = grab({"-n", "4", "-r", "medium", "--video", "-o", dir.path() + "/j%d.JPG", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    s.sim.stop();
    auto streams = jpeg_streams(s.sim);
    ASSERT_EQ(streams.size(), 4u);
    bool some_fill = false;
    for (auto& a : s.sim.answers()) {
        auto st = framed_stream(a);
        // An answer with more bytes than its stream and the 5 noise bytes must carry fill: a
        // 1000-byte stream with noise makes 1005, and anything above that is fill. Answers without
        // a framed stream are skipped.
        if (!st.empty() && a.size() > st.size() + o.noise.size())
            some_fill = true;
    }
    EXPECT_TRUE(some_fill) << "no frame had fill bytes: the cut after the end marker went untested";
    for (size_t k = 0; k < 4; ++k) {
        std::string file = read_file(dir.path() + "/j" + std::to_string(k + 1) + ".JPG");
        EXPECT_EQ(file, std::string(streams[k].begin(), streams[k].end())) << "frame " << k + 1;
    }
}

// A JPEG picture of its own size, sent as it is: the PNG has the picture's
// size, the pixels of a reference decode.
TEST(PictureSize, APictureSmallerThanTheFrameIsSavedAtItsOwnSize)
{
    TempDir dir;
    // 227 x 149 is no multiple of 8 either way (28 * 8 + 3 and 18 * 8 + 5), so the edge blocks are
    // partial. A row is 227 * 3 = 681 bytes, which makes i / 681 the row number.
    std::vector<uint8_t> rgb(227 * 149 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = (uint8_t)(i * 7 + i / 681);
    std::vector<uint8_t> jpeg = vorntest::reference_encode(rgb.data(), 227, 149, 3);
    std::string picture = dir.path() + "/picture.jpg";
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the simulator program starts.
        std::ofstream(picture, std::ios::binary).write((const char*)jpeg.data(), (std::streamsize)jpeg.size());
    }
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {"--jpeg-as-is", picture}));
    Result r = grab({"-q", "-r", "large", "-o", dir.path() + "/f%d.png", sim.link});
    ASSERT_EQ(r.status, 0) << r.err;
    Png p = read_png(dir.path() + "/f1.png");
    vorntest::Decoded d = vorntest::reference_decode(jpeg);
    ASSERT_TRUE(p.ok && d.ok);
    EXPECT_EQ(p.width, 227u);
    EXPECT_EQ(p.height, 149u);
    EXPECT_TRUE(p.pixels == d.rgb);

    // At the small resolution the same picture is larger than the frame.
    r = grab({"-q", "-o", dir.path() + "/small-%d.png", sim.link});
    // Without -r the resolution is small. Its 15360 bytes in the message are 80 * 64 * 3, the jpeg
    // frame at three bytes a pixel, and this picture's stream is longer than that.
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "vorn_cam_grab: frame 1: the stream is longer than the 15360 bytes of the receive buffer\n");
}

}  // namespace
