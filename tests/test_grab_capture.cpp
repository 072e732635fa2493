// vorn_cam_grab's capture options against the board simulator: --keep-going,
// --interval, and the line's rate and flow control.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "jpegref.h"
#include "simrig.h"
#include "testsupport.h"

using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::Sim;

// --- Capture options -------------------------------------------------------

struct KeepGoingCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<void(SimOptions&)> fault;
    std::vector<std::string> args;
    std::string skipped;  // the message of frame K, K and DEV standing in; "" when each is saved
};

// Each text is compared as the start of a line, so it may stop early: the first one ends where
// words that vary with the damage begin. It must contain a K, and no capital K before the one that
// stands for the frame number.
const KeepGoingCase KEEP_GOING_CASES[] = {
    {"DamagedJpeg", [](SimOptions& o) { o.corrupt_jpeg = true; }, {}, "frame K did not decode: "},
    {"JpegWithoutEnd",
     [](SimOptions& o) { o.no_eoi = true; },
     {"--timeout", "100"},
     "time-out while receiving frame K on DEV: the board stopped sending; skipped"},
    {"ShortRawFrame",
     [](SimOptions& o) { o.short_raw = 100; },
     {"-t", "gray8", "--timeout", "100"},
     "short frame K on DEV: 100 of 4800 bytes arrived, then the board stopped sending; skipped"},
    {"DamagedEntropyStillDecodes", [](SimOptions& o) { o.corrupt_entropy = true; }, {}, ""},
    {"BabbleWithoutStartMarker",
     [](SimOptions& o) { o.babble = true; },
     {},
     "no JPEG frame from the board on DEV for frame K: 15360 bytes came without a start marker"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const KeepGoingCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeepGoing : public ::testing::TestWithParam<KeepGoingCase> {};

// One grab run of three frames per case, with the same fault in each frame. Either all three are
// saved with status 0, or none is, with status 16 and exactly one line of stderr per frame.
TEST_P(KeepGoing, ReportsEachBadFrameAndGoesOn)
{
    const KeepGoingCase& c = GetParam();
    TempDir dir;
    SimOptions o = quick();
    // The fault has to be in the options before the simulator is built from them.
    c.fault(o);
    Sim s(o);
    ASSERT_TRUE(s.up());
    std::vector<std::string> args = {"-q", "--keep-going", "-n", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir.path() + "/f%d.png", s.dev()});
    Result r = grab(args);
    // The count below is 16 bytes: 4 of the configuration command, then a capture command of 4 for
    // each of the three frames. A run that gave up after the first bad frame would leave only 8.
    s.sim.stop();
    // All three frames were asked for.
    EXPECT_EQ(s.sim.received().size(), 4u + 3 * 4u);
    if (c.skipped.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f1.png", "f2.png", "f3.png"}));
        return;
    }
    EXPECT_EQ(r.status, 16);
    EXPECT_TRUE(list_dir(dir.path()).empty());
    std::istringstream lines(r.err);
    std::string line;
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE((bool)std::getline(lines, line)) << r.err;
        std::string want = "vorn_cam_grab: " + c.skipped;
        // Only the first K is replaced. Without one, find() gives npos and replace() throws
        // std::out_of_range, whereas DEV is optional and looked for first.
        want.replace(want.find('K'), 1, std::to_string(k));
        if (want.find("DEV") != std::string::npos)
            want.replace(want.find("DEV"), 3, s.dev());
        EXPECT_EQ(line.compare(0, want.size(), want), 0) << line;
        // Checked apart from the prefix, since a hint may stand between the two, as after "without
        // a start marker".
        EXPECT_TRUE(ends_with(line, "; skipped")) << line;
    }
    // A fourth line would mean a message too many, such as a frame reported twice.
    EXPECT_FALSE((bool)std::getline(lines, line)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Each, KeepGoing, ::testing::ValuesIn(KEEP_GOING_CASES),
                         [](const ::testing::TestParamInfo<KeepGoingCase>& i) { return i.param.name; });

// A frame that truly cannot be saved (a picture too low for the caption's
// band) ends the run with status 13, or under --keep-going is skipped.
TEST(KeepGoing, AFrameThatCannotBeEncodedIsSkipped)
{
    // The picture has a folder of its own, so that the output folder can be expected to be empty.
    TempDir dir, out;
    std::vector<uint8_t> rgb(32 * 6 * 3, 0x80);
    std::vector<uint8_t> jpeg = vorntest::reference_encode(rgb.data(), 32, 6, 3);
    const std::string picture = dir.path() + "/low.jpg";
    write_text(picture, std::string(jpeg.begin(), jpeg.end()));
    SimOptions o = quick();
    o.pictures = {picture};
    o.jpeg_as_is = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    // Without --keep-going the run stops at frame 1, so there is one line although two frames were
    // asked for; with it both frames are tried and reported.
    struct {
        bool keep_going;
        int status;
        std::string err;
    } cases[] = {
        {false, 13, "vorn_cam_grab: cannot encode frame 1 as png\n"},
        {true, 16,
         "vorn_cam_grab: cannot encode frame 1 as png; skipped\nvorn_cam_grab: cannot encode frame 2 as png; "
         "skipped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep_going ? "--keep-going" : "without --keep-going");
        // The title is what calls for the caption, and so makes a picture 6 pixels high fail.
        std::vector<std::string> args = {"-q", "-n", "2", "--title", "x", "-o", out.path() + "/f%d.png", s.dev()};
        if (c.keep_going)
            args.insert(args.begin(), "--keep-going");
        Result r = grab(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(list_dir(out.path()).empty()) << "a file of a frame not saved";
    }
}

// One frame a second, measured from frame start: a paced JPEG frame takes
// about half a second, which must not add to the step.
TEST(Interval, StartsAFrameEverySoManySeconds)
{
    TempDir dir;
    SimOptions o = quick();
    o.pace = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    double t0 = vorntest::now_s();
    Result r = grab({"-q", "-n", "3", "--interval", "1", "-o", dir.path() + "/f%d.png", s.dev()});
    double took = vorntest::now_s() - t0;
    ASSERT_EQ(r.status, 0) << r.err;
    // The files' modification times serve as the moments at which the frames were saved.
    std::vector<double> saved;
    for (int k = 1; k <= 3; ++k) {
        struct stat st;
        ASSERT_EQ(stat((dir.path() + "/f" + std::to_string(k) + ".png").c_str(), &st), 0);
        saved.push_back(st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
    }
    for (int k = 1; k < 3; ++k) {
        // Were the half second of transfer added to the interval, the step would be about 1.5 s,
        // over the upper limit of 1.3 s.
        EXPECT_GE(saved[k] - saved[k - 1], 0.75) << "frames " << k << " and " << k + 1;
        EXPECT_LE(saved[k] - saved[k - 1], 1.3) << "frames " << k << " and " << k + 1;
    }
    // Three frames have two intervals between them, hence at least 2 s; the upper limit leaves
    // room for start-up and the last frame.
    EXPECT_GE(took, 2.0);
    EXPECT_LE(took, 5.0);
}

// The percentage of the line from the last progress line of a run.
double line_share(const std::string& err)
{
    std::smatch m;
    std::string last;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("% of the line") != std::string::npos)
            last = line;
    // Gives -1 when no line matched, which fails the callers' lower limits. The match points into
    // the string searched, so that has to be a named variable that outlives it.
    return std::regex_search(last, m, std::regex("([0-9]+)% of the line")) ? std::stod(m[1]) : -1;
}

TEST(LineSettings, BaudAndFlowAreTheOnesAskedFor)
{
    TempDir dir;
    SimOptions o = quick();
    o.pace = true;
    o.baud = 115200;
    Sim s(o);
    ASSERT_TRUE(s.up());
    Result r = grab({"-v", "-t", "gray8", "-n", "3", "--baud", "115200", "--flow", "none", "--force", "-o",
                     dir.path() + "/f%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("line " + s.dev() + ": 115200 bit/s 8N1, no flow control, time-outs 10000 ms\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sending the configuration command AA CC FA 4B\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sending the capture command AA 01 00 00 for frame 3\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("received 4800 bytes for frame 3\n"), std::string::npos) << r.err;
    // The board paces at 115200 bit/s: the line is nearly full at that rate,
    // and three times over what 38400 bit/s could carry.
    double share = line_share(r.err);
    EXPECT_GE(share, 50);
    EXPECT_LE(share, 110);
    // No --baud this time, while the simulator still paces at 115200 bit/s. The share is now
    // reckoned against a third of that rate, so the 50 % lower limit above becomes 150 %.
    r = grab({"-t", "gray8", "-n", "3", "--force", "-o", dir.path() + "/f%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(line_share(r.err), 150) << r.err;
}

}  // namespace
