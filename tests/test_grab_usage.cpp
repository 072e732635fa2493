// vorn_cam_grab's usage: the options it refuses before anything is opened,
// file names too long for the system, help and version.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"

using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::Png;
using vorntest::Sim;

// --- Usage -----------------------------------------------------------------

struct Misuse {
    // The words after the program's name, as the shell would hand them over.
    std::vector<std::string> args;
    // The bare complaint; the test puts the program's name before it and the hint about --help
    // after it.
    std::string message;
};

// Ranges are tried just outside their ends: quality 0 and 101, time-out 0 and 600001. Values such
// as -90 and -1 show that the word after an option is taken as its value even when it starts with
// a dash. Rows without -t count as jpeg, which is why f%d.pgm alone is refused. In "100%%.png" the
// doubled percent is a literal one, so the name has no field that tells frames apart.
const Misuse MISUSES[] = {
    {{"-n", "2", "-o", "frame.png"},
     "\"frame.png\" is one file for 2 frames; add a frame-number field like %04d, or --force to replace it "
     "with each frame"},
    {{"-n", "0", "-o", "latest.jpg"},
     "\"latest.jpg\" is one file for an endless run; add a frame-number field like %04d, or --force to replace "
     "it with each frame"},
    {{"--strftime", "-n", "3", "-o", "100%%.png"},
     "\"100%%.png\" is one file for 3 frames; add a frame-number field like %04d, or --force to replace it "
     "with each frame"},
    {{"-o", "f%d-%d.png"}, "\"f%d-%d.png\" has more than one frame-number field"},
    {{"-o", "f%s.png"}, "\"f%s.png\" has a field other than one integer field like %04d"},
    {{"-o", "f%n.png"}, "\"f%n.png\" has a field other than one integer field like %04d"},
    {{"-o", "f%ld.png"}, "\"f%ld.png\" has a field other than one integer field like %04d"},
    {{"-o", "f%*d.png"}, "\"f%*d.png\" has a field other than one integer field like %04d"},
    {{"-o", "f%.3d.png"}, "\"f%.3d.png\" has a field other than one integer field like %04d"},
    {{"-o", "f%04d%"}, "\"f%04d%\" has a field other than one integer field like %04d"},
    {{"-o", "f%d.bmp"}, "\"f%d.bmp\" has the extension .bmp; the format follows it: .png, .jpg, .jpeg, .pgm or .ppm"},
    {{"-o", "shots.d/f%d"}, "\"shots.d/f%d\" has no extension; the format follows it: .png, .jpg, .jpeg, .pgm or .ppm"},
    {{"-o", "f%d.png.gz"},
     "\"f%d.png.gz\" has the extension .gz; the format follows it: .png, .jpg, .jpeg, .pgm or .ppm"},
    {{"-t", "rgb16", "-o", "f%d.pgm"}, "PGM holds gray frames; rgb16 frames go to .ppm"},
    {{"-o", "f%d.pgm"}, "PGM holds gray frames; jpeg frames go to .ppm"},
    {{"-t", "gray4", "-o", "f%d.ppm"}, "PPM holds colour frames; gray4 frames go to .pgm"},
    {{"-t", "gray4", "--format", "ppm", "-o", "-"}, "PPM holds colour frames; gray4 frames go to .pgm"},
    {{"--format", "jpg", "-o", "f%d.png"},
     "--format jpg and \"f%d.png\" disagree; the format of a file follows its extension"},
    {{"--format", "gif"}, "unknown format \"gif\" (png, jpg, pgm or ppm)"},
    {{"--strftime", "-o", "shot-%Q.png"}, "\"shot-%Q.png\" has a field that strftime does not know"},
    {{"--strftime", "-o", "shot-%n.png"}, "\"shot-%n.png\" has a field that strftime does not know"},
    {{"--strftime", "-o", "shot-%E.png"}, "\"shot-%E.png\" has a field that strftime does not know"},
    {{"-o", ""}, "the output name is empty"},
    {{"--quality", "0"}, "bad JPEG quality \"0\" (1 to 100)"},
    {{"--quality", "101"}, "bad JPEG quality \"101\" (1 to 100)"},
    {{"--rotate", "45"}, "bad rotation \"45\" (0, 90, 180 or 270 degrees clockwise)"},
    {{"--rotate", "360"}, "bad rotation \"360\" (0, 90, 180 or 270 degrees clockwise)"},
    {{"--rotate", "-90"}, "bad rotation \"-90\" (0, 90, 180 or 270 degrees clockwise)"},
    {{"--flip", "x"}, "unknown flip \"x\" (h: left and right, v: top and bottom)"},
    {{"--flip", "hv"}, "unknown flip \"hv\" (h: left and right, v: top and bottom)"},
    {{"--exec", "true", "-o", "-"}, "--exec runs on a saved file; with -o - there is none"},
    {{"--exec", " \t "}, "--exec needs a command"},
    {{"--exec", "sh -c 'echo it"}, "--exec \"sh -c 'echo it\" has a ' that is not closed"},
    {{"--exec", "sh -c \"echo it"}, "--exec \"sh -c \"echo it\" has a \" that is not closed"},
    {{"--exec", "echo \\"}, "--exec \"echo \\\" ends in a backslash, which has nothing to keep"},
    {{"--continue", "-o", "latest.jpg"}, "--continue goes with a numbered name such as frame-%04d.png"},
    {{"--start-number", "3", "--strftime", "-o", "%H.png"},
     "--start-number goes with a numbered name such as frame-%04d.png"},
    {{"--start-number", "x"}, "bad start number \"x\" (0 to 999999999)"},
    {{"--continue", "-o", "d%d/f.png"}, "--continue looks for the number in the file's name, not in a folder's"},
    {{"--title", ""}, "--title takes 1 to 200 bytes"},
    {{"--baud", "0"}, "bad line rate \"0\" (bit/s, up to 4000000)"},
    {{"--baud", "fast"}, "bad line rate \"fast\" (bit/s, up to 4000000)"},
    {{"--flow", "xonxoff"}, "unknown flow control \"xonxoff\" (rtscts or none)"},
    {{"--interval", "0"}, "bad interval \"0\" (seconds above 0, up to a week)"},
    {{"--interval", "-1"}, "bad interval \"-1\" (seconds above 0, up to a week)"},
    {{"--interval", "1s"}, "bad interval \"1s\" (seconds above 0, up to a week)"},
    {{"--interval", "nan"}, "bad interval \"nan\" (seconds above 0, up to a week)"},
    {{"--reconnect-timeout", "5"}, "--reconnect-timeout goes with --reconnect"},
    {{"--reconnect", "--reconnect-timeout", "0"}, "bad reconnect time-out \"0\" (seconds above 0, up to a week)"},
    {{"--probe"}, "--probe goes with --list-ports"},
    {{"--type", "rgb24"}, "unknown image type \"rgb24\" (gray2, gray4, gray8, rgb12, rgb16 or jpeg)"},
    {{"--resolution", "huge"}, "unknown resolution \"huge\" (small, medium or large)"},
    {{"--count", "ten"}, "bad frame count \"ten\""},
    {{"--output"}, "option --output needs a value"},
    {{"-t", "rgb24"}, "unknown image type \"rgb24\" (gray2, gray4, gray8, rgb12, rgb16 or jpeg)"},
    {{"-r", "huge"}, "unknown resolution \"huge\" (small, medium or large)"},
    {{"-n", "-1"}, "bad frame count \"-1\""},
    {{"-n", "ten"}, "bad frame count \"ten\""},
    {{"--timeout", "0"}, "bad time-out \"0\" (1 to 600000 ms)"},
    {{"--timeout", "600001"}, "bad time-out \"600001\" (1 to 600000 ms)"},
    {{"com1", "com2"}, "more than one port given"},
    {{"--bogus"}, "unknown option --bogus"},
    {{"-o"}, "option -o needs a value"},
};

