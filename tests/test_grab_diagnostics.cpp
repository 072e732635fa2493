// vorn_cam_grab against the board simulator on a real pseudo-terminal: the
// words and exit status of every failure, from the board's faults to a port
// that is busy, missing or no serial port.
#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "jpegref.h"
#include "simrig.h"
#include "testsupport.h"

using vornsim::EchoFault;
using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::Sim;

// --- Diagnostics -----------------------------------------------------------

struct Failure {
    const char* name;
    std::function<void(SimOptions&)> fault;
    std::vector<std::string> args;
    int status;
    std::string message;  // DEV stands for the device
};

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
VORN_SLOW("Diagnostics.TimeOutIsTheOneAskedFor");
TEST(Diagnostics, TimeOutIsTheOneAskedFor)
{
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
    TempDir dir;
    std::string file = dir.path() + "/cmyk.jpg";
    ASSERT_TRUE(vorntest::write_cmyk_jpeg(file, 80, 64));
    SimOptions o = quick();
    o.jpeg_as_is = true;
    o.pictures = {file};
    Sim s(o);
    ASSERT_TRUE(s.up());
    const std::string said = "frame 1 is a CMYK picture: the board sent a colour space that these programs do not show";
    Result r = grab({"-q", "-o", dir.path() + "/f%d.png", s.dev()});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + said + "\n");
    r = grab({"-q", "--keep-going", "-o", dir.path() + "/g%d.png", s.dev()});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + said + "; skipped\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"cmyk.jpg"}));
}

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

VORN_SLOW("Each/SlowAnswer.*");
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
    ASSERT_TRUE(wait_stderr(first, "frame 1 ", 20)) << first.err();
    Result r = grab({"-q", "-o", dir.path() + "/b%d.png", s.dev()});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + s.dev() + ": busy, held by another program: vorn_cam_grab (pid " +
                         std::to_string(first.pid()) + ")\n");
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
    ASSERT_EQ(chown(s.dev().c_str(), 0, (gid_t)-1), 0);
    ASSERT_EQ(chmod(s.dev().c_str(), 0660), 0);
    struct stat st;
    ASSERT_EQ(stat(s.dev().c_str(), &st), 0);
    struct group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    std::string group = g->gr_name;
    Spawn nobody;
    nobody.as_nobody = true;
    Ran r = run_special({kGrab, "-q", "-o", "/tmp/never-%d.png", s.dev()}, nobody);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + s.dev() + ": permission denied; add yourself to the group " + group +
                         " (sudo usermod -aG " + group + " $USER, then log in again)\n");
}

}  // namespace
