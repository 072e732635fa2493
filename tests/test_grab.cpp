// vorn_cam_grab against the board simulator on a real pseudo-terminal: the
// files it saves, and the words and exit status of every failure.
#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "jpegref.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"
#include "turns.h"
#include "vornEncode.h"
#include "vornPlatform.h"
#include "vornPorts.h"
#include "vornWire.h"

using vornsim::BoardSim;
using vornsim::EchoFault;
using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

#ifndef VORN_CAM_GRAB_BIN
#error "VORN_CAM_GRAB_BIN is defined once progs/vorn_cam_grab.cpp exists (re-run cmake)"
#endif

namespace {

// The build passes the program's path in as a macro. It becomes the first element of every command
// line below, including those where a shell or env starts the program, so the tests exercise the
// real executable in a process of its own.
const std::string kGrab = VORN_CAM_GRAB_BIN;

// Tests that need a slower, noisier or faulty board copy this set of options and change single
// fields before the simulator is constructed. Changing the copy after that has no effect on a
// simulator already built from it.
SimOptions quick()
{
    return vorntest::quick_sim();
}

using vorntest::Sim;

// Takes the arguments by value because it inserts the program's path in front of them. It returns
// only when the run is over or the time-out is reached, so a test that must act while a capture is
// under way starts a vorntest::Child instead.
Result grab(std::vector<std::string> args, double timeout_s = 30)
{
    args.insert(args.begin(), kGrab);
    return vorntest::run(args, timeout_s);
}

// Reads until end of file rather than by size, which also suits entries under /proc. A file that
// cannot be opened gives an empty string, the same as an empty file; callers that must tell the
// two apart look at the folder listing as well.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns names, not paths, sorted so that a test can compare the whole folder with a literal
// list. A folder that cannot be opened gives an empty list.
std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    // Apart from the two folder links nothing is filtered. Hidden names stay in the list on
    // purpose: a temporary file left behind then makes the exact comparisons fail.
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The size test must come first. With a tail longer than s the unsigned subtraction would wrap
// round, and compare would throw for a position past the end.
bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Waits, bounded, for cond, reading the child's output meanwhile; false
// when the time ran out or the child ended first.
bool wait_until(vorntest::Child& c, const std::function<bool()>& cond, double timeout_s)
{
    double end = vorntest::now_s() + timeout_s;
    while (!cond()) {
        // The short wait for the exit is also the pause between two looks at the condition. When
        // the time is up or the child has ended, cond is evaluated once more, so something that
        // became true together with the exit still counts.
        if (vorntest::now_s() >= end || c.wait_exit(0.02))
            return cond();
    }
    return true;
}

// Searches all the standard error gathered so far on each turn, so a text that arrives split over
// several reads is still found.
bool wait_stderr(vorntest::Child& c, const std::string& text, double timeout_s)
{
    return wait_until(
        c, [&] { return c.err().find(text) != std::string::npos; }, timeout_s);
}

using vorntest::parse_png;
using vorntest::png_samples;
using vorntest::Png;
using vorntest::replicated;
using vorntest::sample_bits_of;

// A missing file reaches the parser as empty bytes, so callers check the ok flag before they trust
// the size or the pixels.
Png read_png(const std::string& path)
{
    return parse_png(read_file(path));
}

using vorntest::framed_stream;
using vorntest::jpeg_streams;

// The kernel's short name for this process, read from /proc with its line feed removed. Tests that
// hold a port themselves expect the program to print this name, with getpid(), as the holder.
std::string my_comm()
{
    std::string c = read_file("/proc/self/comm");
    if (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

// A child whose standard output and error go each to a pipe, a terminal,
// /dev/full, or nowhere (closed), optionally as the user nobody (the test
// must be root for that).
enum class Stream { pipe, tty, full, closed };
// How run_special sets up the child. The defaults are two pipes, the present user and 30 seconds,
// so a test names just the field it is about.
struct Spawn {
    Stream out = Stream::pipe, err = Stream::pipe;
    bool as_nobody = false;
    double timeout_s = 30;
};
// The status stays -1 when the pipes or terminals could not be made. Otherwise it is the exit
// status, or 128 plus the signal that killed the child. For a stream that is full or closed the
// text stays empty, as there is nothing to read from.
struct Ran {
    int status = -1;
    std::string out, err;
};
// Builds the descriptors, forks, and lets the child arrange its own descriptors 0 to 2 before
// exec. The parent then drains both streams together until they close or the time is up, and reaps
// the child last. Reading comes before reaping because a child with a full pipe would block in
// write and never exit.
Ran run_special(const std::vector<std::string>& argv, const Spawn& how)
{
    Ran r;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // ends[0] is the parent's side (the read end or the terminal's master) and ends[1] the
    // child's. For a full or closed stream no pair is needed: the entries stay -1 and the call
    // still succeeds.
    auto make = [](Stream kind, int ends[2]) {
        if (kind == Stream::tty)
            return openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) == 0;
        return kind != Stream::pipe || pipe(ends) == 0;
    };
    if (!make(how.out, out) || !make(how.err, err))
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        // Both devices are opened while the inherited descriptors are still in place. Were 1 or 2
        // closed first, these opens would be given the freed numbers.
        int null = open("/dev/null", O_RDONLY);
        int full = open("/dev/full", O_WRONLY);
        dup2(null, 0);
        int ends[2] = {out[1], err[1]};
        Stream kinds[2] = {how.out, how.err};
        for (int i = 0; i < 2; ++i) {
            if (kinds[i] == Stream::full)
                dup2(full, 1 + i);
            else if (kinds[i] != Stream::closed)
                dup2(ends[i], 1 + i);
        }
        // Descriptors up to 2 are now the child's standard streams and must survive this loop. The
        // same test skips the -1 entries of streams that have no pair.
        for (int fd : {out[0], out[1], err[0], err[1], null, full})
            if (fd > 2)
                close(fd);
        // Closing comes after every open and dup2 of the child, so nothing here can occupy the
        // number again. The program then really starts with descriptor 1 or 2 free, which is the
        // situation ClosedStreams is about.
        for (int i = 0; i < 2; ++i)
            if (kinds[i] == Stream::closed)
                close(1 + i);
        // A signal that is ignored stays ignored across exec. Setting the default action here
        // keeps the run independent of what the test process has done with these two signals.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Exit status 126 tells a failure here from 127, a failed exec. _exit is used so
        // that the forked copy does not run the test process's exit handlers or flush its buffers.
        if (how.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        // execv wants a writable, null-terminated array of pointers. The strings belong to argv,
        // which outlives the call, so pointers into them are enough.
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent has to let go of the child's ends. As long as it held a write end itself, the
    // pipe would never report end of file and the loop below would run to its deadline.
    for (int fd : {out[1], err[1]})
        if (fd >= 0)
            close(fd);
    double end = vorntest::now_s() + how.timeout_s;
    // poll ignores entries with a negative descriptor, so a stream without a pair, or one closed
    // later in the loop, needs no special handling.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_fds = (out[0] >= 0) + (err[0] >= 0);
    // Serves both streams in one loop. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    while (open_fds > 0 && vorntest::now_s() < end) {
        // Waiting at most 100 ms at a time makes the loop look at the deadline even when the child
        // is silent. An interrupted poll also just goes round again.
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up arrives as POLLHUP, and it is
            // the read that returns the remaining bytes or the end.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {  // a terminal's master reads EIO once the child is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    // Polls for the exit so that the deadline covers this phase too. A child that closes its
    // output but lives on is killed when the time is up, and its status then reads 137 (128 + 9).
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (vorntest::now_s() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(10000);
    }
    // The shell's convention. A run that caught a signal and exited with 128 plus its number looks
    // the same here as one that the signal killed; StopSignals, which cares about the difference,
    // asks its Child object.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Holds a port the way the reader does, through the serial layer.
struct Held {
    HANDLE h;
    // A share mode of 0 asks for exclusive use, which is what makes another open of the same port
    // report it busy. The constructor cannot return a failure, so callers must check ok() before
    // they rely on the port being held.
    explicit Held(const std::string& dev)
        : h(CreateFileA(dev.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr))
    {
    }
    // The port is released at the end of the scope. PortStates and ListPorts put the object in a
    // block of its own so that what follows the block sees the port free again.
    ~Held()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// --- Encoders ------------------------------------------------------------

// A frame as the driver delivers it, 24 x 4 pixels inside rows of 27: every
// k-bit value of each sample occurs, in the top k bits of its byte, and the
// three columns past the picture hold a value the encoders must not take.
const unsigned kPicW = 24, kPicH = 4, kFrameW = 27;

// bytes is what an encoder is given; values is what a correct file must hold. The two have
// different widths: a sample's index in values has no padding columns, so rows start every kPicW *
// channels entries there and every kFrameW * channels bytes in the frame.
struct TestFrame {
    std::vector<uint8_t> bytes;    // kFrameW * kPicH * channels
    std::vector<unsigned> values;  // the k-bit value of each sample of the picture, kPicW wide
};

TestFrame test_frame(unsigned type, unsigned channels)
{
    TestFrame f;
    // Filling everything first leaves the columns past the picture at 0xEE. An encoder that walked
    // by the picture's width instead of the frame's would pull these bytes into the second row.
    f.bytes.assign((size_t)kFrameW * kPicH * channels, 0xEE);
    unsigned n = 0;
    for (unsigned y = 0; y < kPicH; ++y)
        for (unsigned i = 0; i < kPicW * channels; ++i, ++n) {
            unsigned k = sample_bits_of(type, i, channels);
            // The step 7 is odd and so shares no factor with a power of two, which makes the
            // sequence pass through all residues before it repeats. For 2 bits it starts 3, 2, 1,
            // 0 and then begins again with 3.
            unsigned v = (n * 7 + 3) % (1u << k);
            f.values.push_back(v);
            // Places the value in the top k bits with the rest zero: the 2-bit value 3 becomes
            // 0xC0, the 5-bit value 31 becomes 0xF8.
            f.bytes[(size_t)y * kFrameW * channels + i] = (uint8_t)(v << (8 - k));
        }
    return f;
}

// One image type and the PNG header fields it must produce. depth is the file's bits per sample,
// which for rgb12 and rgb16 is 8 although the data has fewer; sbit then records the true number.
struct PngCase {
    unsigned type;
    unsigned channels, depth;
    std::vector<unsigned> sbit;  // empty: no sBIT chunk
};

// Gray of 2 and 4 bits keeps its depth in the file. The colour types with fewer than 8 bits are
// stored as 8-bit samples and carry the sBIT chunk.
const PngCase PNG_CASES[] = {
    {COLOR_GRAY2, 1, 2, {}},        {COLOR_GRAY4, 1, 4, {}},        {COLOR_GRAY8, 1, 8, {}},
    {COLOR_RGB12, 3, 8, {4, 4, 4}}, {COLOR_RGB16, 3, 8, {5, 6, 5}}, {COLOR_JPEG, 3, 8, {}},
};

// GoogleTest finds PrintTo by the argument's type and uses it in failure messages; without it the
// parameter would be shown as raw bytes. The other PrintTo functions below serve the same end.
void PrintTo(const PngCase& c, std::ostream* os)
{
    *os << vorn_wire_type(c.type)->word;
}

class PngEncoding : public ::testing::TestWithParam<PngCase> {};

// Encodes a frame whose rows are longer than the picture, parses the file again and compares the
// header fields and every sample with the values the frame was made from.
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
    // The sizes must agree before the loop indexes both. A file that had kept the padding columns
    // would already differ here.
    ASSERT_EQ(p.pixels.size(), f.values.size());
    for (size_t i = 0; i < f.values.size(); ++i) {
        // The modulo turns the index in the picture into one within a row, the form sample_bits_of
        // is given when the frame is built.
        unsigned k = sample_bits_of(c.type, (unsigned)(i % (kPicW * c.channels)), c.channels);
        unsigned v = f.values[i];
        // Gray below 8 bits holds the value itself; 8-bit samples are the
        // value replicated, and the sBIT bits give it back.
        uint8_t want = c.depth < 8 ? (uint8_t)v : replicated(v, k);
        ASSERT_EQ(p.pixels[i], want) << "sample " << i;
        if (p.has_sbit) {
            // The shift drops the bits that replication added: the 6-bit value 45 is stored as
            // 182, and 182 >> 2 is 45 again.
            ASSERT_EQ((unsigned)p.pixels[i] >> (8 - p.sbit[i % 3]), v) << "sample " << i;
        }
    }
}

// The type's wire word becomes part of the test's name, so one type can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(EveryType, PngEncoding, ::testing::ValuesIn(PNG_CASES),
                         [](const ::testing::TestParamInfo<PngCase>& i) {
                             return std::string(vorn_wire_type(i.param.type)->word);
                         });

// One black and one white pixel of each type below 8 bits. The brightest 5-bit value arrives as 31
// << 3 = 248; the full-range conversion must return 255 for it and not the 248.
TEST(PngEncoding, WhiteIsWhiteAndBlackIsBlack)
{
    for (unsigned type : {COLOR_GRAY2, COLOR_GRAY4, COLOR_RGB12, COLOR_RGB16}) {
        unsigned channels = vorn_wire_type(type)->channels;
        std::vector<uint8_t> frame(2 * channels);
        for (unsigned i = 0; i < channels; ++i) {
            unsigned k = sample_bits_of(type, i, channels);
            frame[i] = 0;
            frame[channels + i] = (uint8_t)(((1u << k) - 1) << (8 - k));
        }
        std::vector<unsigned char> out;
        ASSERT_TRUE(vorn_encode_full_range(type, frame.data(), 2, 2, 1, out));
        std::vector<unsigned char> want(channels, 0);
        want.insert(want.end(), channels, 255);
        EXPECT_EQ(out, want) << vorn_wire_type(type)->word;
    }
}

// Encodes a picture 32 wide from rows of 40 pixels and decodes it with the reference decoder. The
// unused columns hold 0xEE, so a wrong row length would show as a large error and not as a small
// one.
TEST(JpegEncoding, DecodesToThePictureAtItsSize)
{
    for (unsigned channels : {1u, 3u}) {
        // A smooth picture, so quality 95 keeps every sample close.
        std::vector<uint8_t> frame((size_t)40 * 16 * channels, 0xEE);
        // The largest sample is 31 * 4 + 15 * 3 + 2 * 20 = 209, so the ramp never wraps round at
        // 256. A wrap would put a sharp edge into the picture, and lossy compression would then
        // miss the tolerance checked below.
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
        // The decoder's output is read as three samples a pixel for gray as well. For one channel,
        // each of the three is therefore compared with the single source sample.
        for (unsigned y = 0; y < 16; ++y)
            for (unsigned x = 0; x < 32; ++x)
                for (unsigned ch = 0; ch < 3; ++ch) {
                    int want = frame[((size_t)y * 40 + x) * channels + (channels == 3 ? ch : 0)];
                    worst = std::max(worst, abs(d.rgb[((size_t)y * 32 + x) * 3 + ch] - want));
                }
        EXPECT_LE(worst, 8) << channels << " channel(s)";
    }
}

// The same frame at quality 10 and at 100. A parameter that was accepted but not passed on would
// give two streams of equal size.
TEST(JpegEncoding, QualityChangesTheSize)
{
    TestFrame f = test_frame(COLOR_JPEG, 3);
    std::vector<unsigned char> low, high;
    ASSERT_TRUE(vorn_encode_jpeg(f.bytes.data(), kFrameW, kPicW, kPicH, 3, 10, low));
    ASSERT_TRUE(vorn_encode_jpeg(f.bytes.data(), kFrameW, kPicW, kPicH, 3, 100, high));
    EXPECT_LT(low.size(), high.size());
}

// head is the exact header text, maxval included. own_depth is false for COLOR_RGB16 alone: its
// channels have 5, 6 and 5 bits, while the format has one maxval for all samples, so they are
// widened to a common 255.
struct PnmCase {
    unsigned type;
    const char* head;
    bool own_depth;  // samples are the k-bit values, else replicated to 8 bits
};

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

// Builds the whole expected file, header and samples, and compares it in one go. Missing or
// surplus bytes at the end therefore fail as well as wrong ones.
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
        want += (char)(c.own_depth ? f.values[i] : replicated(f.values[i], k));
    }
    EXPECT_EQ(std::string(out.begin(), out.end()), want);
}

INSTANTIATE_TEST_SUITE_P(EveryType, PnmEncoding, ::testing::ValuesIn(PNM_CASES),
                         [](const ::testing::TestParamInfo<PnmCase>& i) {
                             return std::string(vorn_wire_type(i.param.type)->word);
                         });

// Gives each encoder one argument that is out of range, with the others valid, and requires both a
// false result and an empty buffer. Callers can then never mistake old bytes for a new frame.
TEST(Encoders, RefuseWhatIsNoFrameAndLeaveNothing)
{
    // Large enough for 8 x 8 pixels of three channels, the biggest picture that the calls below
    // describe with a valid row length.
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
        // The buffer starts with ten bytes in it. An empty buffer afterwards proves that the
        // encoder cleared it on the failing path; with an empty one at the start the check would
        // prove nothing.
        std::vector<unsigned char> out(10, 1);
        EXPECT_FALSE(c.run(out)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

// --- Saved frames ----------------------------------------------------------

struct FrameCase {
    const char* type;
    const char* res;
    unsigned width, height, channels, depth;  // depth: the PNG's bits a sample
};

// All six types at all three resolutions. JPEG frames have their own heights, 64 and 128 instead
// of 60 and 120, at the two smaller sizes; at the large size the raw types and JPEG agree.
const FrameCase FRAME_CASES[] = {
    {"gray2", "small", 80, 60, 1, 2}, {"gray2", "medium", 160, 120, 1, 2}, {"gray2", "large", 320, 240, 1, 2},
    {"gray4", "small", 80, 60, 1, 4}, {"gray4", "medium", 160, 120, 1, 4}, {"gray4", "large", 320, 240, 1, 4},
    {"gray8", "small", 80, 60, 1, 8}, {"gray8", "medium", 160, 120, 1, 8}, {"gray8", "large", 320, 240, 1, 8},
    {"rgb12", "small", 80, 60, 3, 8}, {"rgb12", "medium", 160, 120, 3, 8}, {"rgb12", "large", 320, 240, 3, 8},
    {"rgb16", "small", 80, 60, 3, 8}, {"rgb16", "medium", 160, 120, 3, 8}, {"rgb16", "large", 320, 240, 3, 8},
    {"jpeg", "small", 80, 64, 3, 8},  {"jpeg", "medium", 160, 128, 3, 8},  {"jpeg", "large", 320, 240, 3, 8},
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.type << ' ' << c.res;
}

class SavedFrames : public ::testing::TestWithParam<FrameCase> {};

// Takes two frames with the program, then rebuilds what the two files must hold from the
// simulator's own record of what it sent. The program is thus compared with the board's data and
// not with a second run of its own code.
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
    // The simulator is stopped before its records are read, so nothing is added to them while they
    // are compared.
    s.sim.stop();

    unsigned type = vorn_wire_type_by_word(c.type)->code;
    std::vector<std::vector<uint8_t>> expected;
    // JPEG frames go through the reference decoder, raw ones through png_samples. Both give
    // samples in the order in which the PNG holds them, so one comparison below serves either
    // kind.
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
    // Must be fatal: the loop below indexes expected by frame number.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f-01.png", "f-02.png"}));
    for (int k = 0; k < 2; ++k) {
        Png p = read_png(dir.path() + "/f-0" + std::to_string(k + 1) + ".png");
        ASSERT_TRUE(p.ok) << "frame " << k + 1;
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.channels, c.channels);
        EXPECT_EQ(p.depth, c.depth);
        EXPECT_TRUE(p.pixels == expected[k]) << "frame " << k + 1 << " differs";
    }
    // Consecutive frames of the moving pattern differ, so a stale frame would show.
    EXPECT_NE(expected[0], expected[1]);
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndResolution, SavedFrames, ::testing::ValuesIn(FRAME_CASES),
                         [](const ::testing::TestParamInfo<FrameCase>& i) {
                             return std::string(i.param.type) + "_" + i.param.res;
                         });

// With --format left out the extension decides, here in capitals, and a JPEG frame is to be
// written without being decoded and encoded again. The files must equal the sent streams byte for
// byte.
TEST(SavedJpegFiles, HoldTheStreamAsSentFromStartMarkerThroughEndMarker)
{
    TempDir dir;
    SimOptions o = quick();
    // The noise contains both FF and D8 but never next to each other, so a framing that looked for
    // either byte alone would start the picture too early.
    vornsim::parse_hex_bytes("FF 12 D8 00 01", o.noise);  // dropped by the framing, not saved
    Sim s(o);
    ASSERT_TRUE(s.up());
    Result r = grab({"-n", "4", "-r", "medium", "--video", "-o", dir.path() + "/j%d.JPG", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    s.sim.stop();
    auto streams = jpeg_streams(s.sim);
    ASSERT_EQ(streams.size(), 4u);
    // An answer longer than its stream plus the noise has bytes after the end marker. At least one
    // such frame is demanded, because otherwise the test would pass without ever trying the cut at
    // the end marker.
    bool some_fill = false;
    for (auto& a : s.sim.answers()) {
        auto st = framed_stream(a);
        if (!st.empty() && a.size() > st.size() + o.noise.size())
            some_fill = true;
    }
    EXPECT_TRUE(some_fill) << "no frame had fill bytes: the cut after the end marker went untested";
    for (size_t k = 0; k < 4; ++k) {
        std::string file = read_file(dir.path() + "/j" + std::to_string(k + 1) + ".JPG");
        EXPECT_EQ(file, std::string(streams[k].begin(), streams[k].end())) << "frame " << k + 1;
    }
}

// --- Turned pictures (--rotate, --flip) -------------------------------------

using vorntest::TurnCase;

class Turned : public ::testing::TestWithParam<TurnCase> {};

// A raw frame is turned sample for sample, at its own depth.
TEST_P(Turned, RawFramesHoldTheTurnedPicture)
{
    const TurnCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::vector<std::string> args = {"-q", "-t", "rgb16", "-n", "2", "-o", dir.path() + "/f%d.png"};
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
        EXPECT_EQ(p.width, c.swaps ? pic.height : pic.width);
        EXPECT_EQ(p.height, c.swaps ? pic.width : pic.height);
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
    std::vector<std::string> args = {"-t", "jpeg", "-r", "large", "-n", "2", "-o", dir.path() + "/f%d.jpg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(s.dev());
    Result r = grab(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("encoding it again"), std::string::npos) << r.err;
    s.sim.stop();
    auto streams = jpeg_streams(s.sim);
    ASSERT_EQ(streams.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        std::vector<uint8_t> want = vorntest::jpegtran_turned(c, streams[k], dir.path());
        ASSERT_FALSE(want.empty()) << "jpegtran cannot turn frame " << k + 1 << " without loss";
        std::string got = read_file(dir.path() + "/f" + std::to_string(k + 1) + ".jpg");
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
    const unsigned w = 84, h = 60;  // 4:2:0 blocks are 16 x 16
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            uint8_t* p = &rgb[((size_t)y * w + x) * 3];
            p[0] = (uint8_t)(x * 3), p[1] = (uint8_t)(y * 4), p[2] = (uint8_t)(x < w / 2 ? 40 : 220);
        }
    std::vector<uint8_t> jpeg = vorntest::reference_encode(rgb.data(), (int)w, (int)h, 3);
    const std::string picture = dir.path() + "/picture.jpg";
    {
        std::ofstream f(picture, std::ios::binary);
        f.write((const char*)jpeg.data(), (std::streamsize)jpeg.size());
    }
    SimOptions o = quick();
    o.pictures = {picture};
    o.jpeg_as_is = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    const TurnCase& c = vorntest::turn_cases()[0];  // rotate 90
    ASSERT_TRUE(vorntest::jpegtran_turned(c, jpeg, dir.path()).empty()) << "the picture turns without loss";
    Result r = grab({"-r", "medium", "-n", "3", "--rotate", "90", "-o", dir.path() + "/f%d.jpg", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string note =
        "vorn_cam_grab: the board's JPEG picture of 84x60 is not a whole number of JPEG blocks: "
        "turned by encoding it again at quality 90, with some loss\n";
    size_t at = r.err.find(note);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said more than once:\n" << r.err;

    vorntest::Decoded src = vorntest::reference_decode(jpeg);
    ASSERT_TRUE(src.ok);
    std::vector<uint8_t> want = vorntest::turned(c, src.rgb, w, h, 3);
    for (int k = 1; k <= 3; ++k) {
        std::string got = read_file(dir.path() + "/f" + std::to_string(k) + ".jpg");
        vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(got.begin(), got.end()));
        ASSERT_TRUE(d.ok);
        ASSERT_EQ((unsigned)d.width, h);
        ASSERT_EQ((unsigned)d.height, w);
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
    const char* sample;  // cjpeg's -sample
    unsigned width, height;
};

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
        f << "P6\n" << c.width << " " << c.height << "\n255\n";
        f.write((const char*)rgb.data(), (std::streamsize)rgb.size());
    }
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
    o.pictures = {dir.path() + "/picture.jpg"};
    o.jpeg_as_is = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    const TurnCase& t = vorntest::turn_cases()[0];  // rotate 90
    Result r = grab({"-r", "medium", "-n", "2", "--rotate", "90", "-o", dir.path() + "/f%d.jpg", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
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
        double diff = 0;
        for (size_t i = 0; i < want.size(); ++i)
            diff += abs((int)d.rgb[i] - (int)want[i]);
        EXPECT_LT(diff / want.size(), 4.0) << "frame " << k << " is not the turned picture";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, OddSampling, ::testing::ValuesIn(SAMPLING_CASES),
                         [](const ::testing::TestParamInfo<SamplingCase>& i) { return std::string(i.param.name); });

// --- Time-lapse helpers (--exec, --continue, --title, --timestamp) ---------

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// The command runs once per saved frame, after the file is whole and in
// place: it sees the size the file ends with and a picture that decodes.
// Its words are split at blanks and the name comes last.
TEST(TimeLapse, ExecSeesEachFileWholeWithItsNameLast)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    const std::string script = dir.path() + "/check.sh", log = dir.path() + "/log";
    write_text(script,
               "[ \"$1\" = first ] || exit 7\n"
               "printf '%s %s\\n' \"$2\" \"$(wc -c < \"$2\")\" >> " +
                   log +
                   "\n"
                   "djpeg \"$2\" > /dev/null\n");
    Result r = grab({"-q", "-r", "medium", "-n", "3", "--exec", "sh  " + script + "\tfirst", "-o",
                     dir.path() + "/f%d.jpg", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want;
    for (int k = 1; k <= 3; ++k) {
        std::string name = dir.path() + "/f" + std::to_string(k) + ".jpg";
        want += name + " " + std::to_string(read_file(name).size()) + "\n";
    }
    EXPECT_EQ(read_file(log), want);
}

// The value of --exec is split into words as sh splits them, quotes and
// backslashes and all, but no shell runs it: what a shell would expand
// arrives as it was written. A file's name that starts with '-' arrives as
// ./NAME, so that the command does not take it for an option.
struct ExecWordsCase {
    const char* name;
    std::string command;  // DIR stands for the test's folder
    std::string output;   // -o, relative to the folder the run starts in
    std::string args;     // what the command was given, [each word]; FILE stands for the frame's name
};

const ExecWordsCase EXEC_WORDS_CASES[] = {
    {"Quotes", "sh DIR/args.sh 'one two' \"three \\\"four\\\"\" five\\ six ''", "f%d.png",
     "[one two][three \"four\"][five six][][FILE]"},
    {"ShellCommand", "sh -c \"printf '[%s]' \\\"\\$0\\\" \\\"\\$@\\\" > DIR/log\" first", "f%d.png", "[first][FILE]"},
    {"NothingExpanded", "sh DIR/args.sh $HOME * a|b ~ `true` #c", "f%d.png", "[$HOME][*][a|b][~][`true`][#c][FILE]"},
    {"Backslashes", "sh DIR/args.sh \"a\\b\" 'c\\d' e\\\\f \"g\\\\h\"", "f%d.png", "[a\\b][c\\d][e\\f][g\\h][FILE]"},
    {"NameStartsWithDash", "sh DIR/args.sh", "-v%d.png", "[./FILE]"},
    {"DashInAFolderName", "sh DIR/args.sh", "sub/-v%d.png", "[FILE]"},
};

void PrintTo(const ExecWordsCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecWords : public ::testing::TestWithParam<ExecWordsCase> {};

TEST_P(ExecWords, AreSplitAsAShellWouldWithoutOne)
{
    const ExecWordsCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    const std::string log = dir.path() + "/log";
    write_text(dir.path() + "/args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + log + "\n");
    Sim s(quick());
    ASSERT_TRUE(s.up());
    const std::string command = std::regex_replace(c.command, std::regex("DIR"), dir.path());
    // Run from the test's folder, where a relative name is made.
    Result r = vorntest::run({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(), kGrab, "-q", "-n", "1", "--exec",
                              command, "-o", c.output, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    char name[64];
    snprintf(name, sizeof name, c.output.c_str(), 1);
    EXPECT_TRUE(read_png(dir.path() + "/" + name).ok) << name;
    EXPECT_EQ(read_file(log), std::regex_replace(c.args, std::regex("FILE"), name));
}

INSTANTIATE_TEST_SUITE_P(Each, ExecWords, ::testing::ValuesIn(EXEC_WORDS_CASES),
                         [](const ::testing::TestParamInfo<ExecWordsCase>& i) { return std::string(i.param.name); });

struct ExecFailure {
    const char* name;
    std::string command;  // DIR stands for the test's folder
    std::string line;     // the report; FILE stands for the frame's file
};

const ExecFailure EXEC_FAILURES[] = {
    {"status", "sh DIR/exit3.sh", "--exec \"sh DIR/exit3.sh\" exited with status 3 for FILE"},
    {"signal", "sh DIR/kill9.sh", "--exec \"sh DIR/kill9.sh\" was killed by signal 9 (Killed) for FILE"},
    {"missing", "DIR/no-such-program",
     "--exec could not start DIR/no-such-program (No such file or directory); FILE is saved"},
    {"not_on_path", "no-such-program-of-vorn",
     "--exec could not start no-such-program-of-vorn (not found on PATH); FILE is saved"},
    {"not_executable", "DIR/exit3.sh", "--exec could not start DIR/exit3.sh (Permission denied); FILE is saved"},
};

void PrintTo(const ExecFailure& c, std::ostream* os)
{
    *os << c.name;
}

class ExecFailures : public ::testing::TestWithParam<ExecFailure> {};

// A failing command is reported for each frame, the run saves every frame,
// and the status at the end is its own.
TEST_P(ExecFailures, AreReportedCountedAndEndWithStatus20)
{
    const ExecFailure& c = GetParam();
    TempDir dir;
    write_text(dir.path() + "/exit3.sh", "exit 3\n");
    write_text(dir.path() + "/kill9.sh", "kill -9 $$\n");
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string command = std::regex_replace(c.command, std::regex("DIR"), dir.path());
    Result r = grab({"-q", "-n", "2", "--exec", command, "-o", dir.path() + "/f%d.png", s.dev()});
    EXPECT_EQ(r.status, 20) << r.err;
    std::string want;
    for (int k = 1; k <= 2; ++k) {
        std::string line = std::regex_replace(c.line, std::regex("DIR"), dir.path());
        want += "vorn_cam_grab: " +
                std::regex_replace(line, std::regex("FILE"), dir.path() + "/f" + std::to_string(k) + ".png") + "\n";
    }
    want += "vorn_cam_grab: --exec failed for 2 of 2 frame(s)\n";
    EXPECT_EQ(r.err, want);
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    EXPECT_TRUE(read_png(dir.path() + "/f2.png").ok);
}

INSTANTIATE_TEST_SUITE_P(Each, ExecFailures, ::testing::ValuesIn(EXEC_FAILURES),
                         [](const ::testing::TestParamInfo<ExecFailure>& i) { return std::string(i.param.name); });

// A restarted numbered run stops at its first file without --continue, and
// with it picks up after the highest number there.
TEST(TimeLapse, ARestartedRunContinuesAfterTheHighestFile)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    const std::string pattern = dir.path() + "/f%04d.png";
    Result r = grab({"-q", "-n", "2", "-o", pattern, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;

    r = grab({"-q", "-n", "2", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 12) << r.err;

    r = grab({"-n", "2", "--continue", "-o", pattern, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("continuing after " + dir.path() + "/f0002.png\n"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f0001.png", "f0002.png", "f0003.png", "f0004.png"}));

    // Gaps and other files do not count; the highest number does, past the field's width.
    write_text(dir.path() + "/f12345.png", "");
    write_text(dir.path() + "/f99999.txt", "");
    write_text(dir.path() + "/fx0007.png", "");
    r = grab({"-q", "-n", "1", "--continue", "-o", pattern, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_png(dir.path() + "/f12346.png").ok);

    // --start-number in an empty folder, and as the floor of --continue.
    TempDir other;
    r = grab({"-q", "-n", "2", "--start-number", "7", "--continue", "-o", other.path() + "/g%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(other.path()), (std::vector<std::string>{"g7.png", "g8.png"}));
}

// A numbered run that meets its own earlier files ends with status 12
// before the port opens, and says that --continue goes on after them; a
// plain name keeps its words.
struct ExistingCase {
    const char* name;
    std::vector<std::string> args;  // DIR stands for the test's folder
    std::string message;
};

const ExistingCase EXISTING_CASES[] = {
    {"Numbered",
     {"-n", "2", "-o", "DIR/f%04d.png"},
     "DIR/f0001.png exists; not overwritten (use --force, or --continue to go on after the highest file there, "
     "DIR/f0007.png)"},
    {"NumberedEndless",
     {"-n", "0", "-o", "DIR/f%04d.png"},
     "DIR/f0001.png exists; not overwritten (use --force, or --continue to go on after the highest file there, "
     "DIR/f0007.png)"},
    {"Plain", {"-n", "1", "-o", "DIR/f0001.png"}, "DIR/f0001.png exists; not overwritten (use --force)"},
};

void PrintTo(const ExistingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExistingFile : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingFile, EndsWithStatus12AndSaysHowToGoOn)
{
    const ExistingCase& c = GetParam();
    TempDir dir;
    write_text(dir.path() + "/f0001.png", "");
    write_text(dir.path() + "/f0007.png", "");
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(std::regex_replace(a, std::regex("DIR"), dir.path()));
    args.push_back(s.dev());
    Result r = grab(args);
    EXPECT_EQ(r.status, 12) << r.err;
    EXPECT_EQ(r.err, "vorn_cam_grab: " + std::regex_replace(c.message, std::regex("DIR"), dir.path()) + "\n");
    EXPECT_TRUE(s.sim.received().empty()) << "the board was asked before the files were checked";
}

INSTANTIATE_TEST_SUITE_P(Each, ExistingFile, ::testing::ValuesIn(EXISTING_CASES),
                         [](const ::testing::TestParamInfo<ExistingCase>& i) { return std::string(i.param.name); });

struct CaptionCase {
    const char* type;
    const char* format;  // the extension
    unsigned width, height;
};

const CaptionCase CAPTION_CASES[] = {
    {"gray2", "png", 160, 120},
    {"rgb16", "png", 160, 120},
    {"jpeg", "png", 160, 128},
    {"jpeg", "jpg", 160, 128},
};

void PrintTo(const CaptionCase& c, std::ostream* os)
{
    *os << c.type << ' ' << c.format;
}

class Captions : public ::testing::TestWithParam<CaptionCase> {};

// The caption is a band along the bottom, black with white text, the title
// at its left and the time at its right; above it the picture is the
// frame's. The board's JPEG is then a new encoding of its picture.
TEST_P(Captions, DrawABandWithTheTitleLeftAndTheTimeRight)
{
    const CaptionCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string title = dir.path() + "/t." + c.format, stamp = dir.path() + "/s." + c.format;
    Result r = grab({"-q", "-t", c.type, "-r", "medium", "--title", "Garden", "-o", title, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = grab({"-q", "-t", c.type, "-r", "medium", "--timestamp", "%H:%M:%S", "-o", stamp, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    s.sim.stop();

    auto load = [&](const std::string& path, std::vector<uint8_t>& px, unsigned& channels, unsigned& top) {
        if (std::string(c.format) == "png") {
            Png p = read_png(path);
            ASSERT_TRUE(p.ok);
            ASSERT_EQ(p.width, c.width);
            ASSERT_EQ(p.height, c.height);
            px = p.pixels, channels = p.channels, top = (1u << p.depth) - 1;
        } else {
            std::string b = read_file(path);
            vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(b.begin(), b.end()));
            ASSERT_TRUE(d.ok);
            ASSERT_EQ((unsigned)d.width, c.width);
            px = d.rgb, channels = 3, top = 255;
        }
    };
    // White or black (a JPEG's ringing aside) in the band; which half has text.
    auto band = [&](const std::vector<uint8_t>& px, unsigned channels, unsigned top, bool& left, bool& right) {
        const unsigned rows = 10;  // the tiny font's 8 and a pixel each side; the small font's band is 15
        size_t odd = 0, n = 0;
        left = right = false;
        for (unsigned y = c.height - rows; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x)
                for (unsigned k = 0; k < channels; ++k, ++n) {
                    unsigned v = px[((size_t)y * c.width + x) * channels + k];
                    bool white = v * 4 >= top * 3, black = v * 4 <= top;
                    odd += !white && !black;
                    if (white)
                        (x < c.width / 2 ? left : right) = true;
                }
        EXPECT_LT(odd, n / 50) << "the band is not black and white";
    };
    std::vector<uint8_t> a, b;
    unsigned ch = 0, top = 0;
    load(title, a, ch, top);
    load(stamp, b, ch, top);
    bool left, right;
    band(a, ch, top, left, right);
    EXPECT_TRUE(left && !right) << "the title is not at the left";
    band(b, ch, top, left, right);
    EXPECT_TRUE(!left && right) << "the time is not at the right";
    const unsigned type = vorn_wire_type_by_word(c.type)->code;
    auto streams = jpeg_streams(s.sim);
    auto pictures = s.sim.pictures_sent();
    if (std::string(c.format) == "png") {
        // Above the small font's band of 15 rows, the frame as it came.
        const size_t above = (size_t)(c.height - 15) * c.width * ch;
        for (int k = 0; k < 2; ++k) {
            std::vector<uint8_t> want;
            if (type == COLOR_JPEG) {
                ASSERT_EQ(streams.size(), 2u);
                want = vorntest::reference_decode(streams[k]).rgb;
            } else {
                ASSERT_EQ(pictures.size(), 2u);
                want = png_samples(type, pictures[k]);
            }
            const std::vector<uint8_t>& got = k ? b : a;
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + above, want.begin())) << "frame " << k + 1;
        }
    } else {
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_NE(read_file(title), std::string(streams[0].begin(), streams[0].end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, Captions, ::testing::ValuesIn(CAPTION_CASES),
                         [](const ::testing::TestParamInfo<CaptionCase>& i) {
                             return std::string(i.param.type) + "_" + i.param.format;
                         });

// A simulator that shows middle gray: in what grab saves from it, only a
// caption's text is white.
struct GraySim {
    TempDir dir;
    std::unique_ptr<Sim> s;
    GraySim()
    {
        const std::string picture = dir.path() + "/gray.pgm";
        write_text(picture, "P5\n320 240\n255\n" + std::string((size_t)320 * 240, '\x80'));
        SimOptions o = quick();
        o.pictures = {picture};
        s.reset(new Sim(o));
    }
};

// The pixels of a saved PNG that are white in every sample, and their box.
struct Ink {
    unsigned width = 0, height = 0;
    std::vector<bool> at;  // row by row
    unsigned left = ~0u, top = ~0u, right = 0, bottom = 0;
    Ink(unsigned w, unsigned h) : width(w), height(h), at((size_t)w * h, false) {}
    bool empty() const { return left > right; }
    bool holds(unsigned x, unsigned y) const { return x >= left && x <= right && y >= top && y <= bottom; }
    void add(unsigned x, unsigned y)
    {
        at[(size_t)y * width + x] = true;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
    }
};

Ink ink_of(const Png& p)
{
    Ink k(p.width, p.height);
    const unsigned top = (1u << p.depth) - 1;
    for (unsigned y = 0; y < p.height; ++y)
        for (unsigned x = 0; x < p.width; ++x) {
            bool white = true;
            for (unsigned c = 0; c < p.channels; ++c)
                white = white && p.pixels[((size_t)y * p.width + x) * p.channels + c] == top;
            if (white)
                k.add(x, y);
        }
    return k;
}

bool boxes_meet(const Ink& a, const Ink& b)
{
    return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

// Drawn where it can be read: inside the picture with a black pixel to
// spare at each side, and in its bottom third.
void expect_readable(const Ink& k, const std::string& what)
{
    ASSERT_FALSE(k.empty()) << what << " is not drawn";
    EXPECT_GT(k.left, 0u) << what << " runs into the left edge";
    EXPECT_LT(k.right, k.width - 1) << what << " runs into the right edge";
    EXPECT_GE(k.top * 3, k.height * 2) << what << " is above the picture's bottom third";
}

struct CaptionLayout {
    const char* name;
    std::vector<std::string> args;  // the size, type and turn
    unsigned width, height;         // the saved picture
    std::string title, stamp;       // stamp: a --timestamp without fields, the same every frame
    std::string lost;               // the note on what the caption lost; empty: none
};

const std::string kShed = "Garden shed, north side", kTime = "2027-01-02 23:50:08";

const CaptionLayout CAPTION_LAYOUTS[] = {
    {"80_default",
     {},
     80,
     64,
     kShed,
     kTime,
     "the caption does not fit across the picture of 80x64 (15 characters a line): the title is shortened to "
     "\"Garden shed,...\" and the time is shortened to \"...-02 23:50:08\""},
    {"60_raw_turned",
     {"-t", "gray4", "--rotate", "270"},
     60,
     80,
     "Garden",
     kTime,
     "the caption does not fit across the picture of 60x80 (11 characters a line): the time is shortened to "
     "\"...23:50:08\""},
    {"128_turned", {"-r", "medium", "--rotate", "90"}, 128, 160, kShed, kTime, ""},
    {"160", {"-r", "medium"}, 160, 128, kShed, kTime, ""},
    {"320_one_line", {"-r", "large"}, 320, 240, kShed, kTime, ""},
    {"320_two_lines", {"-r", "large"}, 320, 240, kShed + ", by the old apple tree", kTime, ""},
};

void PrintTo(const CaptionLayout& c, std::ostream* os)
{
    *os << c.name;
}

class CaptionLayouts : public ::testing::TestWithParam<CaptionLayout> {};

// The title and the time never print over each other: each text's drawn
// box is apart from the other's, both inside the picture. A text's ink is
// what the other alone does not draw, beside blanks in place of this one
// (laid out the same: the layout goes by the lengths); the dots of a
// shortened text, which both draw, lie in neither box.
TEST_P(CaptionLayouts, KeepTheTitleAndTheTimeApart)
{
    const CaptionLayout& c = GetParam();
    GraySim g;
    ASSERT_TRUE(g.s->up());
    auto save = [&](const std::string& name, const std::string& title, const std::string& stamp, Ink& ink) {
        std::vector<std::string> args = c.args;
        const std::string path = g.dir.path() + "/" + name + "%d.png";
        for (const std::string& a : {std::string("-q"), std::string("-n"), std::string("2"), std::string("--title"),
                                     title, std::string("--timestamp"), stamp, std::string("-o"), path, g.s->dev()})
            args.push_back(a);
        Result r = grab(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Png p = read_png(g.dir.path() + "/" + name + "2.png");
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        ink = ink_of(p);
        return r.err;
    };
    Ink all(0, 0), title_alone(0, 0), stamp_alone(0, 0);
    std::string said = save("both", c.title, c.stamp, all);
    save("title", c.title, std::string(c.stamp.size(), ' '), title_alone);
    save("time", std::string(c.title.size(), ' '), c.stamp, stamp_alone);
    ASSERT_TRUE(!all.at.empty() && all.at.size() == title_alone.at.size() && all.at.size() == stamp_alone.at.size());
    EXPECT_EQ(said, c.lost.empty() ? "" : "vorn_cam_grab: " + c.lost + "\n");

    Ink title(all.width, all.height), stamp(all.width, all.height);
    std::vector<std::pair<unsigned, unsigned>> dots;
    size_t unlike = 0;  // pixels where the caption is not the two texts' drawings together
    for (unsigned y = 0; y < all.height; ++y)
        for (unsigned x = 0; x < all.width; ++x) {
            const size_t i = (size_t)y * all.width + x;
            unlike += all.at[i] != (title_alone.at[i] || stamp_alone.at[i]);
            if (all.at[i] && !stamp_alone.at[i])
                title.add(x, y);
            else if (all.at[i] && !title_alone.at[i])
                stamp.add(x, y);
            else if (all.at[i])
                dots.emplace_back(x, y);
        }
    EXPECT_EQ(unlike, 0u) << "the layout changes with the texts, not only with their lengths";
    expect_readable(title, "the title");
    expect_readable(stamp, "the time");
    auto box = [](const Ink& k) {
        return "(" + std::to_string(k.left) + "," + std::to_string(k.top) + ")-(" + std::to_string(k.right) + "," +
               std::to_string(k.bottom) + ")";
    };
    EXPECT_FALSE(boxes_meet(title, stamp)) << "the title's box " << box(title) << " meets the time's " << box(stamp);
    size_t in_box = 0;  // pixels both draw inside either box: a shortened text's dots, or the two overlapping
    for (auto& d : dots)
        in_box += title.holds(d.first, d.second) || stamp.holds(d.first, d.second);
    EXPECT_EQ(in_box, 0u) << "pixels that both texts draw lie in the title's box " << box(title) << " or the time's "
                          << box(stamp);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptionLayouts, ::testing::ValuesIn(CAPTION_LAYOUTS),
                         [](const ::testing::TestParamInfo<CaptionLayout>& i) { return std::string(i.param.name); });

std::string repeated(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

struct LongStamp {
    const char* name;
    std::vector<std::string> args;  // the size
    std::string format;
    unsigned width, height, columns;  // the saved picture; characters in its band's line
};

// 24 characters each %c in the C locale, 4 each %Y: both past 255.
const LongStamp LONG_STAMPS[] = {
    {"eleven_c_320", {"-r", "large"}, repeated("%c", 11), 320, 240, 52},
    {"hundred_Y_80", {}, repeated("%Y", 100), 80, 64, 15},
};

void PrintTo(const LongStamp& c, std::ostream* os)
{
    *os << c.name;
}

class LongStamps : public ::testing::TestWithParam<LongStamp> {};

// A --timestamp that makes more than any fixed buffer is still drawn, as its
// last characters (the time's finest fields), and the run says once that
// it was shortened.
TEST_P(LongStamps, AreDrawnShortenedAndSaidOnce)
{
    const LongStamp& c = GetParam();
    GraySim g;
    ASSERT_TRUE(g.s->up());
    std::vector<std::string> args = c.args;
    for (const std::string& a : {std::string("-q"), std::string("-n"), std::string("2"), std::string("--timestamp"),
                                 c.format, std::string("-o"), g.dir.path() + "/f%d.png", g.s->dev()})
        args.push_back(a);
    const time_t from = time(nullptr);
    Result r = grab(args);
    const time_t to = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 1; k <= 2; ++k) {
        Png p = read_png(g.dir.path() + "/f" + std::to_string(k) + ".png");
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        expect_readable(ink_of(p), "the time of frame " + std::to_string(k));
    }
    const std::string note = "vorn_cam_grab: the caption does not fit across the picture of " +
                             std::to_string(c.width) + "x" + std::to_string(c.height) + " (" +
                             std::to_string(c.columns) + " characters a line): the time is shortened to \"...";
    ASSERT_EQ(r.err.compare(0, note.size(), note), 0) << r.err;
    // Then the last characters of a line's width, a quote and the line's end.
    const size_t keep = c.columns - 3;
    ASSERT_EQ(r.err.size(), note.size() + keep + 2) << "not said once, or not a full line:\n" << r.err;
    const std::string shown = r.err.substr(note.size(), keep);
    bool ends_a_stamp = false;
    for (time_t t = from; t <= to && !ends_a_stamp; ++t) {
        struct tm local;
        std::vector<char> made(65536);
        ASSERT_TRUE(localtime_r(&t, &local));
        const size_t n = strftime(made.data(), made.size(), c.format.c_str(), &local);
        ends_a_stamp = n >= keep && std::string(made.data() + n - keep, keep) == shown;
    }
    EXPECT_TRUE(ends_a_stamp) << "\"" << shown << "\" is not the end of the time between the run's start and end";
}

INSTANTIATE_TEST_SUITE_P(Formats, LongStamps, ::testing::ValuesIn(LONG_STAMPS),
                         [](const ::testing::TestParamInfo<LongStamp>& i) { return std::string(i.param.name); });

// --- Diagnostics -----------------------------------------------------------

struct Failure {
    // One fault of the board and everything the user must see of it. fault changes the simulator's
    // options before it starts; args are added to the common ones; message is the text after the
    // program's name, without the line feed.
    const char* name;
    std::function<void(SimOptions&)> fault;
    std::vector<std::string> args;
    int status;
    std::string message;  // DEV stands for the device
};

// Frame sizes in the messages follow from 80 x 60 pixels: 4800 bytes at one byte a pixel for
// gray8, 1200 at four pixels a byte for gray2, 9600 at two bytes a pixel for rgb16. The 2.7 s of
// the slow board are 2 s plus 30720 bytes of ten bits at 460800 bit/s, about 0.67 s. Each message
// must contain DEV, as the test replaces it without looking whether it is there.
const Failure FAILURES[] = {
    {"NoEcho",
     [](SimOptions& o) { o.echo = EchoFault::silent; },
     {"--timeout", "100"},
     6,
     "no echo from the board on DEV (check the cable, the board's power and the port; vorn_cam_grab --list-ports "
     "--probe tells which port answers)"},
    {"SwappedEcho",
     [](SimOptions& o) { o.echo = EchoFault::swapped; },
     {},
     7,
     "wrong echo from the board on DEV (is another program talking to the board?)"},
    {"OneByteEcho",
     [](SimOptions& o) { o.echo = EchoFault::one_byte; },
     {"--timeout", "100"},
     7,
     "wrong echo from the board on DEV (is another program talking to the board?)"},
    {"TimeOutInFrame",
     [](SimOptions& o) { o.no_eoi = true; },
     {"--timeout", "100", "-n", "2"},
     8,
     "time-out while receiving frame 1 on DEV: the board stopped sending"},
    {"ShortGray8Frame",
     [](SimOptions& o) { o.short_raw = 100; },
     {"-t", "gray8", "--timeout", "100"},
     14,
     "short frame 1 on DEV: 100 of 4800 bytes arrived, then the board stopped sending"},
    {"ShortGray2Frame",
     [](SimOptions& o) { o.short_raw = 1199; },
     {"-t", "gray2", "--timeout", "100"},
     14,
     "short frame 1 on DEV: 1199 of 1200 bytes arrived, then the board stopped sending"},
    {"ShortRgb16Frame",
     [](SimOptions& o) { o.short_raw = 5000; },
     {"-t", "rgb16", "--timeout", "100"},
     14,
     "short frame 1 on DEV: 5000 of 9600 bytes arrived, then the board stopped sending"},
    {"HangUpAfterAFrame",
     [](SimOptions& o) { o.hangup_after = 1; },
     {"-t", "gray8", "-n", "3"},
     9,
     "read failed while receiving frame 2 on DEV: the line hung up or reported an error; --reconnect waits for it "
     "to come back"},
    {"HangUpAtTheEcho",
     [](SimOptions& o) { o.hangup_after = 0; },
     {},
     9,
     "read failed while waiting for the board's echo on DEV: the line hung up or reported an error; --reconnect "
     "waits for it to come back"},
    // Bytes without a start marker, with the line's time-outs as they are
    // and short: each byte comes in time, so only the bound ends the frame.
    {"BabbleWithoutStartMarker",
     [](SimOptions& o) { o.babble = true; },
     {},
     19,
     "no JPEG frame from the board on DEV for frame 1: 15360 bytes came without a start marker (is the board set "
     "to another type or line rate?)"},
    {"BabbleWithShortTimeOut",
     [](SimOptions& o) { o.babble = true; },
     {"--timeout", "1000"},
     19,
     "no JPEG frame from the board on DEV for frame 1: 15360 bytes came without a start marker (is the board set "
     "to another type or line rate?)"},
    // A byte every 0.3 s, well within the 2 s each may take; the frame's
    // bound is 2 s plus 30720 bytes at 460800 bit/s.
    {"DripTooSlowForTheFrame",
     [](SimOptions& o) { o.drip_s = 0.3; },
     {"--baud", "460800", "--timeout", "1000"},
     19,
     "frame 1 on DEV did not end within 2.7 s, the most a frame may take at this line rate: the board sends too "
     "slowly"},
};

void PrintTo(const Failure& c, std::ostream* os)
{
    *os << c.name;
}

class Diagnostics : public ::testing::TestWithParam<Failure> {};

// Runs the program quietly against a faulty board and compares the whole of standard error with
// one line. An additional warning or a second message for the same fault fails the test just as a
// wrong text does.
TEST_P(Diagnostics, NameTheCauseWithTheirOwnStatus)
{
    const Failure& f = GetParam();
    TempDir dir;
    SimOptions o = quick();
    f.fault(o);
    Sim s(o);
    ASSERT_TRUE(s.up());
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    args.insert(args.end(), {"-o", dir.path() + "/f%d.png", s.dev()});
    Result r = grab(args);
    std::string message = f.message;
    message.replace(message.find("DEV"), 3, s.dev());
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + message + "\n");
    // Only frames captured before the failure are there, each whole.
    for (auto& name : list_dir(dir.path()))
        EXPECT_TRUE(read_png(dir.path() + "/" + name).ok) << name;
}

INSTANTIATE_TEST_SUITE_P(BoardFaults, Diagnostics, ::testing::ValuesIn(FAILURES),
                         [](const ::testing::TestParamInfo<Failure>& i) { return i.param.name; });

// The line's time-out is the one asked for: a raw frame that stalls after
// 100 bytes ends one interval time-out later (plus the half second of the
// configuration), not at the next value the layer could make of it.
TEST(Diagnostics, TimeOutIsTheOneAskedFor)
{
    // Here the duration is the result. The wait must not be shorter than the 6 s asked for, and
    // the upper bound leaves room for the configuration and the start of the process while
    // excluding a much longer time-out.
    TempDir dir;
    SimOptions o = quick();
    o.short_raw = 100;
    Sim s(o);
    ASSERT_TRUE(s.up());
    double t0 = vorntest::now_s();
    Result r = grab({"-t", "gray8", "--timeout", "6000", "-o", dir.path() + "/f%d.png", s.dev()});
    double took = vorntest::now_s() - t0;
    EXPECT_EQ(r.status, 14) << r.err;
    EXPECT_GE(took, 6.0);
    EXPECT_LE(took, 8.5);
}

// Two parties write to standard error here: first the JPEG library, then the program. The test
// cuts the program's known line off the end and requires that something ending in a line feed
// stands before it, without fixing the library's wording.
TEST(Diagnostics, DamagedJpegFrameEndsWithTheLibrarysMessageAndStatus1)
{
    TempDir dir;
    SimOptions o = quick();
    o.corrupt_jpeg = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    Result r = grab({"-q", "-o", dir.path() + "/f%d.png", s.dev()});
    EXPECT_EQ(r.status, 1);
    const std::string ours = "vorn_cam_grab: damaged JPEG frame 1: the JPEG library's message is above\n";
    // Checked first because the substr calls below subtract the two sizes, which would wrap round
    // for a shorter text.
    ASSERT_GT(r.err.size(), ours.size());
    EXPECT_EQ(r.err.substr(r.err.size() - ours.size()), ours);
    std::string before = r.err.substr(0, r.err.size() - ours.size());
    EXPECT_FALSE(before.empty() || before.back() != '\n') << "no message of the library: " << r.err;
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// A board that sends no frame ends the run once the JPEG read's bound is
// met, not when it stops sending (it never does).
TEST(Diagnostics, ABoardThatSendsNoFrameEndsTheRunWithinTheBound)
{
    // The lower bounds come from the line. Babble: 15360 bytes of ten bits at 115200 bit/s take
    // 1.33 s, with the half second of configuration 1.83 s. Drip: the frame's bound of 2.67 s plus
    // the same half second gives 3.17 s. A run that ended sooner would have given up before its
    // bound.
    struct Case {
        const char* name;
        std::function<void(SimOptions&)> fault;
        unsigned baud;        // of the line, on both sides
        std::vector<std::string> args;
        double min_s, max_s;  // from the start, the half second of the configuration included
    } cases[] = {
        // 15360 bytes at 115200 bit/s: 1.3 s of babble.
        {"babble", [](SimOptions& o) { o.babble = true; }, 115200, {}, 1.8, 6},
        {"drip", [](SimOptions& o) { o.drip_s = 0.3; }, 460800, {"--timeout", "1000"}, 3.1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SimOptions o = quick();
        // With pacing on, bytes arrive at the rate of a real line. Without it the babble would be
        // over at once and the lower bound could not hold.
        o.pace = true;
        o.baud = c.baud;
        c.fault(o);
        Sim s(o);
        ASSERT_TRUE(s.up());
        std::vector<std::string> args = {"-q", "--baud", std::to_string(c.baud)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", dir.path() + "/f%d.png", s.dev()});
        double t0 = vorntest::now_s();
        Result r = grab(args, 60);
        double took = vorntest::now_s() - t0;
        EXPECT_EQ(r.status, 19) << r.err;
        EXPECT_GE(took, c.min_s);
        EXPECT_LE(took, c.max_s);
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
}

// A CMYK picture is whole, just not one these programs show: said so, and
// not taken for a damaged frame.
TEST(Diagnostics, CmykPictureIsNamedNotCalledDamaged)
{
    // The picture lies in the folder that the output goes to, so the final listing expects exactly
    // that one file and shows that neither run saved anything.
    TempDir dir;
    std::string file = dir.path() + "/cmyk.jpg";
    ASSERT_TRUE(vorntest::write_cmyk_jpeg(file, 80, 64));
    SimOptions o = quick();
    // The simulator is told to send the file's bytes unchanged, so the CMYK stream reaches the
    // program as written.
    o.jpeg_as_is = true;
    o.pictures = {file};
    Sim s(o);
    ASSERT_TRUE(s.up());
    const std::string said = "frame 1 is a CMYK picture: the board sent a colour space that these programs do not show";
    Result r = grab({"-q", "-o", dir.path() + "/f%d.png", s.dev()});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + said + "\n");
    // The same fault under --keep-going: the message gains the word skipped, and the status
    // changes from the cause's own 10 to 16, which stands for a run with frames left out.
    r = grab({"-q", "--keep-going", "-o", dir.path() + "/g%d.png", s.dev()});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + said + "; skipped\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"cmyk.jpg"}));
}

// A com name is turned into a device path whose number is one lower, so com4000 means
// /dev/ttyS3999. The message gives both forms, because the user typed one and the system knows the
// other.
TEST(Diagnostics, MissingDeviceByPathAndByComName)
{
    TempDir dir;
    std::string none = dir.path() + "/ttyNONE";
    Result r = grab({"-q", "-o", dir.path() + "/f%d.png", none});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "vorn_cam_grab: " + none + ": no such device (is it plugged in? see vorn_cam_grab --list-ports)\n");

    r = grab({"-q", "-o", dir.path() + "/f%d.png", "com4000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        r.err,
        "vorn_cam_grab: /dev/ttyS3999 (com4000): no such device (is it plugged in? see vorn_cam_grab --list-ports)\n");
}

// A port name that leads to something other than a terminal, as a typo or
// a wrong variable gives: named as such, not by the system call that refused it.
// A board that has not answered after 3 s: grab says so on a line of its
// own after the driver's text, with how long it waits for the echo and
// what follows; once, and not under -q nor for a board that answers sooner.
struct SlowAnswerCase {
    const char* name;
    std::function<void(SimOptions&)> fault;
    std::vector<std::string> args;
    int status;
    std::string hint;  // after "Loading image settings ... \n"; empty: none; DEV stands for the port
};

const SlowAnswerCase SLOW_ANSWER_CASES[] = {
    {"SlowEcho",
     [](SimOptions& o) { o.stall_s = 4; },
     {},
     0,
     "vorn_cam_grab: no answer from the board on DEV yet; waiting up to 30 s for its echo\ndone\n"},
    {"NoEcho",
     [](SimOptions& o) { o.echo = EchoFault::silent; },
     {"--timeout", "2000"},
     6,
     "vorn_cam_grab: no answer from the board on DEV yet; waiting up to 6 s for its echo\nfailed\n"},
    {"NoEchoReconnecting",
     [](SimOptions& o) { o.echo = EchoFault::silent; },
     {"--timeout", "1500", "--reconnect", "--reconnect-timeout", "4"},
     17,
     "vorn_cam_grab: no answer from the board on DEV yet; waiting up to 4.5 s for its echo, then trying again for "
     "up to 4 s in all\nfailed\n"},
    {"Quiet", [](SimOptions& o) { o.stall_s = 4; }, {"-q"}, 0, ""},
    {"AnswerWithin3s", [](SimOptions& o) { o.stall_s = 1; }, {}, 0, ""},
};

void PrintTo(const SlowAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class SlowAnswer : public ::testing::TestWithParam<SlowAnswerCase> {};

TEST_P(SlowAnswer, IsToldAfter3sWithTheWaitLeft)
{
    const SlowAnswerCase& c = GetParam();
    TempDir dir;
    SimOptions o = quick();
    c.fault(o);
    Sim s(o);
    ASSERT_TRUE(s.up());
    std::vector<std::string> args = {"-n", "1", "-o", dir.path() + "/f.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(s.dev());
    Result r = grab(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string hint = std::regex_replace(c.hint, std::regex("DEV"), s.dev());
    const std::string head = "Loading image settings ... " + (hint.empty() ? std::string() : "\n" + hint);
    if (hint.empty()) {
        EXPECT_EQ(r.err.find("no answer from the board"), std::string::npos) << r.err;
    } else {
        size_t at = r.err.find(head);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no answer from the board", at + head.size()), std::string::npos)
            << "told more than once:\n"
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Each, SlowAnswer, ::testing::ValuesIn(SLOW_ANSWER_CASES),
                         [](const ::testing::TestParamInfo<SlowAnswerCase>& i) { return std::string(i.param.name); });

// A port name that leads to something other than a terminal, as a typo or
// a wrong variable gives: named as such, not by the system call that refused it.
struct NotAPort {
    const char* name;
    // Receives the test's folder and returns the path to put on the command line, after creating
    // there whatever the case needs.
    std::function<std::string(const std::string& dir)> make;  // the path to name
};

const NotAPort NOT_PORTS[] = {
    {"DevNull", [](const std::string&) { return std::string("/dev/null"); }},
    {"Folder", [](const std::string& dir) { return dir; }},
    {"RegularFile",
     [](const std::string& dir) {
         std::ofstream(dir + "/plain") << "x";
         return dir + "/plain";
     }},
};

void PrintTo(const NotAPort& c, std::ostream* os)
{
    *os << c.name;
}

class NotASerialPort : public ::testing::TestWithParam<NotAPort> {};

// Two folders are used: dir holds the thing that is no port, out receives the pictures. The check
// for an empty output folder then holds even where the case had to create a file.
TEST_P(NotASerialPort, IsSaidInThoseWordsWithStatus5)
{
    TempDir dir, out;
    const std::string path = GetParam().make(dir.path());
    Result r = grab({"-q", "-o", out.path() + "/f%d.png", path});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + path +
                         ": not a serial port (see vorn_cam_grab --list-ports for the ports there are)\n");
    EXPECT_TRUE(list_dir(out.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Devices, NotASerialPort, ::testing::ValuesIn(NOT_PORTS),
                         [](const ::testing::TestParamInfo<NotAPort>& i) { return i.param.name; });

// The test process holds the port itself, so the expected message can be built from its own name
// and process id.
TEST(Diagnostics, BusyPortNamesTheProgramHoldingIt)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    Held held(s.dev());
    ASSERT_TRUE(held.ok()) << strerror(errno);
    Result r = grab({"-q", "-o", dir.path() + "/f%d.png", s.dev()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + s.dev() + ": busy, held by another program: " + my_comm() + " (pid " +
                         std::to_string(getpid()) + ")\n");
}

TEST(Diagnostics, BusyPortHeldByASecondGrab)
{
    TempDir dir;
    SimOptions o = quick();
    o.pace = true;  // the first run keeps the port while frames trickle in
    Sim s(o);
    ASSERT_TRUE(s.up());
    vorntest::Child first;
    ASSERT_TRUE(first.start({kGrab, "-n", "0", "-o", dir.path() + "/a%d.png", s.dev()}));
    // The first progress line proves that the first run has the port open. Starting the second run
    // earlier would leave open which of the two gets it.
    ASSERT_TRUE(wait_stderr(first, "frame 1 ", 20)) << first.err();
    Result r = grab({"-q", "-o", dir.path() + "/b%d.png", s.dev()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + s.dev() + ": busy, held by another program: vorn_cam_grab (pid " +
                         std::to_string(first.pid()) + ")\n");
    // The first run has no end of its own (-n 0), so the test must stop it. The expected status is
    // the same 128 plus the signal that other interrupted runs give.
    first.signal(SIGTERM);
    EXPECT_TRUE(first.wait_exit(10));
    EXPECT_EQ(first.status(), 128 + SIGTERM);
}

TEST(Diagnostics, PermissionDeniedNamesTheGroupThatGrantsAccess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to open the device as another user";
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // Sets the scene for a refusal by group membership: the owner becomes root, the group stays as
    // it is, and mode 0660 leaves nothing for others. The run has dropped its supplementary
    // groups, so neither owner nor group applies to it.
    ASSERT_EQ(chown(s.dev().c_str(), 0, (gid_t)-1), 0);
    ASSERT_EQ(chmod(s.dev().c_str(), 0660), 0);
    struct stat st;
    ASSERT_EQ(stat(s.dev().c_str(), &st), 0);
    struct group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    std::string group = g->gr_name;
    // The output goes to /tmp because the program checks its output folder before it opens the
    // port. The user nobody must pass that first check, or the run would end with another message.
    Spawn nobody;
    nobody.as_nobody = true;
    Ran r = run_special({kGrab, "-q", "-o", "/tmp/never-%d.png", s.dev()}, nobody);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + s.dev() + ": permission denied; add yourself to the group " + group +
                         " (sudo usermod -aG " + group + " $USER, then log in again)\n");
}

// --- Standard streams ------------------------------------------------------

struct ClosedCase {
    // to_stdout decides how the run ends. With frames on standard output it takes two and
    // succeeds; into files it runs without a count until it meets the existing third file and ends
    // with status 12.
    const char* name;
    Stream out, err;
    bool to_stdout;  // -o - -n 2, else -n 0 into files until the third exists
};

const ClosedCase CLOSED_CASES[] = {
    {"Output", Stream::closed, Stream::pipe, true},
    {"Error", Stream::pipe, Stream::closed, false},
    {"Both", Stream::closed, Stream::closed, false},
};

void PrintTo(const ClosedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClosedStreams : public ::testing::TestWithParam<ClosedCase> {};

// A closed descriptor 1 or 2 would be the next open's: the port would then
// receive the frames (-o -), the progress or the diagnostics. Each run
// writes its stream while the port is open: two frames to standard output,
// or progress for two frames and then the refusal to replace the third file.
TEST_P(ClosedStreams, AreNotTakenByThePortOrAFile)
{
    const ClosedCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // This file ends the otherwise endless run, since no --force is given. Its content is compared
    // at the end to show that it was not replaced.
    std::string third = dir.path() + "/f3.png";
    {
        std::ofstream(third) << "keep me";
    }
    Spawn how;
    how.out = c.out;
    how.err = c.err;
    Ran r = c.to_stdout ? run_special({kGrab, "-n", "2", "-o", "-", s.dev()}, how)
                        : run_special({kGrab, "-n", "0", "-o", dir.path() + "/f%d.png", s.dev()}, how);
    EXPECT_EQ(r.status, c.to_stdout ? 0 : 12) << r.err;
    // The message can be read only where standard error is a pipe; in the other cases the status
    // and the board's record have to do.
    if (how.err == Stream::pipe && !c.to_stdout) {
        EXPECT_TRUE(ends_with(r.err, "vorn_cam_grab: " + third + " exists; not overwritten (use --force)\n")) << r.err;
    }
    s.sim.stop();
    // jpeg 80x64 snapshots: the configuration command, then one capture command a frame.
    const std::vector<uint8_t> capture = {0xAA, 0x01, 0x00, 0x00};
    // Four bytes of configuration, then four for each capture. The run into files asks for three
    // frames, because the third is received before the refusal to replace its file. The comparison
    // is exact, so any picture data, progress or message that had gone to the port would appear as
    // surplus bytes.
    std::vector<uint8_t> protocol = {0xAA, 0xCC, 0x7A, 0x4F};
    for (int k = 0; k < (c.to_stdout ? 2 : 3); ++k)
        protocol.insert(protocol.end(), capture.begin(), capture.end());
    EXPECT_EQ(s.sim.received(), protocol);
    if (c.to_stdout)
        return;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f1.png", "f2.png", "f3.png"}));
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    EXPECT_TRUE(read_png(dir.path() + "/f2.png").ok);
    EXPECT_EQ(read_file(third), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStreams, ::testing::ValuesIn(CLOSED_CASES),
                         [](const ::testing::TestParamInfo<ClosedCase>& i) { return i.param.name; });

// Standard output on a full device: every write to it fails.
struct FullCase {
    const char* name;
    // Without capture the program just prints its text, and the simulator started by the test is
    // not named on the command line.
    bool capture;  // a run against the simulator, else the words alone
    std::vector<std::string> args;
};

const FullCase FULL_CASES[] = {
    {"Help", false, {"--help"}},
    {"Version", false, {"--version"}},
    {"ListPorts", false, {"--list-ports"}},
    {"Frames", true, {"-q", "-n", "2", "-o", "-"}},
};

void PrintTo(const FullCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullOutput : public ::testing::TestWithParam<FullCase> {};

// /dev/full accepts the open and refuses the writes with ENOSPC, whose text ends the message.
// Output is usually buffered, so the failure may come to light only at a flush; the run must
// report it all the same and not end with status 0.
TEST_P(FullOutput, IsReportedAndFailsTheRun)
{
    const FullCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::vector<std::string> argv = {kGrab};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.capture)
        argv.push_back(s.dev());
    Spawn how;
    how.out = Stream::full;
    Ran r = run_special(argv, how);
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.err, "vorn_cam_grab: cannot write to standard output: No space left on device\n");
    // Frames that cannot be delivered end the run at the first.
    if (c.capture) {
        s.sim.stop();
        // Four bytes of configuration and four of a single capture command. Two frames were asked
        // for, so a second command would make it twelve.
        EXPECT_EQ(s.sim.received().size(), 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(Full, FullOutput, ::testing::ValuesIn(FULL_CASES),
                         [](const ::testing::TestParamInfo<FullCase>& i) { return i.param.name; });

// --- Port names and states ------------------------------------------------

struct DeviceCase {
    // size is the capacity passed to the function, not the size of the real buffer, so the limits
    // can be tried without writing past it.
    const char* name;
    size_t size;
    bool ok;
    const char* path;
};

// A name is converted only if it is com or COM with a number of at most six digits and no leading
// zero; anything else is kept as a path. The device is numbered from zero, hence com12 gives
// ttyS11. "/dev/ttyS0" has ten characters and needs eleven bytes: size 11 succeeds, size 10 fails
// and leaves an empty string. A null name fails too.
const DeviceCase DEVICE_CASES[] = {
    {"com1", 64, true, "/dev/ttyS0"},
    {"COM12", 64, true, "/dev/ttyS11"},
    {"com999999", 64, true, "/dev/ttyS999998"},
    {"com1000000", 64, true, "com1000000"},  // seven digits: a path
    {"com0", 64, true, "com0"},
    {"com01", 64, true, "com01"},
    {"Com1", 64, true, "Com1"},
    {"com", 64, true, "com"},
    {"com1x", 64, true, "com1x"},
    {"/dev/ttyUSB0", 64, true, "/dev/ttyUSB0"},
    {"com1", 11, true, "/dev/ttyS0"},  // just fits with its null
    {"com1", 10, false, ""},
    {"/dev/ttyUSB0", 12, false, ""},
    {nullptr, 64, false, ""},
};

TEST(PortNames, MapComNAndKeepEveryOtherName)
{
    for (const DeviceCase& c : DEVICE_CASES) {
        char path[64];
        // The buffer is filled with x beforehand, so an empty string after a failure means that
        // the function wrote the terminator itself.
        memset(path, 'x', sizeof path);
        bool ok = vorn_port_device(c.name, path, c.size);
        EXPECT_EQ(ok, c.ok) << (c.name ? c.name : "null") << " in " << c.size;
        EXPECT_STREQ(path, c.path) << (c.name ? c.name : "null") << " in " << c.size;
    }
}

// Checks the four states in turn against one simulator: free, absent, a plain file and held. The
// block around Held matters, since the last open would fail if that object still had the port.
TEST(PortStates, TellWhatOpeningFinds)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string plain = dir.path() + "/plain";
    {
        std::ofstream(plain) << "x";
    }

    EXPECT_EQ(vorn_port_check(s.dev().c_str()).state, VORN_PORT_OPENS);
    EXPECT_EQ(vorn_port_check((dir.path() + "/none").c_str()).state, VORN_PORT_MISSING);
    EXPECT_EQ(vorn_port_check(plain.c_str()).state, VORN_PORT_NOT_TTY);
    {
        Held held(s.dev());
        ASSERT_TRUE(held.ok());
        VornPortReport r = vorn_port_check(s.dev().c_str());
        EXPECT_EQ(r.state, VORN_PORT_BUSY);
        // This process holds it, and a process never names itself.
        EXPECT_TRUE(r.holders.empty());
    }
    // Checking kept no lock: the port opens for exclusive use afterwards.
    Held again(s.dev());
    EXPECT_TRUE(again.ok());
}

// --- Listing ports ---------------------------------------------------------

std::string line_of(const std::string& out, const std::string& start)
{
    // Compares one character more than start, the space, so that a name which is merely the
    // beginning of a longer one does not match. The empty result for no match makes the callers'
    // ends_with checks fail.
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, start.size() + 1, start + " ") == 0)
            return line;
    return "";
}

TEST(ListPorts, ShowsALinkItsTargetAndWhetherItOpensNow)
{
    TempDir dir;
    SimOptions o = quick();
    o.link = dir.path() + "/camera";
    Sim s(o);
    ASSERT_TRUE(s.up());
    char target[PATH_MAX];  // what realpath writes up to
    ASSERT_NE(realpath(o.link.c_str(), target), nullptr);
    std::string missing = dir.path() + "/gone";

    Result r = grab({"--list-ports", o.link, missing});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string link_line = line_of(r.out, o.link + " -> " + target);
    EXPECT_TRUE(ends_with(link_line, " can be opened")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, missing), " missing")) << r.out;

    // Listing took no lock that outlived it.
    {
        Held held(o.link);
        ASSERT_TRUE(held.ok()) << strerror(errno);
        r = grab({"--list-ports", o.link});
        link_line = line_of(r.out, o.link + " -> " + target);
        EXPECT_TRUE(ends_with(link_line, " busy, held by another program: " + my_comm() + " (pid " +
                                             std::to_string(getpid()) + ")"))
            << r.out;
    }
}

// --- Interruption ----------------------------------------------------------

// A paced JPEG frame takes about half a second on the line; each delay lands
// the signal at another point of a frame.
class Interrupted : public ::testing::TestWithParam<double> {};

// Lets an endless run save at least one file, sends SIGINT after the parameter's delay, and then
// looks at what is left. The count in the message must equal the number of files, and the files
// must be numbered from 1 without a gap and each be a whole picture.
TEST_P(Interrupted, LeavesOnlyWholeFiles)
{
    TempDir dir;
    SimOptions o = quick();
    o.pace = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    vorntest::Child c;
    ASSERT_TRUE(c.start({kGrab, "-q", "-n", "0", "-o", dir.path() + "/f%03d.png", s.dev()}));
    std::string first = dir.path() + "/f001.png";
    // Waiting for the first file and not for a fixed time makes the delay below start from a known
    // point, shortly after the end of a frame.
    ASSERT_TRUE(wait_until(
        c, [&] { return access(first.c_str(), F_OK) == 0; }, 20))
        << c.err();
    usleep((useconds_t)(GetParam() * 1e6));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(10));
    EXPECT_EQ(c.status(), 128 + SIGINT);
    auto names = list_dir(dir.path());
    EXPECT_EQ(c.err(), "vorn_cam_grab: interrupted; " + std::to_string(names.size()) + " frame(s) saved\n");
    for (size_t k = 0; k < names.size(); ++k) {
        char expected[32];
        snprintf(expected, sizeof expected, "f%03zu.png", k + 1);
        EXPECT_EQ(names[k], expected);
        Png p = read_png(dir.path() + "/" + names[k]);
        EXPECT_TRUE(p.ok && p.width == 80 && p.height == 64) << names[k];
    }
}

// Four delays in seconds, spread over the half second or so that one paced frame takes.
INSTANTIATE_TEST_SUITE_P(AtDifferentMoments, Interrupted, ::testing::Values(0.0, 0.15, 0.3, 0.45));

// Every signal that ends a run, landing while the board stalls before its
// answer: the hidden file of the frame in progress already exists, and the
// file it would replace (--force) must come through untouched.
struct StopSignal {
    const char* name;
    int signo;
};

const StopSignal STOP_SIGNALS[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"PIPE", SIGPIPE},
    {"ALRM", SIGALRM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
};

void PrintTo(const StopSignal& c, std::ostream* os)
{
    *os << "SIG" << c.name;
}

class StopSignals : public ::testing::TestWithParam<StopSignal> {};

// The hidden temporary files in dir.
std::vector<std::string> temp_files(const std::string& dir)
{
    // Looks for the pattern of a leading dot and the ending .tmp, without fixing the random part
    // between them. An empty result is the normal state between frames.
    std::vector<std::string> out;
    for (auto& name : list_dir(dir))
        if (name[0] == '.' && ends_with(name, ".tmp"))
            out.push_back(name);
    return out;
}

// Starts a forced run against a stalling board, waits until its temporary file has a name, and
// sends the signal before any picture data has come. Afterwards the temporary file must be gone
// and the earlier f1.png unchanged.
TEST_P(StopSignals, RemoveTheTemporaryFileAndEndWith128PlusTheSignal)
{
    const StopSignal& c = GetParam();
    TempDir dir;
    SimOptions o = quick();
    // The pause has to outlast the search for the temporary file below, so that the signal arrives
    // before the answer.
    o.stall_s = 2;
    Sim s(o);
    ASSERT_TRUE(s.up());
    std::string file = dir.path() + "/f1.png";
    {
        std::ofstream(file) << "the previous frame";
    }

    // The child starts with the default action, whatever this process has.
    struct sigaction dfl, was;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // The child inherits the disposition in force when it is started, so it is set just before and
    // put back just after. Restoring comes before the assertion, which could otherwise leave the
    // test process with a changed signal action.
    sigaction(c.signo, &dfl, &was);
    vorntest::Child child;
    bool started = child.start({kGrab, "-q", "--force", "-o", dir.path() + "/f%d.png", s.dev()});
    sigaction(c.signo, &was, nullptr);
    ASSERT_TRUE(started);

    // The name's tail is drawn at random.
    std::regex tmp("\\.f1\\.png\\." + std::to_string(child.pid()) + "\\.[0-9a-v]{12}\\.tmp");
    double end = vorntest::now_s() + 20;
    while (temp_files(dir.path()).empty() && vorntest::now_s() < end && !child.wait_exit(0.01)) {
    }
    auto temps = temp_files(dir.path());
    ASSERT_EQ(temps.size(), 1u) << child.err();
    ASSERT_TRUE(std::regex_match(temps[0], tmp)) << temps[0];
    // Guards the premise of the test. Had the frame been sent already, the run could finish
    // normally and the checks below would be about something else.
    ASSERT_EQ(s.sim.frames_sent(), 0u) << "the signal would land after the frame";
    child.signal(c.signo);
    ASSERT_TRUE(child.wait_exit(10));
    // The program must end by its own exit with 128 plus the signal, not be killed by the signal.
    // Only in the first case did it have the chance to remove its file and print the message.
    EXPECT_FALSE(child.signalled());
    EXPECT_EQ(child.status(), 128 + c.signo);
    EXPECT_EQ(child.err(), "vorn_cam_grab: interrupted; 0 frame(s) saved\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f1.png"});
    EXPECT_EQ(read_file(file), "the previous frame");
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignals, ::testing::ValuesIn(STOP_SIGNALS),
                         [](const ::testing::TestParamInfo<StopSignal>& i) { return i.param.name; });

// A stop request while grab waits for its --exec command ends the command
// too: it gets the same signal, and SIGKILL when it ignores that one.
struct ExecStopCase {
    const char* name;
    int signo;
    std::string script;  // PID stands for the file the script writes its process number to
};

const ExecStopCase EXEC_STOP_CASES[] = {
    {"TERM", SIGTERM, "echo $$ > PID.new && mv PID.new PID\nexec sleep 60\n"},
    {"INT", SIGINT, "echo $$ > PID.new && mv PID.new PID\nexec sleep 60\n"},
    {"HUP", SIGHUP, "echo $$ > PID.new && mv PID.new PID\nexec sleep 60\n"},
    {"TermIgnored", SIGTERM, "trap '' TERM\necho $$ > PID.new && mv PID.new PID\nwhile :; do sleep 0.2; done\n"},
};

void PrintTo(const ExecStopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecStop : public ::testing::TestWithParam<ExecStopCase> {};

// Whether process pid is gone (or a zombie no one reaps).
bool process_gone(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

TEST_P(ExecStop, EndsTheCommandItWaitsFor)
{
    const ExecStopCase& c = GetParam();
    TempDir dir;
    const std::string pid_file = dir.path() + "/pid";
    write_text(dir.path() + "/hold.sh", std::regex_replace(c.script, std::regex("PID"), pid_file));
    Sim s(quick());
    ASSERT_TRUE(s.up());
    struct sigaction dfl, was;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(c.signo, &dfl, &was);
    vorntest::Child child;
    bool started = child.start(
        {kGrab, "-q", "-n", "2", "--exec", "sh " + dir.path() + "/hold.sh", "-o", dir.path() + "/f%d.png", s.dev()});
    sigaction(c.signo, &was, nullptr);
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_until(
        child, [&] { return !read_file(pid_file).empty(); }, 20))
        << child.err();
    const pid_t command = (pid_t)atol(read_file(pid_file).c_str());
    ASSERT_GT(command, 0);
    child.signal(c.signo);
    ASSERT_TRUE(child.wait_exit(20));
    EXPECT_EQ(child.status(), 128 + c.signo) << child.err();
    EXPECT_EQ(child.err(), "vorn_cam_grab: interrupted; 1 frame(s) saved\n");
    double end = vorntest::now_s() + 5;
    while (!process_gone(command) && vorntest::now_s() < end)
        usleep(20000);
    EXPECT_TRUE(process_gone(command)) << "the --exec command is still running";
    kill(command, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Each, ExecStop, ::testing::ValuesIn(EXEC_STOP_CASES),
                         [](const ::testing::TestParamInfo<ExecStopCase>& i) { return std::string(i.param.name); });

// The real fault behind SIGXFSZ: a file-size limit below one frame's PNG.
TEST(StopSignals, AFileSizeLimitEndsTheRunWithoutAPartialFile)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // The shell sets the limit and then becomes the program by exec, so the limit holds for the
    // program itself. The first argument after the script is the shell's $0, the remaining ones
    // are "$@". A large rgb16 picture has 230400 samples and is far over a limit of one block.
    Result r = vorntest::run({"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", kGrab, "-q", "-t", "rgb16", "-r",
                              "large", "-o", dir.path() + "/f%d.png", s.dev()});
    EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
    EXPECT_EQ(r.err, "vorn_cam_grab: interrupted; 0 frame(s) saved\n");
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// nohup's promise holds: a signal ignored at the start stays ignored.
TEST(StopSignals, IgnoredAtTheStartStayIgnored)
{
    TempDir dir;
    SimOptions o = quick();
    o.stall_s = 1;
    Sim s(o);
    ASSERT_TRUE(s.up());
    struct sigaction ign, was;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    // An ignored signal is inherited through exec, which is how nohup works. The test process
    // ignores SIGHUP just long enough to start the child.
    sigaction(SIGHUP, &ign, &was);
    vorntest::Child child;
    bool started = child.start({kGrab, "-o", dir.path() + "/f%d.png", s.dev()});
    sigaction(SIGHUP, &was, nullptr);
    ASSERT_TRUE(started);
    // The frame's file has no name yet: the capture command marks the frame in progress.
    ASSERT_TRUE(wait_until(
        child, [&] { return s.sim.received().size() >= 8; }, 20))
        << child.err();
    ASSERT_EQ(s.sim.frames_sent(), 0u) << "the signal would land after the frame";
    child.signal(SIGHUP);
    ASSERT_TRUE(child.wait_exit(20));
    EXPECT_EQ(child.status(), 0) << child.err();
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
}

// --- Existing files --------------------------------------------------------

TEST(ExistingFiles, AreKeptUnlessForced)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string pattern = dir.path() + "/f%d.png";
    std::string second = dir.path() + "/f2.png";
    {
        std::ofstream(second) << "keep me";
    }

    // Found before the board is touched when the run's names are known.
    Result r = grab({"-q", "-n", "2", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + second +
                         " exists; not overwritten (use --force, or --continue to go on after the highest file "
                         "there, " +
                         second + ")\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f2.png"}));

    // An endless run meets it at the rename, which refuses to replace it.
    r = grab({"-q", "-n", "0", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + second + " exists; not overwritten (use --force)\n");
    EXPECT_EQ(read_file(second), "keep me");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f1.png", "f2.png"}));

    r = grab({"-n", "2", "--force", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_png(second).ok);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f1.png", "f2.png"}));
}

// --- The temporary file ----------------------------------------------------

// Whatever waits at the name the temporary file once had (".NAME.PID.tmp",
// foreseeable from the pid) neither stops the run nor is touched. The shell
// plants it under its own pid and then becomes grab, keeping that pid.
struct PlantCase {
    // plant is the shell command that creates the obstacle; the script has put the foreseeable
    // path in $P. The force variants also have an earlier d.jpg in place, so the path that
    // replaces an existing file is tried as well.
    const char* name;
    const char* plant;  // a shell command on $P
    bool force;
};

const PlantCase PLANT_CASES[] = {
    {"Symlink", "ln -s victim \"$P\"", false},
    {"File", "echo planted > \"$P\"", false},
    {"Folder", "mkdir \"$P\"", false},
    {"Fifo", "mkfifo \"$P\"", false},
    {"SymlinkForced", "ln -s victim \"$P\"", true},
    {"FileForced", "echo planted > \"$P\"", true},
    {"FolderForced", "mkdir \"$P\"", true},
    {"FifoForced", "mkfifo \"$P\"", true},
};

void PrintTo(const PlantCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedTemporary : public ::testing::TestWithParam<PlantCase> {};

// After the run three things must hold: d.jpg has the board's stream, the planted object is still
// there and of its kind, and the victim that the symbolic link points to is unchanged.
TEST_P(PlantedTemporary, NeitherStopsTheRunNorIsTouched)
{
    const PlantCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string out = dir.path() + "/d.jpg";
    {
        std::ofstream(dir.path() + "/victim") << "victim";
    }
    if (c.force) {
        std::ofstream(out) << "the previous frame";
    }
    // $$ is the shell's process id, which exec passes on to the program, so the planted name
    // carries the id that the program will have. $1 is the folder and is removed by shift before
    // the remaining words become the program's arguments. The path is also written to a file so
    // that the test can find it afterwards.
    std::string script = "P=\"$1/.d.jpg.$$.tmp\"; " + std::string(c.plant) + " && echo \"$P\" > \"$1/planted\" && " +
                         "shift && exec \"$0\" \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, kGrab, dir.path(), "-q", "-o", out};
    if (c.force)
        argv.push_back("--force");
    argv.push_back(s.dev());
    Result r = vorntest::run(argv, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    s.sim.stop();
    auto streams = jpeg_streams(s.sim);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(read_file(out), std::string(streams[0].begin(), streams[0].end()));

    std::string planted = read_file(dir.path() + "/planted");
    ASSERT_FALSE(planted.empty());
    // Removes the line feed that echo added to the path.
    planted.pop_back();
    std::string planted_name = planted.substr(planted.rfind('/') + 1);
    // The planted name begins with a dot and therefore sorts before the others. A temporary file
    // left by the run would be an additional entry.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{planted_name, "d.jpg", "planted", "victim"}));
    EXPECT_EQ(read_file(dir.path() + "/victim"), "victim");
    struct stat st;
    // lstat and not stat, so that a symbolic link is seen as a link and not as the victim it leads
    // to.
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode));
    if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(read_file(planted), "planted\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Each, PlantedTemporary, ::testing::ValuesIn(PLANT_CASES),
                         [](const ::testing::TestParamInfo<PlantCase>& i) { return i.param.name; });

// Another process that may write the folder keeps renaming every hidden
// temporary file away and putting its own file under that name. grab
// publishes the board's bytes or fails naming the temporary file that was
// replaced; the other's file is never published as a frame. The board
// pauses before each answer, so a temporary file that has a name has it long
// enough to be found.
struct SwapCase {
    const char* name;
    // Only an argument that begins with OUT is changed, and the folder's path takes the place of
    // those three letters.
    std::vector<std::string> args;   // OUT stands for the test's folder
    std::vector<std::string> files;  // the frames' files, in order
    size_t frames;
};

const SwapCase SWAP_CASES[] = {
    {"LatestFrameForced", {"-n", "6", "--force", "-o", "OUT/f.jpg"}, {"f.jpg"}, 6},
    {"Numbered", {"-n", "4", "-o", "OUT/f%d.jpg"}, {"f1.jpg", "f2.jpg", "f3.jpg", "f4.jpg"}, 4},
};

void PrintTo(const SwapCase& c, std::ostream* os)
{
    *os << c.name;
}

class SwappedTemporary : public ::testing::TestWithParam<SwapCase> {};

// The outcome depends on who is faster, so the test allows two. Either the run succeeds and no
// published file holds the other's bytes, or it fails with status 13 and names a temporary file
// that really was replaced.
TEST_P(SwappedTemporary, NeverGetsTheOthersFilePublished)
{
    const SwapCase& c = GetParam();
    TempDir dir;
    SimOptions o = quick();
    // Without a pause before each answer a temporary file might exist too briefly for the other
    // thread's folder scan to see it.
    o.stall_s = 0.2;
    Sim s(o);
    ASSERT_TRUE(s.up());
    const std::string theirs = dir.path() + "/theirs";
    const std::string their_bytes = "not the board's picture";
    {
        std::ofstream(theirs) << their_bytes;
    }

    // The other process: runs until told to stop, and keeps the names it replaced.
    std::atomic<bool> stop(false);
    std::vector<std::string> replaced;
    std::thread other([&] {
        unsigned long k = 0;
        while (!stop) {
            for (auto& name : list_dir(dir.path())) {
                if (name[0] != '.' || !ends_with(name, ".tmp"))
                    continue;
                std::string full = dir.path() + "/" + name;
                // First moves the program's file away, then puts a hard link to the thread's own
                // file in its place. If the program has renamed or removed the file in the
                // meantime, the rename fails and the turn has no effect. A name is recorded only
                // when both steps worked. The stolen copies have no leading dot, so they are not
                // picked up again.
                if (rename(full.c_str(), (dir.path() + "/stolen-" + std::to_string(++k)).c_str()) == 0 &&
                    link(theirs.c_str(), full.c_str()) == 0)
                    replaced.push_back(full);
            }
        }
    });

    std::vector<std::string> args = c.args;
    for (auto& a : args)
        if (a.compare(0, 3, "OUT") == 0)
            a.replace(0, 3, dir.path());
    args.insert(args.begin(), "-q");
    args.push_back(s.dev());
    Result r = grab(args);
    stop = true;
    // The list of replaced names has no lock. Joining the thread first is what makes reading it
    // below valid.
    other.join();
    s.sim.stop();

    for (auto& f : c.files) {
        std::string bytes = read_file(dir.path() + "/" + f);
        if (r.status == 0) {
            EXPECT_NE(bytes, their_bytes) << f << " holds the other's file and the run succeeded";
        }
    }
    // Success also requires that the last file equals the last stream the board sent. This rules
    // out a run that kept an older frame or published a mixture.
    if (r.status == 0) {
        auto streams = jpeg_streams(s.sim);
        ASSERT_EQ(streams.size(), c.frames);
        std::string last = read_file(dir.path() + "/" + c.files.back());
        EXPECT_TRUE(last == std::string(streams.back().begin(), streams.back().end()))
            << c.files.back() << " is not the last frame the board sent";
        return;
    }
    // A failure names the temporary file that was replaced.
    EXPECT_EQ(r.status, 13) << r.err;
    std::smatch m;
    // Two wordings are possible, depending on when the replacement was noticed: before the rename,
    // with nothing published, or with it. The second group captures the temporary file's path,
    // which is then looked up in the thread's record.
    std::regex said(
        "vorn_cam_grab: cannot write (.*): its temporary file (.*) was replaced by another process(; "
        "nothing was published|\\s+as it was renamed; .* holds that process's file)\n");
    ASSERT_TRUE(std::regex_match(r.err, m, said)) << r.err;
    EXPECT_EQ(m[1].str().substr(0, dir.path().size()), dir.path());
    EXPECT_NE(std::find(replaced.begin(), replaced.end(), m[2].str()), replaced.end())
        << m[2].str() << " is not one the other process replaced";
}

INSTANTIATE_TEST_SUITE_P(Each, SwappedTemporary, ::testing::ValuesIn(SWAP_CASES),
                         [](const ::testing::TestParamInfo<SwapCase>& i) { return i.param.name; });

// A folder that others may write and that has no sticky bit earns one
// warning a run, however many frames; a sticky or private one none.
struct SharedFolderCase {
    // mode is given to chmod as it stands. warned is true where group or others may write and the
    // sticky bit is missing.
    const char* name;
    mode_t mode;
    bool warned;
};

const SharedFolderCase SHARED_FOLDER_CASES[] = {
    {"WorldWritable", 0777, true},
    {"GroupWritable", 0770, true},
    {"WorldWritableSticky", 01777, false},
    {"Private", 0755, false},
};

void PrintTo(const SharedFolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class SharedFolder : public ::testing::TestWithParam<SharedFolderCase> {};

TEST_P(SharedFolder, WarnsOnceWhereOthersCanReplaceTheFiles)
{
    const SharedFolderCase& c = GetParam();
    TempDir dir;
    std::string folder = dir.path() + "/out";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The mode is set separately because mkdir masks the one it is given with the process's umask,
    // which would usually remove the very write bits that the cases are about.
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // Three frames go into the folder, yet the comparison below allows the warning just once.
    Result r = grab({"-q", "-n", "3", "-o", folder + "/f%d.jpg", s.dev()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string warning = c.warned ? "vorn_cam_grab: the folder " + folder +
                                         " may be written by other users and has no sticky bit: another user can "
                                         "replace the files saved there once they are written\n"
                                   : "";
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(list_dir(folder), (std::vector<std::string>{"f1.jpg", "f2.jpg", "f3.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(Each, SharedFolder, ::testing::ValuesIn(SHARED_FOLDER_CASES),
                         [](const ::testing::TestParamInfo<SharedFolderCase>& i) { return i.param.name; });

// --- Progress --------------------------------------------------------------

// Every number, with its decimals, as N: rates vary from run to run.
std::string numbers_as_n(const std::string& text)
{
    // Copies the text and replaces each run of digits by a single N. "1.5 fps, 9 B/s" becomes "N
    // fps, N B/s", and a name such as f1.png becomes fN.png. Tests pass both the expected and the
    // actual text through it, so numbers in paths and sizes are treated alike on both sides.
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!isdigit((unsigned char)text[i])) {
            out += text[i++];
            continue;
        }
        while (i < text.size() && isdigit((unsigned char)text[i]))
            ++i;
        // A dot belongs to the number only if a digit follows. That keeps the dot of f1.png and
        // the full stop at the end of a sentence.
        if (i + 1 < text.size() && text[i] == '.' && isdigit((unsigned char)text[i + 1]))
            for (++i; i < text.size() && isdigit((unsigned char)text[i]);)
                ++i;
        out += 'N';
    }
    return out;
}

// Runs the same capture three ways: with standard error on a pipe, on a terminal, and with -q. The
// rates in the expected texts are placeholders, as numbers_as_n makes all of them equal.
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
    // On the terminal each update begins with a carriage return and ends with the sequence that
    // erases the rest of the line, so a shorter text leaves nothing of a longer one. Only the last
    // frame is followed by a line feed.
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

// --- Usage -----------------------------------------------------------------

struct Misuse {
    // A command line that cannot be carried out and the message for it, without the program's name
    // in front and the hint about --help behind.
    std::vector<std::string> args;
    std::string message;
};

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

// Prints the arguments themselves, as these cases have no name of their own.
void PrintTo(const Misuse& c, std::ostream* os)
{
    for (const auto& a : c.args)
        *os << a << ' ';
}

class Usage : public ::testing::TestWithParam<Misuse> {};

// No simulator is running and most cases name no port. A program that went on to open one would
// fail with a different status, so 64 with the exact text shows that the arguments were judged
// first.
TEST_P(Usage, IsRefusedWithStatus64BeforeAnythingIsOpened)
{
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    Result r = grab(args);
    EXPECT_EQ(r.status, 64);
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
    // The number of files expected, and at the same time the switch between the two halves of the
    // test: 0 means the run is refused with status 64.
    unsigned saved;  // 0: refused before the board is touched
};

// Builds a path longer than the 4095 bytes the system takes out of very short names, so that the
// limit on the whole path is met and not the one on a single name. The folders need not exist,
// because the length is refused before.
std::string deep_path()
{
    std::string p;
    while (p.size() < 4100)
        p += "d/";
    return p;
}

// With ".png" taking four bytes, 250 letters and one digit make exactly 255. One letter more makes
// 256, and so does a second digit in a run of 12. For an endless run nine digits are reckoned
// with: 243 + 9 + 4 = 256.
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

// Sends one pattern through the program and checks either the refusal, with no byte sent to the
// board, or that each frame has a file of its own under the name that printf gives.
TEST_P(LongNames, AreTakenInFullOrRefusedBeforeThePortOpens)
{
    const LongName& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string pattern = dir.path() + "/" + c.prefix + c.field + ".png";
    Result r = grab({"-n", c.count, "--force", "-o", pattern, s.dev()});
    s.sim.stop();
    auto names = list_dir(dir.path());
    if (c.saved == 0) {
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, "vorn_cam_grab: \"" + pattern +
                             "\" makes file names longer than the system takes (255 bytes a name, 4095 a path)\n"
                             "Try 'vorn_cam_grab --help'.\n");
        EXPECT_TRUE(s.sim.received().empty());
        EXPECT_TRUE(names.empty());
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(names.size(), c.saved);
    std::vector<std::vector<uint8_t>> frames;
    for (unsigned k = 1; k <= c.saved; ++k) {
        char number[128];
        // The field comes from the table above and holds one integer conversion. The widest, 99
        // digits, fits the buffer with its terminator.
        snprintf(number, sizeof number, c.field, k);
        std::string name = dir.path() + "/" + c.prefix + number + ".png";
        Png p = read_png(name);
        ASSERT_TRUE(p.ok) << name;
        frames.push_back(p.pixels);
    }
    // Successive frames of the simulator differ. Two equal files would mean that one frame had
    // been written under two names, for instance because a long name had been cut.
    for (size_t k = 1; k < frames.size(); ++k)
        EXPECT_NE(frames[k - 1], frames[k]) << "frames " << k << " and " << k + 1 << " went into one file";
}

INSTANTIATE_TEST_SUITE_P(Names, LongNames, ::testing::ValuesIn(LONG_NAMES),
                         [](const ::testing::TestParamInfo<LongName>& i) { return i.param.name; });

// The doubled percent sign gives one literal sign, and %-3d pads on the right, so frame 1 becomes
// "1" and two spaces in front of the extension.
TEST(Usage, FieldFlagsAndLiteralPercentMakeTheNames)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    Result r = grab({"-n", "2", "-o", dir.path() + "/100%%-%-3d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"100%-1  .png", "100%-2  .png"}));
}

TEST(Usage, HelpGoesToStandardOutput)
{
    Result r = grab({"--help"});
    EXPECT_EQ(r.status, 0);
    // Compares the first 36 characters, the length of the text given here, so the help may change
    // after that without touching this test.
    EXPECT_EQ(r.out.compare(0, 36, "Usage: vorn_cam_grab [options] [port"), 0) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(Usage, VersionAndLongOptions)
{
    Result r = grab({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vorn_cam_grab 0.1.0\n");

    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // The long forms of the options that other tests use in their short form. Type, resolution and
    // count are confirmed by the pictures' format and number.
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
    // /dev/null is no serial port and would give status 5 once opened. Status 64 therefore also
    // shows that the terminal is noticed before the port is touched.
    Ran r = run_special({kGrab, "-o", "-", "/dev/null"}, tty);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err,
              "vorn_cam_grab: standard output is a terminal; redirect it, or name a file with -o\n"
              "Try 'vorn_cam_grab --help'.\n");
}

// --- Output forms ----------------------------------------------------------

// Every whole PNG file in bytes, one after the other (frames on standard output).
std::vector<std::string> split_pngs(const std::string& bytes)
{
    // A PNG begins with a fixed signature of eight bytes and ends with the IEND chunk, whose
    // checksum is constant because the chunk is empty. These two marks are enough to cut the
    // stream without reading the chunks between them.
    static const std::string sig("\x89PNG\r\n\x1a\n", 8), end("IEND\xae\x42\x60\x82", 8);
    std::vector<std::string> out;
    size_t at = 0;
    while (bytes.compare(at, sig.size(), sig) == 0) {
        size_t e = bytes.find(end, at);
        if (e == std::string::npos)
            break;
        out.push_back(bytes.substr(at, e + end.size() - at));
        at = e + end.size();
    }
    // Anything left over, a partial file or other text between the pictures, makes the result
    // empty. Callers that check the count then fail, and stray output cannot pass unnoticed.
    return at == bytes.size() ? out : std::vector<std::string>();
}

// Each case brings its own check, as the results lie in different places: in files, on standard
// output, or in both the output and the simulator's record.
struct OutputCase {
    const char* name;
    std::vector<std::string> args;  // DIR stands for the test's folder
    // Checks what the run made, from its folder, its result and the simulator.
    std::function<void(const std::string& dir, const Result& r, const BoardSim& sim)> check;
};

// Uses EXPECT and not ASSERT, because a fatal assertion may be used only in functions that return
// nothing. The empty name for an empty folder keeps the caller from reading past the list.
std::string only_file(const std::string& dir)
{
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
         EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"p-001.ppm", "p-002.ppm"}));
         auto pics = sim.pictures_sent();
         ASSERT_EQ(pics.size(), 2u);
         std::string want = "P6\n80 60\n15\n";
         // The simulator's picture has each 4-bit sample in the top half of a byte; the file with
         // maxval 15 holds the bare value.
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
         // The second in which the name was made is not known, so the present one and the 29
         // before it are tried. This covers the time between the frame and the check.
         for (time_t t = time(nullptr), k = 0; k < 30 && !matches; ++k) {
             time_t when = t - k;
             struct tm local;
             char want[64];
             localtime_r(&when, &local);
             strftime(want, sizeof want, "%Y%m%d-%H%M%S.pgm", &local);
             matches = name == want;
         }
         EXPECT_TRUE(matches) << name;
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
         // Nothing may be written to the folder, and the output must split into exactly two
         // pictures with nothing between or after them.
         EXPECT_TRUE(list_dir(dir).empty());
         auto pngs = split_pngs(r.out);
         ASSERT_EQ(pngs.size(), 2u);
         for (auto& p : pngs) {
             Png png = parse_png(p);
             EXPECT_TRUE(png.ok && png.width == 80 && png.height == 64 && png.channels == 3);
         }
     }},
    {"StandardOutputJpegAsSent",
     {"--format", "jpg", "-o", "-"},
     [](const std::string&, const Result& r, const BoardSim& sim) {
         auto streams = jpeg_streams(sim);
         ASSERT_EQ(streams.size(), 1u);
         // With the jpg format a JPEG frame is passed on as received, so standard output must
         // equal the sent stream to the byte.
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
         // The decoder gives three equal samples a pixel for gray, so every third one is compared
         // with the board's sample. JPEG is lossy even at quality 100, hence a tolerance and not
         // equality.
         for (size_t i = 0; i < pics[0].pixels.size(); ++i)
             worst = std::max(worst, abs(d.rgb[i * 3] - pics[0].pixels[i]));
         EXPECT_LE(worst, 24);
     }},
    {"StandardOutputPgm",
     {"-t", "gray2", "--format", "pgm", "-o", "-"},
     [](const std::string&, const Result& r, const BoardSim& sim) {
         auto pics = sim.pictures_sent();
         ASSERT_EQ(pics.size(), 1u);
         std::string want = "P5\n80 60\n3\n";
         for (uint8_t v : pics[0].pixels)
             want += (char)(v >> 6);
         EXPECT_TRUE(r.out == want);
     }},
};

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
    // The loop variable is a copy, so the shared table keeps its DIR for the next run. Only a
    // leading DIR is replaced.
    for (std::string a : c.args) {
        if (a.compare(0, 3, "DIR") == 0)
            a.replace(0, 3, dir.path());
        args.push_back(a);
    }
    args.push_back(s.dev());
    Result r = grab(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The checks read the simulator's record of sent frames, so it is stopped first.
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
    // The file must be a valid picture before the reader starts. Otherwise its first reads would
    // count as bad although no frame had been written yet.
    ASSERT_TRUE(vorn_encode_png(COLOR_JPEG, black.data(), 80, 80, 64, first));
    {
        std::ofstream(latest, std::ios::binary).write((const char*)first.data(), (std::streamsize)first.size());
    }

    std::atomic<bool> stop(false);
    std::atomic<unsigned long> reads(0), bad(0);
    // Opens and parses the file as fast as it can while the program replaces it twenty times. The
    // counters are atomic because the main thread reads them; it joins the reader before it does
    // so.
    std::thread reader([&] {
        while (!stop) {
            if (!parse_png(read_file(latest)).ok)
                ++bad;
            ++reads;
        }
    });
    Result r = grab({"-q", "-t", "rgb16", "-r", "large", "-n", "20", "--force", "-o", latest, s.dev()});
    stop = true;
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bad.load(), 0u) << "of " << reads.load() << " reads";
    // Makes sure that the reader was really at work during the run. With just a few reads the
    // count of bad ones would say little.
    EXPECT_GT(reads.load(), 20u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"latest.png"});
    s.sim.stop();
    auto pics = s.sim.pictures_sent();
    ASSERT_EQ(pics.size(), 20u);
    // The last picture sent must be the one that stays, which also shows that the replacements
    // happened in order.
    EXPECT_TRUE(read_png(latest).pixels == png_samples(COLOR_RGB16, pics.back()));
}

// The output folder is checked before the port is opened: the board sees
// no command.
struct FolderCase {
    // as_nobody is needed for the case without permission, because root may write in a folder
    // whatever its mode says.
    const char* name;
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

// Creates a plain file and a folder that only its owner may write, then names an output that needs
// one of them or something that does not exist. The program must say why and must not have sent
// the board a single byte.
TEST_P(OutputFolder, IsCheckedBeforeThePortOpens)
{
    const FolderCase& c = GetParam();
    if (c.as_nobody && geteuid() != 0)
        GTEST_SKIP() << "needs root to run as nobody";
    TempDir dir;
    // The user nobody must be able to pass through the test's folder, or the run would fail there
    // and not at the locked folder inside it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    {
        std::ofstream(dir.path() + "/file") << "x";
    }
    ASSERT_EQ(mkdir((dir.path() + "/locked").c_str(), 0755), 0);
    Sim s(quick());
    ASSERT_TRUE(s.up());
    // Opens the device to everyone, so that the folder is the one thing left that can refuse the
    // run.
    ASSERT_EQ(chmod(s.dev().c_str(), 0666), 0);
    Spawn how;
    how.as_nobody = c.as_nobody;
    Ran r = run_special({kGrab, "-q", "--force", "-o", dir.path() + "/" + c.output, s.dev()}, how);
    std::string why = c.why;
    for (size_t at; (at = why.find("DIR")) != std::string::npos;)
        why.replace(at, 3, dir.path());
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + why + "\n");
    s.sim.stop();
    EXPECT_TRUE(s.sim.received().empty());
}

INSTANTIATE_TEST_SUITE_P(Each, OutputFolder, ::testing::ValuesIn(FOLDER_CASES),
                         [](const ::testing::TestParamInfo<FolderCase>& i) { return i.param.name; });

// --- Capture options -------------------------------------------------------

struct KeepGoingCase {
    const char* name;
    std::function<void(SimOptions&)> fault;
    std::vector<std::string> args;
    // The expected beginning of each line. The end is checked separately, so a case may leave out
    // text that differs, such as the library's own words.
    std::string skipped;  // the message of frame K, K and DEV standing in; "" when each is saved
};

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

void PrintTo(const KeepGoingCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeepGoing : public ::testing::TestWithParam<KeepGoingCase> {};

// Three frames are requested from a board that spoils each of them. All three must be asked for,
// and each must be reported in one line with its own number. With nothing saved the status is 16;
// the case without a message is the one whose damage still decodes, and there all three files must
// exist.
TEST_P(KeepGoing, ReportsEachBadFrameAndGoesOn)
{
    const KeepGoingCase& c = GetParam();
    TempDir dir;
    SimOptions o = quick();
    c.fault(o);
    Sim s(o);
    ASSERT_TRUE(s.up());
    std::vector<std::string> args = {"-q", "--keep-going", "-n", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir.path() + "/f%d.png", s.dev()});
    Result r = grab(args);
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
        // K is replaced before DEV, so that a capital K in a device's name could not be taken for
        // the frame number.
        want.replace(want.find('K'), 1, std::to_string(k));
        if (want.find("DEV") != std::string::npos)
            want.replace(want.find("DEV"), 3, s.dev());
        EXPECT_EQ(line.compare(0, want.size(), want), 0) << line;
        EXPECT_TRUE(ends_with(line, "; skipped")) << line;
    }
    // A further line would mean that a frame had been reported twice or that a summary had been
    // added despite -q.
    EXPECT_FALSE((bool)std::getline(lines, line)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Each, KeepGoing, ::testing::ValuesIn(KEEP_GOING_CASES),
                         [](const ::testing::TestParamInfo<KeepGoingCase>& i) { return i.param.name; });

// A frame that truly cannot be saved (a picture too low for the caption's
// band) ends the run with status 13, or under --keep-going is skipped.
TEST(KeepGoing, AFrameThatCannotBeEncodedIsSkipped)
{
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
    // The files' modification times serve as a record of when the frames were finished, and their
    // differences show the step.
    std::vector<double> saved;
    for (int k = 1; k <= 3; ++k) {
        struct stat st;
        ASSERT_EQ(stat((dir.path() + "/f" + std::to_string(k) + ".png").c_str(), &st), 0);
        saved.push_back(st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
    }
    for (int k = 1; k < 3; ++k) {
        // If the transfer time were added to the interval, the step would be about 1.5 s and
        // exceed the upper bound. The lower bound leaves room for a transfer that took a little
        // less time than the one before it.
        EXPECT_GE(saved[k] - saved[k - 1], 0.75) << "frames " << k << " and " << k + 1;
        EXPECT_LE(saved[k] - saved[k - 1], 1.3) << "frames " << k << " and " << k + 1;
    }
    // Three frames have two intervals between their starts, so two seconds is the least the whole
    // run can take.
    EXPECT_GE(took, 2.0);
    EXPECT_LE(took, 5.0);
}

// The percentage of the line from the last progress line of a run.
double line_share(const std::string& err)
{
    // Keeps the last matching line, as the earlier ones belong to the first frames. A text without
    // such a line gives -1, which fails any lower bound a caller sets.
    std::smatch m;
    std::string last;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("% of the line") != std::string::npos)
            last = line;
    return std::regex_search(last, m, std::regex("([0-9]+)% of the line")) ? std::stod(m[1]) : -1;
}

// With -v the program states its settings and commands, which are compared as text. The share of
// the line then shows that the rate is really used: it relates the bytes received to what the line
// could carry at the rate the program believes in.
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
    // The board still sends at 115200 bit/s, but the program now assumes its default of 38400. The
    // share is therefore expected near three times the full line, and 150 lies well above what a
    // correct setting would give.
    r = grab({"-t", "gray8", "-n", "3", "--force", "-o", dir.path() + "/f%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(line_share(r.err), 150) << r.err;
}

// A raw rgb16 frame is one read of 2.5 s at 38400 bit/s; the terminal's
// status line keeps moving meanwhile.
TEST(Progress, TheStatusLineMovesDuringALongFrame)
{
    // A frame of 9600 bytes of ten bits takes 2.5 s at 38400 bit/s. During that time the status
    // line must show the time gone by and an estimate of what is left, beginning with a carriage
    // return so that it overwrites itself.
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

// --- The simulator program, for what needs a device that goes away ----------

// vorn_board_sim as a child, serving a link in dir.
struct SimProgram {
    // A separate process is needed where the device itself must vanish and return, and where a
    // picture is sent through the simulator's own command line. link is the stable name the
    // program is given; the terminal behind it may change.
    vorntest::Child child;
    std::string link;
    bool start(const std::string& dir, std::vector<std::string> args)
    {
        link = dir + "/cam";
        args.insert(args.begin(), {VORN_BOARD_SIM_BIN, "--no-pace", "--quiet", "--link", link});
        // The simulator prints a line once its device is there. Waiting for it prevents the
        // program from being started before the link exists.
        if (!child.start(args, vorntest::Child::STDIN_NULL) || !child.wait_stdout("\n", 10)) {
            ADD_FAILURE() << "the simulator printed no device: " << child.err();
            return false;
        }
        return true;
    }
    // Ends the simulator and waits up to five seconds for it. In the tests the object is declared
    // after the folder and so is destroyed before it, which means that the simulator is asked to
    // stop while its link's folder still exists.
    ~SimProgram()
    {
        child.signal(SIGTERM);
        child.wait_exit(5);
    }
};

// The device goes away after two frames and is back a second later. The interrupted third frame
// must be taken again under the same number, so that four requested frames give f1 to f4 without a
// gap.
TEST(Reconnect, WaitsForTheDeviceAndTakesTheFrameAgain)
{
    TempDir dir;
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {"--replug", "1", "--replug-after", "2"}));
    Result r = grab({"-q", "--reconnect", "-n", "4", "-o", dir.path() + "/f%d.png", sim.link});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vorn_cam_grab: " + sim.link + " went away during frame 3; waiting for it to come back\n" +
                         "vorn_cam_grab: " + sim.link + " is back; taking frame 3 again\n");
    for (const char* name : {"f1.png", "f2.png", "f3.png", "f4.png"})
        EXPECT_TRUE(read_png(dir.path() + "/" + name).ok) << name;
}

// The device would return after five seconds, but the program is told to wait one. Ending within
// 4.5 s shows that it gave up by its own limit and not because the device had come back.
TEST(Reconnect, GivesUpAfterItsTimeOut)
{
    TempDir dir;
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {"--replug", "5", "--replug-after", "1"}));
    double t0 = vorntest::now_s();
    Result r =
        grab({"-q", "--reconnect", "--reconnect-timeout", "1", "-n", "3", "-o", dir.path() + "/f%d.png", sim.link});
    double took = vorntest::now_s() - t0;
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + sim.link + " went away during frame 2; waiting for it to come back\n" +
                         "vorn_cam_grab: " + sim.link + " did not come back within 1 s\n");
    EXPECT_LE(took, 4.5);
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    // The frame that was interrupted must leave neither a file under its final name nor a
    // temporary one.
    EXPECT_NE(access((dir.path() + "/f2.png").c_str(), F_OK), 0);
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

// --- Waiting for the adapter at the start --------------------------------

// Boot-time runs start before USB has named the adapter: with --reconnect
// the port is waited for, said once, and the run takes its frames when the
// device appears.
TEST(ReconnectAtStart, WaitsForAPortThatIsNotThereYet)
{
    TempDir dir;
    const std::string link = dir.path() + "/cam";
    vorntest::Child g;
    // The program is started on purpose before there is any simulator, with a link that does not
    // exist yet. The simulator follows only after the waiting message has been seen.
    ASSERT_TRUE(g.start({kGrab, "-q", "--reconnect", "-n", "2", "-o", dir.path() + "/f%d.png", link},
                        vorntest::Child::STDIN_NULL));
    const std::string waiting = "vorn_cam_grab: " + link +
                                ": no such device (is it plugged in? see vorn_cam_grab --list-ports); waiting for it\n";
    ASSERT_TRUE(wait_stderr(g, waiting, 10)) << g.err();
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {}));
    ASSERT_TRUE(g.wait_exit(30)) << g.err();
    EXPECT_EQ(g.status(), 0) << g.err();
    // Exact equality: the message appears once however often the port was tried, and the arrival
    // of the device is not announced under -q.
    EXPECT_EQ(g.err(), waiting);
    for (const char* name : {"f1.png", "f2.png"})
        EXPECT_TRUE(read_png(dir.path() + "/" + name).ok) << name;
}

// What is waited for at the start, up to --reconnect-timeout: then the run
// ends with status 17 about that time later, having said once why.
struct AtStartCase {
    // An empty sim list means that no simulator is started and the link never appears. Otherwise
    // the port opens but the board gives no echo, which must be waited for in the same way.
    const char* name;
    std::vector<std::string> sim;  // the simulator's options; empty: no simulator
    std::vector<std::string> args;
    std::string why;  // LINK stands for the port
};

const AtStartCase AT_START_CASES[] = {
    {"NoDevice", {}, {}, "LINK: no such device (is it plugged in? see vorn_cam_grab --list-ports)"},
    {"SilentBoard",
     {"--no-echo"},
     {"--timeout", "100"},
     "no echo from the board on LINK (check the cable, the board's power and the port; vorn_cam_grab --list-ports "
     "--probe tells which port answers)"},
};

void PrintTo(const AtStartCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReconnectAtStart : public ::testing::TestWithParam<AtStartCase> {};

// Two lines are expected: the reason with the word that it is being waited for, and later the one
// that gives up. The repeated attempts between them must stay silent.
TEST_P(ReconnectAtStart, GivesUpAfterItsTimeOut)
{
    const AtStartCase& c = GetParam();
    TempDir dir;
    SimProgram sim;
    std::string link = dir.path() + "/cam";
    if (!c.sim.empty()) {
        ASSERT_TRUE(sim.start(dir.path(), c.sim));
    }
    std::vector<std::string> args = {"-q", "--reconnect", "--reconnect-timeout", "1.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir.path() + "/f%d.png", link});
    const double t0 = vorntest::now_s();
    Result r = grab(args, 15);
    const double took = vorntest::now_s() - t0;
    std::string why = c.why;
    why.replace(why.find("LINK"), 4, link);
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + why + "; waiting for it\n" + "vorn_cam_grab: " + link +
                         " did not come up within 1.5 s\n");
    EXPECT_GE(took, 1.5);
    EXPECT_LE(took, 4.5);
    // The simulator's link may still be in the folder, so the test looks for pictures and
    // temporary files and not for an empty folder.
    for (const std::string& name : list_dir(dir.path()))
        EXPECT_FALSE(ends_with(name, ".png")) << name;
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Grab, ReconnectAtStart, ::testing::ValuesIn(AT_START_CASES),
                         [](const ::testing::TestParamInfo<AtStartCase>& i) { return i.param.name; });

// --- The default port --------------------------------------------------------

// Three boards: com1 (bound over /dev/ttyS0 in a namespace of the run's
// own), the one VORN_CAM_PORT names, and the one the command line names.
struct DefaultPortCase {
    // used is the index into the three boards of the test, in the order of rising precedence:
    // com1, the environment's, the command line's. An empty variable must count as one that is not
    // set.
    const char* name;
    const char* env;  // nullptr: unset; "SET": the second board's device; else the value itself
    bool named;       // the third board on the command line
    int used;         // which board is configured: 0, 1 or 2
};

const DefaultPortCase DEFAULT_PORT_CASES[] = {
    {"Unset", nullptr, false, 0},
    {"Empty", "", false, 0},
    {"Set", "SET", false, 1},
    {"SetAndNamed", "SET", true, 2},
    {"UnsetAndNamed", nullptr, true, 2},
};

void PrintTo(const DefaultPortCase& c, std::ostream* os)
{
    *os << c.name;
}

class DefaultPort : public ::testing::TestWithParam<DefaultPortCase> {};

// Three simulators run side by side, and after the run exactly one of them may have received
// anything. This also catches a program that tried one port first and then went on to another.
TEST_P(DefaultPort, CommandLineThenEnvironmentThenCom1)
{
    const DefaultPortCase& c = GetParam();
    TempDir dir;
    Sim com1(quick()), env(quick()), named(quick());
    ASSERT_TRUE(com1.up() && env.up() && named.up());
    Sim* boards[3] = {&com1, &env, &named};
    const std::string labels[3] = {"/dev/ttyS0 (com1)", env.dev(), named.dev()};

    // The returned words are put in front of the command and make /dev/ttyS0 lead to the first
    // simulator for this run alone. env comes next and sets or removes the variable inside it, so
    // the variable of the test process has no influence.
    std::vector<std::string> argv = vorntest::with_com1_as(com1.dev());
    argv.push_back("/usr/bin/env");
    if (!c.env)
        argv.insert(argv.end(), {"-u", "VORN_CAM_PORT"});
    else
        argv.push_back(std::string("VORN_CAM_PORT=") + (strcmp(c.env, "SET") == 0 ? env.dev() : c.env));
    argv.insert(argv.end(), {kGrab, "-o", dir.path() + "/f%d.png"});
    if (c.named)
        argv.push_back(named.dev());
    Result r = vorntest::run(argv, 30);
    // Status 77 comes from the prefix and not from the program: the mount namespace could not be
    // made, so the case cannot be tried and is skipped.
    if (r.status == 77)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the first line alone, as the progress that follows contains rates. The default port
    // appears with its com name in brackets, the other two as their plain device.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "jpeg 80x64 snap on " + labels[c.used]);
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    for (int k = 0; k < 3; ++k) {
        boards[k]->sim.stop();
        EXPECT_EQ(boards[k]->sim.received().empty(), k != c.used) << "board " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Grab, DefaultPort, ::testing::ValuesIn(DEFAULT_PORT_CASES),
                         [](const ::testing::TestParamInfo<DefaultPortCase>& i) { return i.param.name; });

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

// Each entry gets a simulator and a folder of its own. Without -q the program opens with one line
// that names type, size, mode and device; the rest of standard error is left aside.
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

// A JPEG picture of its own size, sent as it is: the PNG has the picture's
// size, the pixels of a reference decode.
TEST(PictureSize, APictureSmallerThanTheFrameIsSavedAtItsOwnSize)
{
    TempDir dir;
    std::vector<uint8_t> rgb(227 * 149 * 3);
    // 681 is the length of a row, 227 pixels of three samples, so i / 681 adds the row number.
    // Neighbouring rows thus differ, and rows shifted or read with a wrong length would show in
    // the comparison.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = (uint8_t)(i * 7 + i / 681);
    std::vector<uint8_t> jpeg = vorntest::reference_encode(rgb.data(), 227, 149, 3);
    std::string picture = dir.path() + "/picture.jpg";
    {
        std::ofstream(picture, std::ios::binary).write((const char*)jpeg.data(), (std::streamsize)jpeg.size());
    }
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {"--jpeg-as-is", picture}));
    // At the large resolution the frame is 320 x 240, so a picture of 227 x 149 fits inside it.
    // The PNG must have the picture's size and not be padded to the frame's.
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
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "vorn_cam_grab: frame 1: the stream is longer than the 15360 bytes of the receive buffer\n");
}

// --- Probing ---------------------------------------------------------------

TEST(ListPorts, ProbeFindsTheBoardAmongPortsThatDoNotAnswer)
{
    // The probe also writes to every USB serial port present: on a machine
    // with real adapters it would send their devices a command.
    for (const std::string& port : vorn_port_list(true))
        GTEST_SKIP() << "a USB serial port is attached (" << port << "); the probe would write to it";
    TempDir dir;
    SimOptions good = quick(), silent = quick(), wrong = quick();
    silent.echo = EchoFault::silent;
    wrong.echo = EchoFault::swapped;
    Sim a(good), b(silent), c(wrong);
    ASSERT_TRUE(a.up() && b.up() && c.up());
    std::string missing = dir.path() + "/gone";
    // The answering board is named second, after the silent one, so a port that does not reply
    // must not keep the later ones from being probed.
    Result r = grab({"--list-ports", "--probe", b.dev(), a.dev(), c.dev(), missing});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ends_with(line_of(r.out, a.dev()), " answers like a board")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, b.dev()), " can be opened; no answer within 1 s")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, c.dev()), " answers, but not like a board")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, missing), " missing")) << r.out;
    // Only the configuration command was sent, once to each port named.
    a.sim.stop();
    b.sim.stop();
    // Both ports received the same four bytes, which shows that a silent port is not asked a
    // second time.
    EXPECT_EQ(a.sim.received(), (std::vector<uint8_t>{0xAA, 0xCC, 0x7A, 0x4F}));
    EXPECT_EQ(b.sim.received(), (std::vector<uint8_t>{0xAA, 0xCC, 0x7A, 0x4F}));

    // Without --probe nothing is sent.
    r = grab({"--list-ports", c.dev()});
    EXPECT_TRUE(ends_with(line_of(r.out, c.dev()), " can be opened")) << r.out;
    c.sim.stop();
    // This board was probed once and listed twice. A single command in its record proves that the
    // plain listing sent nothing.
    EXPECT_EQ(c.sim.received(), (std::vector<uint8_t>{0xAA, 0xCC, 0x7A, 0x4F}));
}

}  // namespace