// The rows have no names and their tests are just numbered, so this text is what tells a reader
// which command line failed.
void PrintTo(const Misuse& c, std::ostream* os)
{
    for (const auto& a : c.args)
        *os << a << ' ';
}

class Usage : public ::testing::TestWithParam<Misuse> {};

// 64 is EX_USAGE of sysexits.h. Just one row names ports at all, and there it is the second port
// that is refused.
TEST_P(Usage, IsRefusedWithStatus64BeforeAnythingIsOpened)
{
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    Result r = grab(args);
    EXPECT_EQ(r.status, 64);
    // The whole of standard error is compared, so a second complaint or a stray progress line
    // fails the row as well.
    EXPECT_EQ(r.err, "vorn_cam_grab: " + GetParam().message + "\nTry 'vorn_cam_grab --help'.\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Options, Usage, ::testing::ValuesIn(MISUSES));

// --- Long names ------------------------------------------------------------

struct LongName {
    const char* name;
    std::string prefix;  // inside the test's folder, before the field
    const char* field;   // the frame-number field; ".png" follows
    const char* count;
    // It also selects the branch of the test: 0 expects the refusal, any other value the number of
    // files in the folder.
    unsigned saved;  // 0: refused before the board is touched
};

// Adds two bytes at a time and stops at exactly 4100, already past the 4095 of a path, while each
// folder name is one byte long. So the length of the path is what gets refused, not that of a
// name. The folders are not created.
std::string deep_path()
{
    std::string p;
    while (p.size() < 4100)
        p += "d/";
    return p;
}

// The sums behind the limit of 255, with 4 bytes for ".png": LongestName is 250 + 1 + 4 = 255 and
// NameTooLong 251 + 1 + 4 = 256. TooLongAtTheLastFrame reaches 250 + 2 + 4 = 256 at frame 10, and
// the endless run 243 + 9 + 4 = 256 at nine digits, though its first frames would fit.
const LongName LONG_NAMES[] = {
    // A width of 99 makes names of 103 bytes, each frame its own.
    {"WideField", "", "%099d", "3", 3},
    // 255 bytes is the longest name; the temporary file's name is cut to fit.
    {"LongestName", std::string(250, 'a'), "%d", "1", 1},
    {"NameTooLong", std::string(251, 'a'), "%d", "1", 0},
    // Refused for the widest number of the run: frame 10 of 12 would not fit,
    // nor frame 999999999 of an endless run.
    {"TooLongAtTheLastFrame", std::string(250, 'a'), "%d", "12", 0},
    {"EndlessRunAtItsWidestNumber", std::string(243, 'a'), "%d", "0", 0},
    {"PathTooLong", deep_path(), "%d", "1", 0},
};

void PrintTo(const LongName& c, std::ostream* os)
{
    *os << c.name;
}

class LongNames : public ::testing::TestWithParam<LongName> {};

TEST_P(LongNames, AreTakenInFullOrRefusedBeforeThePortOpens)
{
    const LongName& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string pattern = dir.path() + "/" + c.prefix + c.field + ".png";
    // With --force, two frames that ended up under one name would replace each other instead of
    // stopping the run; the file count and the pixel comparison below would then show it.
    Result r = grab({"-n", c.count, "--force", "-o", pattern, s.dev()});
    s.sim.stop();
    auto names = list_dir(dir.path());
    if (c.saved == 0) {
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, "vorn_cam_grab: \"" + pattern +
                             "\" makes file names longer than the system takes (255 bytes a name, 4095 a path)\n"
                             "Try 'vorn_cam_grab --help'.\n");
        // An empty record proves that no command reached the board, so the length was checked
        // before the capture began.
        EXPECT_TRUE(s.sim.received().empty());
        EXPECT_TRUE(names.empty());
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // The count takes in everything in the folder, so a temporary file left behind fails here.
    ASSERT_EQ(names.size(), c.saved);
    std::vector<std::vector<uint8_t>> frames;
    for (unsigned k = 1; k <= c.saved; ++k) {
        // Room for the 99 digits of the widest field and the terminating zero. The field itself is
        // the format, so each row has to hold exactly one integer conversion.
        char number[128];
        snprintf(number, sizeof number, c.field, k);
        std::string name = dir.path() + "/" + c.prefix + number + ".png";
        Png p = read_png(name);
        ASSERT_TRUE(p.ok) << name;
        frames.push_back(p.pixels);
    }
    // Neighbours are compared, frame 1 with frame 2 and so on. With a single saved frame the loop
    // does not run.
    for (size_t k = 1; k < frames.size(); ++k)
        EXPECT_NE(frames[k - 1], frames[k]) << "frames " << k << " and " << k + 1 << " went into one file";
}

INSTANTIATE_TEST_SUITE_P(Names, LongNames, ::testing::ValuesIn(LONG_NAMES),
                         [](const ::testing::TestParamInfo<LongName>& i) { return i.param.name; });

// The %% becomes one percent sign, and %-3d pads the number to three places on the right, so frame
// 1 gives "1" and two blanks before the extension. The blanks have to survive into the file name.
TEST(Usage, FieldFlagsAndLiteralPercentMakeTheNames)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    Result r = grab({"-n", "2", "-o", dir.path() + "/100%%-%-3d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"100%-1  .png", "100%-2  .png"}));
}

// Asking for help is no error: the status is 0 and the text goes to standard output, unlike the
// hint after a misuse, which goes to standard error.
TEST(Usage, HelpGoesToStandardOutput)
{
    Result r = grab({"--help"});
    EXPECT_EQ(r.status, 0);
    // 36 is the length of the literal beside it. The two have to change together, or the
    // comparison fails for a correct text.
    EXPECT_EQ(r.out.compare(0, 36, "Usage: vorn_cam_grab [options] [port"), 0) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(Usage, VersionAndLongOptions)
{
    Result r = grab({"--version"});
    EXPECT_EQ(r.status, 0);
    // The version is compared in full, so this line has to follow each new version number.
    EXPECT_EQ(r.out, "vorn_cam_grab 0.1.0\n");

    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // The long forms of -q, -t, -r, -n and -o in one run. The PNGs prove that the values arrived:
    // gray8 at medium has to give 160 x 120 with one channel of 8 bits.
    r = grab({"--quiet", "--type", "gray8", "--resolution", "medium", "--count", "2", "--output",
              dir.path() + "/f%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"/f1.png", "/f2.png"}) {
        Png p = read_png(dir.path() + name);
        EXPECT_TRUE(p.ok && p.width == 160 && p.height == 120 && p.channels == 1 && p.depth == 8) << name;
    }
}

TEST(Usage, FramesAreNotWrittenToATerminal)
{
    Spawn tty;
    tty.out = Stream::tty;
    // /dev/null stands in the port's place, so no simulator is needed. Status 64 with this message
    // shows that the terminal is noticed before the port matters. run_special takes the program's
    // path as its first word, which grab does not.
    Ran r = run_special({kGrab, "-o", "-", "/dev/null"}, tty);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err,
              "vorn_cam_grab: standard output is a terminal; redirect it, or name a file with -o\n"
              "Try 'vorn_cam_grab --help'.\n");
}

}  // namespace
