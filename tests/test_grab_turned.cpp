// vorn_cam_grab's turned pictures (--rotate, --flip) against the board
// simulator: raw frames sample for sample, the board's JPEG without loss, or
// encoded again where it cannot be.
#include <gtest/gtest.h>

#include <stdlib.h>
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
#include "turns.h"
#include "vornWire.h"

using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::jpeg_streams;
using vorntest::Png;
using vorntest::Sim;
using vorntest::TurnCase;

// --- Turned pictures (--rotate, --flip) -------------------------------------

using vorntest::TurnCase;

// Both TEST_P bodies below run for each entry of turn_cases(). An entry brings the options to
// pass, a name for the test, and whether the turn swaps width and height.
class Turned : public ::testing::TestWithParam<TurnCase> {};

// A raw frame is turned sample for sample, at its own depth.
TEST_P(Turned, RawFramesHoldTheTurnedPicture)
{
    const TurnCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::vector<std::string> args = {"-q", "-t", "rgb16", "-n", "2", "-o", dir.path() + "/f%d.png"};
    // The turn's own options go in ahead of the port, which stays the last word.
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(s.dev());
    Result r = grab(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    s.sim.stop();
    auto pictures = s.sim.pictures_sent();
    ASSERT_EQ(pictures.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        const vornsim::Picture& pic = pictures[k];
        Png p = read_png(dir.path() + "/f" + std::to_string(k + 1) + ".png");
        ASSERT_TRUE(p.ok);
        // Without -r the frame is small, 80 x 60, so a quarter turn has to give a PNG of 60 x 80
        // while a half turn or a flip keeps 80 x 60.
        EXPECT_EQ(p.width, c.swaps ? pic.height : pic.width);
        EXPECT_EQ(p.height, c.swaps ? pic.width : pic.height);
        // The frame is first widened to PNG samples, three a pixel, and then turned, because the
        // reference turn moves whole pixels of 3 channels.
        EXPECT_TRUE(p.pixels == vorntest::turned(c, png_samples(COLOR_RGB16, pic), pic.width, pic.height, 3))
            << "frame " << k + 1;
    }
}

// The board's JPEG, of a size of whole blocks, is turned without loss: it
// decodes to exactly what jpegtran's lossless turn of the same stream does.
TEST_P(Turned, JpegFramesAreTurnedWithoutLoss)
{
    const TurnCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // The large frame is 320 x 240, which is 20 by 15 blocks of 16 x 16, so no edge block is
    // partial. The run is not quiet, so that a note about encoding again would reach r.err.
    std::vector<std::string> args = {"-t", "jpeg", "-r", "large", "-n", "2", "-o", dir.path() + "/f%d.jpg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(s.dev());
    Result r = grab(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // This phrase is part of both notes that the tests below expect. If their wording changes, it
    // has to change here too, or this check passes whatever the program does.
    EXPECT_EQ(r.err.find("encoding it again"), std::string::npos) << r.err;
    s.sim.stop();
    auto streams = jpeg_streams(s.sim);
    ASSERT_EQ(streams.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        // An empty result means that jpegtran could not make the turn without loss, and there
        // would be nothing to compare with.
        std::vector<uint8_t> want = vorntest::jpegtran_turned(c, streams[k], dir.path());
        ASSERT_FALSE(want.empty()) << "jpegtran cannot turn frame " << k + 1 << " without loss";
        std::string got = read_file(dir.path() + "/f" + std::to_string(k + 1) + ".jpg");
        // Both files are decoded and their pixels compared, not their bytes: two lossless turns
        // may differ in headers or entropy coding and still hold the same picture.
        vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(got.begin(), got.end()));
        vorntest::Decoded e = vorntest::reference_decode(want);
        ASSERT_TRUE(d.ok && e.ok);
        EXPECT_EQ(d.width, c.swaps ? 240 : 320);
        EXPECT_EQ(d.width, e.width);
        EXPECT_EQ(d.height, e.height);
        EXPECT_TRUE(d.rgb == e.rgb) << "frame " << k + 1 << " is not the lossless turn";
    }
}

INSTANTIATE_TEST_SUITE_P(EachTurn, Turned, ::testing::ValuesIn(vorntest::turn_cases()),
                         [](const ::testing::TestParamInfo<TurnCase>& i) { return std::string(i.param.name); });

// A picture whose edge is a partial block cannot be turned without loss:
// it is encoded again, turned, and the run says so once.
TEST(TurnedJpeg, APartialBlockEdgeIsEncodedAgainAndSaidOnce)
{
    TempDir dir;
    // 84 is 5 * 16 + 4 and 60 is 3 * 16 + 12, so the right and the bottom edge both end in a
    // partial block.
    const unsigned w = 84, h = 60;  // 4:2:0 blocks are 16 x 16
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            uint8_t* p = &rgb[((size_t)y * w + x) * 3];
            // Red grows to the right, green downwards, and blue steps at the middle column, so a
            // wrong turn or a mirrored one shows. The largest values are 83 * 3 = 249 and 59 * 4 =
            // 236: nothing wraps, and the smooth ramps lose little in JPEG.
            p[0] = (uint8_t)(x * 3), p[1] = (uint8_t)(y * 4), p[2] = (uint8_t)(x < w / 2 ? 40 : 220);
        }
    std::vector<uint8_t> jpeg = vorntest::reference_encode(rgb.data(), (int)w, (int)h, 3);
    const std::string picture = dir.path() + "/picture.jpg";
    {
        // The inner block closes the file, so that it is fully written before the simulator is
        // given its name.
        std::ofstream f(picture, std::ios::binary);
        f.write((const char*)jpeg.data(), (std::streamsize)jpeg.size());
    }
    SimOptions o = quick();
    o.pictures = {picture};
    o.jpeg_as_is = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    // Entry 0 has to stay the turn by 90 degrees, since the command below spells out --rotate 90
    // and the expected picture is made from this entry.
    const TurnCase& c = vorntest::turn_cases()[0];  // rotate 90
    // This checks the premise: if jpegtran could turn the picture without loss, the program would
    // have no reason to encode it again.
    ASSERT_TRUE(vorntest::jpegtran_turned(c, jpeg, dir.path()).empty()) << "the picture turns without loss";
    Result r = grab({"-r", "medium", "-n", "3", "--rotate", "90", "-o", dir.path() + "/f%d.jpg", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The size in the note is that of the picture as the board sent it, before the turn. Quality
    // 90 is what applies when --quality is not given.
    const std::string note =
        "vorn_cam_grab: the board's JPEG picture of 84x60 is not a whole number of JPEG blocks: "
        "turned by encoding it again at quality 90, with some loss\n";
    size_t at = r.err.find(note);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The second search starts one byte after the first hit, so it finds a repeat anywhere later.
    // Three frames needed encoding again, but one note is allowed.
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said more than once:\n" << r.err;

    vorntest::Decoded src = vorntest::reference_decode(jpeg);
    ASSERT_TRUE(src.ok);
    // The expected picture starts from the decoded JPEG and not from rgb, so the loss of the first
    // encoding does not count against the program.
    std::vector<uint8_t> want = vorntest::turned(c, src.rgb, w, h, 3);
    for (int k = 1; k <= 3; ++k) {
        std::string got = read_file(dir.path() + "/f" + std::to_string(k) + ".jpg");
        vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(got.begin(), got.end()));
        ASSERT_TRUE(d.ok);
        ASSERT_EQ((unsigned)d.width, h);
        ASSERT_EQ((unsigned)d.height, w);
        // The measure is the mean absolute difference a sample. With 84 * 60 * 3 = 15120 samples
        // the limit of 4.0 allows a sum just under 60480, enough for a second lossy encoding. The
        // size checks above come first because the loop indexes d.rgb by the length of want.
        double diff = 0;
        for (size_t i = 0; i < want.size(); ++i)
            diff += abs((int)d.rgb[i] - (int)want[i]);
        EXPECT_LT(diff / want.size(), 4.0) << "frame " << k << " is not the turned picture";
    }
}

// A board JPEG of a chroma sampling TurboJPEG cannot classify, made by
// cjpeg: the picture the driver decoded is turned and encoded again, with
// its own note, at a size of partial blocks and at one of whole blocks.
struct SamplingCase {
    const char* name;
    // One HxV factor a component, separated by commas. Components left out get 1x1, so "1x4" gives
    // blocks of 8 x 32 pixels and "3x1" blocks of 24 x 8.
    const char* sample;  // cjpeg's -sample
    unsigned width, height;
};

// The last row is the control for size: 80 x 64 is 10 by 2 whole blocks of 8 x 32, so its note can
// come from the sampling alone. The names are kept apart from the factors because a test name
// cannot hold commas.
const SamplingCase SAMPLING_CASES[] = {
    {"v1x4", "1x4", 84, 60},
    {"h3x1", "3x1", 84, 60},
    {"mixed", "2x1,1x2,1x1", 84, 60},
    {"v1x4_whole_blocks", "1x4", 80, 64},
};

void PrintTo(const SamplingCase& c, std::ostream* os)
{
    *os << c.name;
}

// The picture of width x height as a PPM file and cjpeg's stream of it.
std::vector<uint8_t> cjpeg_picture(const SamplingCase& c, const std::string& dir, std::vector<uint8_t>& rgb)
{
    rgb.resize((size_t)c.width * c.height * 3);
    for (unsigned y = 0; y < c.height; ++y)
        for (unsigned x = 0; x < c.width; ++x) {
            uint8_t* p = &rgb[((size_t)y * c.width + x) * 3];
            p[0] = (uint8_t)(x * 3), p[1] = (uint8_t)(y * 4), p[2] = (uint8_t)(x < c.width / 2 ? 40 : 220);
        }
    const std::string ppm = dir + "/picture.ppm", jpg = dir + "/picture.jpg";
    {
        std::ofstream f(ppm, std::ios::binary);
        // The binary PPM header ends with a single newline after the maximum value 255; the
        // samples follow at once.
        f << "P6\n" << c.width << " " << c.height << "\n255\n";
        f.write((const char*)rgb.data(), (std::streamsize)rgb.size());
    }
    // EXPECT is used because ASSERT needs a function that returns void. The caller stops the test
    // when the returned stream is empty.
    Result r = vorntest::run({"/usr/bin/cjpeg", "-sample", c.sample, "-outfile", jpg, ppm});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string b = read_file(jpg);
    return std::vector<uint8_t>(b.begin(), b.end());
}

class OddSampling : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(OddSampling, IsTurnedFromTheDecodedPictureAndSaidOnce)
{
    const SamplingCase& c = GetParam();
    TempDir dir;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> jpeg = cjpeg_picture(c, dir.path(), rgb);
    ASSERT_FALSE(jpeg.empty());
    SimOptions o = quick();
    // This is the file cjpeg_picture has just left in the folder, so the two names must agree.
    o.pictures = {dir.path() + "/picture.jpg"};
    o.jpeg_as_is = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    const TurnCase& t = vorntest::turn_cases()[0];  // rotate 90
    // The medium jpeg frame, 160 x 128, has room for these pictures; the small one is 80 wide,
    // less than the 84 of three of the rows.
    Result r = grab({"-r", "medium", "-n", "2", "--rotate", "90", "-o", dir.path() + "/f%d.jpg", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sampling is the reason given even for the 84 x 60 rows, whose edges are partial blocks
    // as well, so it takes precedence over the note about the size.
    const std::string note = "vorn_cam_grab: the board's JPEG picture of " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) +
                             " has a chroma sampling that the JPEG library cannot turn without loss: turned by "
                             "encoding it again at quality 90, with some loss\n";
    size_t at = r.err.find(note);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said more than once:\n" << r.err;

    vorntest::Decoded src = vorntest::reference_decode(jpeg);
    ASSERT_TRUE(src.ok);
    std::vector<uint8_t> want = vorntest::turned(t, src.rgb, c.width, c.height, 3);
    for (int k = 1; k <= 2; ++k) {
        std::string got = read_file(dir.path() + "/f" + std::to_string(k) + ".jpg");
        vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(got.begin(), got.end()));
        ASSERT_TRUE(d.ok) << "frame " << k;
        ASSERT_EQ((unsigned)d.width, c.height);
        ASSERT_EQ((unsigned)d.height, c.width);
        // The same measure and limit as for the partial blocks: a mean difference below 4.0 a
        // sample, against the turned reference decode.
        double diff = 0;
        for (size_t i = 0; i < want.size(); ++i)
            diff += abs((int)d.rgb[i] - (int)want[i]);
        EXPECT_LT(diff / want.size(), 4.0) << "frame " << k << " is not the turned picture";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, OddSampling, ::testing::ValuesIn(SAMPLING_CASES),
                         [](const ::testing::TestParamInfo<SamplingCase>& i) { return std::string(i.param.name); });

}  // namespace
