// What vorn_cam_grab prints on standard error while it runs: the opening
// line, and the progress on a pipe and on a terminal.
#include <gtest/gtest.h>

#include <ctype.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

// --- The opening line ----------------------------------------------------------

struct OpeningCase {
    std::vector<std::string> args;
    std::string line;  // DEV stands for the device
};

const OpeningCase OPENING_CASES[] = {
    {{"-t", "gray2"}, "gray2 80x60 snap on DEV"},
    {{"-t", "gray4"}, "gray4 80x60 snap on DEV"},
    {{"-t", "gray8", "--video"}, "gray8 80x60 video on DEV"},
    {{"-t", "rgb12"}, "rgb12 80x60 snap on DEV"},
    {{"-t", "rgb16", "-r", "medium"}, "rgb16 160x120 snap on DEV"},
    {{}, "jpeg 80x64 snap on DEV"},
};

TEST(OpeningLine, NamesTheTypeByItsWord)
{
    for (const OpeningCase& c : OPENING_CASES) {
        TempDir dir;
        Sim s(quick());
        ASSERT_TRUE(s.up());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir.path() + "/f%d.png", s.dev()});
        Result r = grab(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string line = c.line;
        line.replace(line.find("DEV"), 3, s.dev());
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), line);
    }
}

// --- Progress --------------------------------------------------------------

// Every number, with its decimals, as N: rates vary from run to run.
std::string numbers_as_n(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!isdigit((unsigned char)text[i])) {
            out += text[i++];
            continue;
        }
        while (i < text.size() && isdigit((unsigned char)text[i]))
            ++i;
        if (i + 1 < text.size() && text[i] == '.' && isdigit((unsigned char)text[i + 1]))
            for (++i; i < text.size() && isdigit((unsigned char)text[i]);)
                ++i;
        out += 'N';
    }
    return out;
}

