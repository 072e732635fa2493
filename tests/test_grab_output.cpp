// vorn_cam_grab's output forms: file names and formats, standard output, a
// plain name replaced atomically, and the output folder checked first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "jpegref.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"
#include "vornEncode.h"
#include "vornWire.h"

using vornsim::BoardSim;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::jpeg_streams;
using vorntest::parse_png;
using vorntest::Png;
using vorntest::Sim;

// --- Output forms ----------------------------------------------------------

// Every whole PNG file in bytes, one after the other (frames on standard output).
std::vector<std::string> split_pngs(const std::string& bytes)
{
    // The eight bytes every PNG starts with, and the eight it ends with: the type IEND and its
    // CRC, which is constant because that chunk carries no data.
    static const std::string sig("\x89PNG\r\n\x1a\n", 8), end("IEND\xae\x42\x60\x82", 8);
    std::vector<std::string> out;
    size_t at = 0;
    // When the last picture ends exactly at the end of bytes, at equals the size; compare then
    // sees an empty string, differs from the signature and ends the loop.
    while (bytes.compare(at, sig.size(), sig) == 0) {
        size_t e = bytes.find(end, at);
        // A picture without its end leaves at short of the size, so the return below yields
        // nothing at all.
        if (e == std::string::npos)
            break;
        out.push_back(bytes.substr(at, e + end.size() - at));
        at = e + end.size();
    }
    // Stray bytes before, between or after the pictures make the result empty, so a caller that
    // checks the count fails on them too.
    return at == bytes.size() ? out : std::vector<std::string>();
}

struct OutputCase {
    const char* name;
    // DIR is replaced only where an argument begins with it.
    std::vector<std::string> args;  // DIR stands for the test's folder
    // Checks what the run made, from its folder, its result and the simulator.
    std::function<void(const std::string& dir, const Result& r, const BoardSim& sim)> check;
};

std::string only_file(const std::string& dir)
{
    // A wrong count is recorded without ending the test; the caller goes on with the first name,
    // or with an empty one if the folder is empty.
    auto names = list_dir(dir);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names[0];
}

