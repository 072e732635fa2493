// The reader's console dialogue up to the start prompt, byte for byte, from
// the real program. The window is built before the summary, so these runs
// need a display: a private Xvfb.
#include <signal.h>

#include <gtest/gtest.h>

#include "testsupport.h"
#include "transcript.h"

using vorntest::Child;
using vorntest::run;

namespace {

using vorntest::BYE;
using vorntest::summary;
const std::string& P = vorntest::PREFIX;
const std::string BIN = VORN_CAM_SERIAL_BIN;
// The run is meant to stop before the port is opened or to fail at opening it, so a path with no
// device behind it is enough and these tests start no board simulator.
const std::string MISSING = "/dev/vorn-test-no-such-port";

// Compared with the whole of standard output, so the trailing spaces, the double spaces and the
// blank lines at both ends all count. A change to the program's help text needs the same change
// here.
const std::string USAGE =
    "\n"
    "*** Vorn-CAM Image Serial Reader ***\n\n"
    "Usage :  vorn_cam_serial <video|snap> <type> [port]\n\n"
    "  video : Configure vorn for video (continous image stream) \n"
    "  snap  : Configure vorn for snapshot (single image) \n\n"
    "  type  : the type of the image, could be one of the following: \n"
    "            gray2 - Gray scale 2 bit \n"
    "            gray4 - Gray scale 4 bit \n"
    "            gray8 - Gray scale 8 bit \n"
    "            rgb16 - RGB 16 bit (R:5 - G:6 - B:5)\n"
    "            rgb12 - RGB 12 bit (R:4 - G:4 - B:4)\n"
    "            jpeg  - Jpeg compressed image \n\n"
    "  port  : the serial port to connect; default is com1 (windows)\n\n"
    "Examples : vorn_cam_serial video jpeg\n"
    "           vorn_cam_serial snap  rgb12\n"
    "           vorn_cam_serial video gray2 com1\n"
    "           vorn_cam_serial video jpeg com3\n\n"
    "NOTE: Use Ctrl-c to interrupt the execution\n\n"
    "Version : 0.1\n"
    "Authors : board software by the Vorn-CAM board team\n"
    "          PC reader by the Vorn-CAM PC software team\n\n"
    "\n";

const std::string BAD = P + "Error: Bad Params, check out help \n";

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // True when both words are given and at least one is not accepted: BAD then comes before the
    // usage text. With fewer than two words the usage text stands alone.
    bool bad_line;
};

// GoogleTest finds this overload through the argument's type, so it has to stay in the same
// namespace as the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, PrintsTheUsageTextAndEndsWithStatus1)
{
    std::vector<std::string> argv = {BIN};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto r = run(argv, 10);
    EXPECT_EQ(r.status, 1);
    // Equality rather than a search, so extra output fails too: {"movie", "jpeg"} must give BAD +
    // USAGE, {"video"} just USAGE.
    EXPECT_EQ(r.out, (GetParam().bad_line ? BAD : "") + USAGE);
    EXPECT_EQ(r.err, "");
}

// Words must match whole and in lower case: "Video", "JPEG" and "gray" are all refused. Two bad
// words still give a single BAD line. The names are letters only, as GoogleTest needs for the test
// names it builds from them.
INSTANTIATE_TEST_SUITE_P(CommandLine, Usage,
                         ::testing::Values(UsageCase{"NoArguments", {}, false},
                                           UsageCase{"ModeWordAlone", {"video"}, false},
                                           UsageCase{"BadModeWord", {"movie", "jpeg"}, true},
                                           UsageCase{"BadTypeWord", {"video", "png"}, true},
                                           UsageCase{"ModeWordInOtherCase", {"Video", "jpeg"}, true},
                                           UsageCase{"TypeWordInOtherCase", {"snap", "JPEG"}, true},
                                           UsageCase{"BothWordsBad", {"Snap", "gray16"}, true},
                                           UsageCase{"AbbreviatedType", {"snap", "gray"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The type word is both the program's argument and the test's name, so it must be unique and free
// of spaces and punctuation.
struct SummaryCase {
    const char* type;
    unsigned w, h;
    const char* text;
};

void PrintTo(const SummaryCase& c, std::ostream* os)
{
    *os << c.type;
}

class Summary : public ::testing::TestWithParam<SummaryCase> {};

// Ctrl-C at the start prompt: nothing is open yet, the handler still runs.
TEST_P(Summary, ShowsTheGeometryAndEndsAtCtrlCWithTheHandlersLines)
{
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", GetParam().type, MISSING}));
    const std::string expected = summary(GetParam().w, GetParam().h, GetParam().text);
    // The expected text ends with the start prompt, so the signal goes out only once the program
    // has printed it all. Sent earlier, it could cut the summary short and fail the exact
    // comparison below.
    ASSERT_TRUE(c.wait_stdout(expected, 10)) << c.out() << c.err();
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.out(), expected + BYE);
    EXPECT_EQ(c.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, Summary,
    ::testing::Values(SummaryCase{"gray2", 80, 60, "Gray scale"}, SummaryCase{"gray4", 80, 60, "Gray scale"},
                      SummaryCase{"gray8", 80, 60, "Gray scale"}, SummaryCase{"rgb12", 80, 60, "Color RGB"},
                      SummaryCase{"rgb16", 80, 60, "Color RGB"}, SummaryCase{"jpeg", 80, 64, "Color JPEG"}),
    [](const auto& info) { return std::string(info.param.type); });

// With standard input at its end the prompt returns at once; the port word
// is used as given, and a missing port ends the run with code 1.
TEST(StartPrompt, EndOfInputGoesOnWithoutWaiting)
{
    double t0 = vorntest::now_s();
    // The word after the port must change nothing: the output is still the plain summary and the
    // connection error.
    auto r = run({BIN, "snap", "gray8", MISSING, "ignored"}, 20);
    double took = vorntest::now_s() - t0;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              summary(80, 60, "Gray scale") + P + "Connecting to port ... " + P + "Connection Error : ErrorCode=1\n");
    EXPECT_EQ(r.err, "");
    // The 1000 ms pause before connecting, and no wait at the prompt.
    EXPECT_GE(took, 0.95);
    // The clock also covers program start and the building of the window, hence the wide upper
    // bound. It stays below the limit of 20 given to run, so a wait at the prompt would show up
    // here.
    EXPECT_LT(took, 8.0);
}

TEST(StartPrompt, TypedTextReleasesThePromptAtItsFirstCharacter)
{
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "rgb16", MISSING}));
    ASSERT_TRUE(c.wait_stdout("Press Enter to Start ", 10));
    c.write_stdin("xyz");  // no newline: getchar already has a character
    EXPECT_TRUE(c.wait_stdout("Connection Error : ErrorCode=1\n", 10)) << c.out();
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 1);
}

TEST(CtrlC, DuringThePauseBeforeConnectingStillSaysGoodbye)
{
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "jpeg", MISSING}));
    ASSERT_TRUE(c.wait_stdout("Press Enter to Start ", 10));
    c.write_stdin("\n");
    // This text is printed before the pause, so the signal lands inside it. Were it to come after
    // the pause, the missing port would end the run with status 1 and a connection error, and both
    // checks below would fail.
    ASSERT_TRUE(c.wait_stdout("Connecting to port ... ", 5));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.out(), summary(80, 64, "Color JPEG") + P + "Connecting to port ... " + BYE);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Has to come before the tests run, because the programs they start build their window before
    // printing the summary.
    vorntest::use_private_display();
    return RUN_ALL_TESTS();
}