TEST(Progress, OneLinePerFrameOnAPipeAndOneUpdatedLineOnATerminal)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string f1 = dir.path() + "/f1.png", f2 = dir.path() + "/f2.png";
    std::string head = "jpeg 80x64 snap on " + s.dev() + "\nLoading image settings ... done\n";

    // Progress goes to standard error; standard output stays for the frames.
    Result r = grab({"-n", "2", "-o", dir.path() + "/f%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(numbers_as_n(r.err), numbers_as_n(head + "frame 1/2 " + f1 + ": 1.5 fps, 9 B/s, 9% of the line\n" +
                                                "frame 2/2 " + f2 + ": 1.5 fps, 9 B/s, 9% of the line\n"));

    // On a terminal the line discipline turns each \n into \r\n.
    Spawn tty;
    tty.err = Stream::tty;
    Ran t = run_special({kGrab, "-n", "2", "--force", "-o", dir.path() + "/f%d.png", s.dev()}, tty);
    ASSERT_EQ(t.status, 0) << t.err;
    std::string crlf;
    for (char ch : head + "\rframe 1/2  1.5 fps  9 B/s  9% of the line  " + f1 + "\x1b[K" +
                       "\rframe 2/2  1.5 fps  9 B/s  9% of the line  " + f2 + "\x1b[K\n")
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(numbers_as_n(t.err), numbers_as_n(crlf));

    // -q: nothing at all.
    r = grab({"-q", "-n", "2", "--force", "-o", dir.path() + "/f%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err + r.out, "");
}

// A frame the JPEG library decoded around corrupt data is saved as the board
// sent it, and the progress line, from the first such frame on, and the line
// of an interrupted run say how many there were; a clean run's lines stay as
// they were.
TEST(Progress, SaysHowManyFramesTheDecoderWarnedAbout)
{
    std::vector<uint8_t> pixels(80 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7 + (i / 240) * 13 + (i * i) % 31);
    const std::vector<uint8_t> good = vorntest::reference_encode(pixels.data(), 80, 64, 3);
    std::vector<uint8_t> bad = good;
    vornsim::damage_entropy(bad);
    ASSERT_EQ(vorntest::reference_decode(good).warnings, 0);
    ASSERT_GT(vorntest::reference_decode(bad).warnings, 0);
    TempDir dir;
    const std::string good_file = dir.path() + "/good.jpg", bad_file = dir.path() + "/bad.jpg";
    auto save = [](const std::string& path, const std::vector<uint8_t>& bytes) {
        return (bool)std::ofstream(path, std::ios::binary)
            .write((const char*)bytes.data(), (std::streamsize)bytes.size());
    };
    ASSERT_TRUE(save(good_file, good));
    ASSERT_TRUE(save(bad_file, bad));
    const std::string out = dir.path() + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);

    // Good, damaged, good.
    SimOptions o = quick();
    o.jpeg_as_is = true;
    o.pictures = {good_file, bad_file};
    Sim s(o);
    ASSERT_TRUE(s.up());
    std::string f[4];
    for (int k = 1; k <= 3; ++k)
        f[k] = out + "/f" + std::to_string(k) + ".jpg";
    std::string head = "jpeg 80x64 snap on " + s.dev() + "\nLoading image settings ... done\n";
    Result r = grab({"-n", "3", "-o", out + "/f%d.jpg", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(numbers_as_n(r.err),
              numbers_as_n(head + "frame 1/3 " + f[1] + ": 1.5 fps, 9 B/s, 9% of the line\n" + "frame 2/3 " + f[2] +
                           ": 1.5 fps, 9 B/s, 9% of the line, 1 with corrupt data\n" + "frame 3/3 " + f[3] +
                           ": 1.5 fps, 9 B/s, 9% of the line, 1 with corrupt data\n"));
    EXPECT_EQ(read_file(f[2]), std::string(bad.begin(), bad.end()));

    // On a terminal.
    Spawn tty;
    tty.err = Stream::tty;
    Ran t = run_special({kGrab, "-n", "2", "--force", "-o", out + "/f%d.jpg", s.dev()}, tty);
    ASSERT_EQ(t.status, 0) << t.err;
    // The board goes on from picture 4 (damaged), then 5 (good).
    std::string crlf;
    for (char ch : head + "\rframe 1/2  1.5 fps  9 B/s  9% of the line  1 with corrupt data  " + f[1] + "\x1b[K" +
                       "\rframe 2/2  1.5 fps  9 B/s  9% of the line  1 with corrupt data  " + f[2] + "\x1b[K\n")
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(numbers_as_n(t.err), numbers_as_n(crlf));

    // Interrupted: the count, also under -q.
    vorntest::Child c;
    ASSERT_TRUE(c.start({kGrab, "-q", "-n", "0", "-o", out + "/g%03d.jpg", s.dev()}));
    const std::string fourth = out + "/g004.jpg";
    ASSERT_TRUE(wait_until(
        c, [&] { return access(fourth.c_str(), F_OK) == 0; }, 20))
        << c.err();
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(10));
    EXPECT_EQ(c.status(), 128 + SIGINT);
    size_t saved = 0, warned = 0;
    for (const std::string& name : list_dir(out)) {
        if (name[0] != 'g')
            continue;
        ++saved;
        warned += read_file(out + "/" + name) == std::string(bad.begin(), bad.end());
    }
    EXPECT_GE(warned, 2u);
    EXPECT_EQ(c.err(), "vorn_cam_grab: interrupted; " + std::to_string(saved) + " frame(s) saved, " +
                           std::to_string(warned) + " with corrupt data\n");
}

// A raw rgb16 frame is one read of 2.5 s at 38400 bit/s; the terminal's
// status line keeps moving meanwhile.
TEST(Progress, TheStatusLineMovesDuringALongFrame)
{
    TempDir dir;
    SimOptions o = quick();
    o.pace = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    Spawn tty;
    tty.err = Stream::tty;
    Ran t = run_special({kGrab, "-t", "rgb16", "-o", dir.path() + "/f%d.png", s.dev()}, tty);
    ASSERT_EQ(t.status, 0) << t.err;
    std::string moving = numbers_as_n(t.err);
    EXPECT_NE(moving.find("\rframe N/N  N s, about N s left\x1b[K"), std::string::npos) << t.err;
}

}  // namespace