const OutputCase OUTPUT_CASES[] = {
    {"PlainName",
     {"-o", "DIR/one.png"},
     [](const std::string& dir, const Result&, const BoardSim&) {
         EXPECT_EQ(only_file(dir), "one.png");
         EXPECT_TRUE(read_png(dir + "/one.png").ok);
     }},
    {"NumberedPpm",
     {"-t", "rgb12", "-n", "2", "-o", "DIR/p-%03d.ppm"},
     [](const std::string& dir, const Result&, const BoardSim& sim) {
         // Numbers start at 1, and comparing the whole listing also catches a file left over
         // beside the two frames.
         EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"p-001.ppm", "p-002.ppm"}));
         auto pics = sim.pictures_sent();
         ASSERT_EQ(pics.size(), 2u);
         // Each sample is one byte holding the top four bits of the simulator's 8-bit value, so
         // 0xAB is written as 0x0A, under a maximum of 15. The second picture sent belongs to
         // p-002.
         std::string want = "P6\n80 60\n15\n";
         for (uint8_t v : pics[1].pixels)
             want += (char)(v >> 4);
         EXPECT_TRUE(read_file(dir + "/p-002.ppm") == want);
     }},
    {"Strftime",
     {"--strftime", "-t", "gray4", "-o", "DIR/%Y%m%d-%H%M%S.pgm"},
     [](const std::string& dir, const Result&, const BoardSim&) {
         std::string name = only_file(dir);
         // Taken within the last half minute, by the local clock.
         bool matches = false;
         // The test cannot know the second in which the frame was named, so it formats now, one
         // second ago and so on back to 29 seconds ago with the pattern given to -o, until one
         // equals the name.
         for (time_t t = time(nullptr), k = 0; k < 30 && !matches; ++k) {
             time_t when = t - k;
             struct tm local;
             char want[64];
             localtime_r(&when, &local);
             strftime(want, sizeof want, "%Y%m%d-%H%M%S.pgm", &local);
             matches = name == want;
         }
         EXPECT_TRUE(matches) << name;
         // Eleven bytes cover the header up to the maximum value 15: three for P5 and its newline,
         // five for 80 60, one newline and two digits.
         EXPECT_EQ(read_file(dir + "/" + name).compare(0, 11, "P5\n80 60\n15"), 0);
     }},
    {"RawAsJpegFile",
     {"-t", "rgb16", "--quality", "95", "-o", "DIR/r.jpg"},
     [](const std::string& dir, const Result&, const BoardSim&) {
         std::string f = read_file(dir + "/r.jpg");
         vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(f.begin(), f.end()));
         EXPECT_TRUE(d.ok && d.width == 80 && d.height == 60);
     }},
    {"StandardOutputPng",
     {"-n", "2", "-o", "-"},
     [](const std::string& dir, const Result& r, const BoardSim&) {
         EXPECT_TRUE(list_dir(dir).empty());
         auto pngs = split_pngs(r.out);
         ASSERT_EQ(pngs.size(), 2u);
         for (auto& p : pngs) {
             Png png = parse_png(p);
             // The default type is a JPEG frame of 80x64, while the raw types in this table give
             // 80x60.
             EXPECT_TRUE(png.ok && png.width == 80 && png.height == 64 && png.channels == 3);
         }
     }},
    {"StandardOutputJpegAsSent",
     {"--format", "jpg", "-o", "-"},
     [](const std::string&, const Result& r, const BoardSim& sim) {
         auto streams = jpeg_streams(sim);
         ASSERT_EQ(streams.size(), 1u);
         // The board's own JPEG stream must come through byte for byte, not decoded and encoded
         // again.
         EXPECT_TRUE(r.out == std::string(streams[0].begin(), streams[0].end()));
     }},
    {"StandardOutputRawAsJpeg",
     {"-t", "gray8", "--format", "jpeg", "--quality", "100", "-o", "-"},
     [](const std::string&, const Result& r, const BoardSim& sim) {
         vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(r.out.begin(), r.out.end()));
         ASSERT_TRUE(d.ok && d.width == 80 && d.height == 60 && d.components == 1);
         auto pics = sim.pictures_sent();
         ASSERT_EQ(pics.size(), 1u);
         int worst = 0;
         // The decoder returns three samples per pixel even for a gray picture, so pixel 5 is
         // compared with rgb[15]. JPEG is lossy even at quality 100, hence a limit on the worst
         // difference instead of equality.
         for (size_t i = 0; i < pics[0].pixels.size(); ++i)
             worst = std::max(worst, abs(d.rgb[i * 3] - pics[0].pixels[i]));
         EXPECT_LE(worst, 24);
     }},
    {"StandardOutputPgm",
     {"-t", "gray2", "--format", "pgm", "-o", "-"},
     [](const std::string&, const Result& r, const BoardSim& sim) {
         auto pics = sim.pictures_sent();
         ASSERT_EQ(pics.size(), 1u);
         // Two bits per sample give a maximum of 3: a value of 200 becomes 200 >> 6, which is 3.
         std::string want = "P5\n80 60\n3\n";
         for (uint8_t v : pics[0].pixels)
             want += (char)(v >> 6);
         EXPECT_TRUE(r.out == want);
     }},
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the object's raw
// bytes.
void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputForms : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputForms, DeliverTheFramesAsNamed)
{
    const OutputCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::vector<std::string> args = {"-q"};
    // Taken by value, because the replacement below must not touch the shared table.
    for (std::string a : c.args) {
        if (a.compare(0, 3, "DIR") == 0)
            a.replace(0, 3, dir.path());
        args.push_back(a);
    }
    args.push_back(s.dev());
    Result r = grab(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Stopped before the check reads the simulator's record of what it sent.
    s.sim.stop();
    c.check(dir.path(), r, s.sim);
}

INSTANTIATE_TEST_SUITE_P(Each, OutputForms, ::testing::ValuesIn(OUTPUT_CASES),
                         [](const ::testing::TestParamInfo<OutputCase>& i) { return i.param.name; });

// latest.png replaced by each frame, under a reader that keeps opening it:
// every read sees one whole PNG, the old frame or the new, never a part.
TEST(OutputForms, ForceReplacesAPlainNameAtomically)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string latest = dir.path() + "/latest.png";
    std::vector<unsigned char> first;
    std::vector<uint8_t> black(80 * 64 * 3, 0);
    // A whole PNG has to be in place before the reader starts, since a read that finds none counts
    // as bad.
    ASSERT_TRUE(vorn_encode_png(COLOR_JPEG, black.data(), 80, 80, 64, first));
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the thread opens it.
        std::ofstream(latest, std::ios::binary).write((const char*)first.data(), (std::streamsize)first.size());
    }

    std::atomic<bool> stop(false);
    std::atomic<unsigned long> reads(0), bad(0);
    std::thread reader([&] {
        while (!stop) {
            if (!parse_png(read_file(latest)).ok)
                ++bad;
            ++reads;
        }
    });
    // The name holds no number, so all twenty frames go to the same file.
    Result r = grab({"-q", "-t", "rgb16", "-r", "large", "-n", "20", "--force", "-o", latest, s.dev()});
    stop = true;
    // Joined before the first assertion that can return: destroying a thread that is still
    // joinable would terminate the whole test program. It also makes both counts final.
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bad.load(), 0u) << "of " << reads.load() << " reads";
    // No bad reads would prove little if the reader had hardly run, so it must have read more
    // often than there were frames.
    EXPECT_GT(reads.load(), 20u);
    // Nothing but the final name may remain, so a leftover temporary file fails here.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"latest.png"});
    s.sim.stop();
    auto pics = s.sim.pictures_sent();
    ASSERT_EQ(pics.size(), 20u);
    EXPECT_TRUE(read_png(latest).pixels == png_samples(COLOR_RGB16, pics.back()));
}

