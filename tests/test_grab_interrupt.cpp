// vorn_cam_grab interrupted: a stop signal at any moment leaves only whole
// files, removes the temporary one and ends an --exec command.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"

using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::Png;
using vorntest::Sim;

// --- Interruption ----------------------------------------------------------

// A paced JPEG frame takes about half a second on the line; each delay lands
// the signal at another point of a frame.
class Interrupted : public ::testing::TestWithParam<double> {};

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

TEST_P(StopSignals, RemoveTheTemporaryFileAndEndWith128PlusTheSignal)
{
    const StopSignal& c = GetParam();
    TempDir dir;
    SimOptions o = quick();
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
    ASSERT_EQ(s.sim.frames_sent(), 0u) << "the signal would land after the frame";
    child.signal(c.signo);
    ASSERT_TRUE(child.wait_exit(10));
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

}  // namespace