// The output folder is checked before the port is opened: the board sees
// no command.
struct FolderCase {
    const char* name;
    // The messages name f1.png for f%d.png: the number of the first frame is already filled in
    // when the folder is checked.
    const char* output;  // inside the test's folder
    const char* why;     // DIR stands for the test's folder
    bool as_nobody;      // root writes anywhere; nobody may not
};

const FolderCase FOLDER_CASES[] = {
    {"Missing", "nodir/f%d.png", "cannot write DIR/nodir/f1.png: the folder DIR/nodir does not exist", false},
    {"MissingForAPlainName", "nodir/latest.jpg",
     "cannot write DIR/nodir/latest.jpg: the folder DIR/nodir does not exist", false},
    {"NotAFolder", "file/f%d.png", "cannot write DIR/file/f1.png: DIR/file is not a folder", false},
    {"NotWritable", "locked/f%d.png",
     "cannot write DIR/locked/f1.png: no permission to write in the folder DIR/locked (Permission denied)", true},
};

void PrintTo(const FolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(OutputFolder, IsCheckedBeforeThePortOpens)
{
    const FolderCase& c = GetParam();
    // Only root can switch to another user; the other cases run under any account.
    if (c.as_nobody && geteuid() != 0)
        GTEST_SKIP() << "needs root to run as nobody";
    TempDir dir;
    // Lets nobody pass through to the folder locked, so that the refusal comes from that folder
    // and not from this one.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    {
        std::ofstream(dir.path() + "/file") << "x";
    }
    // Mode 0755 lets other users enter but not write, which is what the run as nobody must be
    // told.
    ASSERT_EQ(mkdir((dir.path() + "/locked").c_str(), 0755), 0);
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // Any user may open the port, so an empty record at the end is not owed to the device's
    // permissions.
    ASSERT_EQ(chmod(s.dev().c_str(), 0666), 0);
    Spawn how;
    how.as_nobody = c.as_nobody;
    Ran r = run_special({kGrab, "-q", "--force", "-o", dir.path() + "/" + c.output, s.dev()}, how);
    std::string why = c.why;
    // Each message names the folder twice, so the search repeats until no DIR is left; the
    // folder's own path must not contain those letters.
    for (size_t at; (at = why.find("DIR")) != std::string::npos;)
        why.replace(at, 3, dir.path());
    // All four cases end with the same status; the message alone tells them apart.
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + why + "\n");
    s.sim.stop();
    EXPECT_TRUE(s.sim.received().empty());
}

INSTANTIATE_TEST_SUITE_P(Each, OutputFolder, ::testing::ValuesIn(FOLDER_CASES),
                         [](const ::testing::TestParamInfo<FolderCase>& i) { return i.param.name; });

}  // namespace
