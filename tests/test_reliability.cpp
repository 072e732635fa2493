// Reliability: Ctrl-C at random moments of the real program, a soak on a
// noisy line, a hang-up in the middle of a frame, and a second reader on a
// port that is in use. Frames at the largest geometry, back to back, are
// compared in test_cam (every type, every resolution, also under the
// sanitizers), so they are not repeated here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "boardsim.h"
#include "testsupport.h"
#include "transcript.h"
#include "vornCAM.h"

using vornsim::BoardSim;
using vornsim::SimOptions;
using vorntest::Child;
using vorntest::now_s;

namespace {

using vorntest::BYE;
using vorntest::frame_line;
const std::string& P = vorntest::PREFIX;
const std::string BIN = VORN_CAM_SERIAL_BIN;

struct Type {
    unsigned char code;
    const char* word;
    unsigned height;
    const char* text;
};
const Type TYPES[] = {
    {COLOR_GRAY2, "gray2", 60, "Gray scale"}, {COLOR_GRAY4, "gray4", 60, "Gray scale"},
    {COLOR_GRAY8, "gray8", 60, "Gray scale"}, {COLOR_RGB12, "rgb12", 60, "Color RGB"},
    {COLOR_RGB16, "rgb16", 60, "Color RGB"},  {COLOR_JPEG, "jpeg", 64, "Color JPEG"},
};

const std::string SUMMARY = P + "Configuration: ";

std::string opening(const Type& t)
{
    return vorntest::opening(80, t.height, t.text);
}

// True when text is a prefix of the video transcript: the opening, then
// whole frame lines, the last perhaps cut short. frames receives the number
// of frame lines that ended in "Done!".
bool is_transcript_prefix(const std::string& text, const Type& t, unsigned long& frames)
{
    std::string want = opening(t);
    frames = 0;
    for (unsigned long k = 1; want.size() < text.size(); k++) {
        want += frame_line(k) + "Done!";
        if (want.size() <= text.size())
            frames = k;
    }
    return want.compare(0, text.size(), text) == 0;
}

// Where the main flow was when the signal came, from what it had written.
std::string moment(const std::string& text)
{
    auto ends = [&](const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (text.find("Get image : frame n. ") != std::string::npos)
        return ends("Done!") ? "after a frame (window update)" : "in a capture (transfer, conversion)";
    if (ends("Loading image settings ... Done!"))
        return "the pause after configuring";
    if (ends("Loading image settings ... "))
        return "inside configure";
    if (text.find("Configuring Vorn: ") != std::string::npos)
        return "the pause before configuring";
    if (text.find("Connecting to port ... ") != std::string::npos)
        return "the pause before connecting";
    return "the start prompt";
}

// ---- Ctrl-C at random moments -------------------------------------------

struct InterruptRun {
    int index = 0;
    double delay_s = 0;
    unsigned baud = 38400;
    const Type* type = nullptr;
    std::string failure;  // empty: as required
    std::string where;
};

void interrupt_once(InterruptRun& r)
{
    SimOptions o;
    o.quiet = true;
    o.record = false;
    o.pace = true;
    o.baud = r.baud;
    BoardSim sim(o);
    if (!sim.open() || !sim.start()) {
        r.failure = "simulator: " + sim.error();
        return;
    }
    Child c;
    if (!c.start({BIN, "video", r.type->word, sim.device()})) {
        r.failure = "could not start the reader";
        return;
    }
    // Delays count from the summary, which comes after the handler is in
    // place; before that the default action of SIGINT is right.
    if (!c.wait_stdout(SUMMARY, 20)) {
        r.failure = "no summary: " + c.out() + c.err();
        return;
    }
    const double t0 = now_s(), enter_at = 1.0;
    if (r.delay_s >= enter_at) {
        c.wait_stdout("\x01never", enter_at);
        c.write_stdin("\n");
    }
    c.wait_stdout("\x01never", t0 + r.delay_s - now_s());
    c.signal(SIGINT);
    const double signalled = now_s();
    bool ended = c.wait_exit(1.0);
    double took = now_s() - signalled;
    if (!ended) {
        c.signal(SIGKILL);
        c.wait_exit(5);
        r.failure = "still running 1 s after SIGINT";
        return;
    }
    std::ostringstream why;
    const std::string& out = c.out();
    if (c.signalled() || c.status() != 0)
        why << "status " << c.status() << "; ";
    if (!c.err().empty())
        why << "stderr: " << c.err() << "; ";
    unsigned long frames = 0;
    if (out.size() < BYE.size() || out.compare(out.size() - BYE.size(), BYE.size(), BYE) != 0) {
        why << "the handler's lines are not last; ";
    } else {
        std::string before = out.substr(0, out.size() - BYE.size());
        r.where = moment(before);
        if (!is_transcript_prefix(before, *r.type, frames))
            why << "the text before the handler's lines is not the transcript; ";
    }
    if (!why.str().empty())
        r.failure = why.str() + "ended " + std::to_string(took) +
                    " s after the signal; output: " + out.substr(out.size() > 600 ? out.size() - 600 : 0);
}

VORN_SLOW("CtrlC.AtRandomMoments*");
TEST(CtrlC, AtRandomMomentsEndsCleanlyEveryTime)
{
    const int RUNS = 120, AT_ONCE = 10;
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> delay(0.0, 9.5);
    std::vector<InterruptRun> runs(RUNS);
    for (int i = 0; i < RUNS; i++) {
        runs[i].index = i;
        runs[i].delay_s = delay(rng);
        runs[i].type = &TYPES[i % 6];
        // A slow and a fast line: long transfers, or frequent conversions and window updates.
        runs[i].baud = (i / 6) % 2 ? 460800 : 38400;
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < AT_ONCE; w++)
        workers.emplace_back([&runs, w] {
            for (size_t i = (size_t)w; i < runs.size(); i += AT_ONCE)
                interrupt_once(runs[i]);
        });
    for (auto& th : workers)
        th.join();

    std::map<std::string, int> seen;
    for (auto& r : runs) {
        EXPECT_EQ(r.failure, "") << "run " << r.index << ": " << r.type->word << " at " << r.baud << " bit/s, SIGINT "
                                 << r.delay_s << " s after the summary";
        seen[r.where]++;
    }
    for (const char* where : {"the start prompt", "the pause before connecting", "the pause before configuring",
                              "inside configure", "the pause after configuring", "in a capture (transfer, conversion)"})
        EXPECT_GT(seen[where], 0) << "no run was interrupted at " << where;
    for (auto& s : seen)
        printf("  Ctrl-C at %s: %d runs\n", s.first.c_str(), s.second);
}

// ---- Noise soak ---------------------------------------------------------

const double NOISE = 0.001;
const unsigned SOAK_FRAMES = 300, BATCH = 50;
const unsigned TIMEOUT_MS = 100;      // line time-outs of 100 ms, not 10 s
const double CHILD_DEADLINE_S = 120;  // a batch that takes longer hangs

// Exit statuses of a soak child besides 0 (batch done) and 1 (the JPEG
// library's fatal error).
enum { CHILD_NO_SIM = 20, CHILD_NO_CONNECT = 21, CHILD_NO_CONFIGURE = 22 };

// Configures, again after a failure. Bytes left over from a damaged frame
// can spoil the echo; closing the port drops them.
bool configure_again(VornCAM& cam, const std::string& dev)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        if (cam.configure(nullptr))
            return true;
        if (attempt > 0) {
            cam.close();
            if (!cam.connect(dev.c_str()))
                return false;
        }
    }
    return false;
}

// One batch in a child process: a simulator thread with a noisy line and a
// driver. Writes one byte per capture to fd: 0 for success, else the code.
[[noreturn]] void soak_child(unsigned char type, uint32_t seed, unsigned frames, int fd)
{
    // exit() from the JPEG library must not run the test program's own
    // exit-time destructors (its X server belongs to the parent).
    atexit([] { _exit(1); });
    SimOptions o;
    o.pace = false;
    o.quiet = true;
    o.record = false;
    o.corrupt_rate = NOISE;
    o.seed = seed;
    BoardSim sim(o);
    if (!sim.open() || !sim.start())
        _exit(CHILD_NO_SIM);
    VornCAM cam;
    cam.set_baud_rate_pc(38400);
    cam.set_timeout_ms(TIMEOUT_MS);
    if (!cam.set_image_type(type, RES_SMALL, true) || !cam.connect(sim.device().c_str()))
        _exit(CHILD_NO_CONNECT);
    if (!configure_again(cam, sim.device()))
        _exit(CHILD_NO_CONFIGURE);
    for (unsigned i = 0; i < frames; i++) {
        unsigned char* image = nullptr;
        unsigned char outcome = cam.get_image(image) ? 0 : (unsigned char)cam.get_error();
        if (write(fd, &outcome, 1) != 1)
            _exit(CHILD_NO_SIM);
        if (outcome != 0 && !configure_again(cam, sim.device()))
            _exit(CHILD_NO_CONFIGURE);
    }
    cam.close();
    sim.stop();
    _exit(0);
}

struct Soak {
    const Type* type;
    unsigned left = SOAK_FRAMES;
    unsigned batches = 0;
    pid_t pid = -1;
    int fd = -1;
    double deadline = 0;
    std::string err_path;
    std::map<int, unsigned> outcomes;  // capture result code, or -1 for the fatal JPEG exit
    std::vector<std::string> failures;
};

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool spawn(Soak& s, const std::string& dir)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    s.err_path = dir + "/" + s.type->word + "-" + std::to_string(s.batches) + ".err";
    uint32_t seed = 1000u * s.type->code + s.batches;
    unsigned frames = s.left < BATCH ? s.left : BATCH;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0 || dup2(err, 2) < 0 || dup2(null, 1) < 0)
            _exit(CHILD_NO_SIM);
        ::close(p[0]);
        soak_child(s.type->code, seed, frames, p[1]);
    }
    ::close(p[1]);
    s.pid = pid;
    s.fd = p[0];
    s.deadline = now_s() + CHILD_DEADLINE_S;
    s.batches++;
    return true;
}

// The child ended (its pipe closed): judge how.
void reap(Soak& s)
{
    int st = 0;
    waitpid(s.pid, &st, 0);
    ::close(s.fd);
    s.fd = -1;
    s.pid = -1;
    std::string err = slurp(s.err_path);
    if (WIFSIGNALED(st)) {
        s.failures.push_back(std::string("killed by signal ") + strsignal(WTERMSIG(st)) + "; stderr: " + err);
        s.left = 0;
        return;
    }
    int code = WEXITSTATUS(st);
    if (code == 0)
        return;
    if (code == 1 && s.type->code == COLOR_JPEG && !err.empty() && err.back() == '\n') {
        s.outcomes[-1]++;  // the capture in progress ended in the library's fatal error
        if (s.left > 0)
            s.left--;
        return;
    }
    s.failures.push_back("exit status " + std::to_string(code) + "; stderr: " + err);
    s.left = 0;
}

VORN_SLOW("Noise.EveryCapture*");
TEST(Noise, EveryCaptureEndsInSuccessADocumentedCodeOrTheFatalJpegExit)
{
    vorntest::TempDir dir;
    std::vector<Soak> soaks;
    for (const Type& t : TYPES) {
        soaks.emplace_back();
        soaks.back().type = &t;
    }
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Soak*> owner;
        for (auto& s : soaks) {
            if (s.pid < 0 && s.left > 0) {
                ASSERT_TRUE(spawn(s, dir.path())) << "fork: " << strerror(errno);
            }
            if (s.pid >= 0) {
                fds.push_back({s.fd, POLLIN, 0});
                owner.push_back(&s);
            }
        }
        if (fds.empty())
            break;
        poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < fds.size(); i++) {
            Soak& s = *owner[i];
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                unsigned char b[256];
                ssize_t n = read(s.fd, b, sizeof b);
                for (ssize_t k = 0; k < n && s.left > 0; k++, s.left--)
                    s.outcomes[b[k]]++;
                if (n == 0)
                    reap(s);
            } else if (now_s() > s.deadline) {
                kill(s.pid, SIGKILL);
                s.failures.push_back("a batch ran past its deadline of " + std::to_string(CHILD_DEADLINE_S) + " s");
                reap(s);
                s.left = 0;
            }
        }
    }
    for (auto& s : soaks) {
        SCOPED_TRACE(s.type->word);
        for (auto& f : s.failures)
            ADD_FAILURE() << f;
        unsigned total = 0;
        std::string summary;
        for (auto& o : s.outcomes) {
            total += o.second;
            EXPECT_TRUE(o.first == 0 || o.first == ERR_READ || o.first == ERR_WRITE || o.first == ERR_NO_DATA ||
                        o.first == ERR_JPEG || (o.first == -1 && s.type->code == COLOR_JPEG))
                << "undocumented outcome " << o.first;
            summary += " " +
                       (o.first == 0  ? std::string("ok")
                        : o.first < 0 ? "fatal"
                                      : "code" + std::to_string(o.first)) +
                       "=" + std::to_string(o.second);
        }
        if (s.failures.empty()) {
            EXPECT_EQ(total, SOAK_FRAMES);
        }
        printf("  %s: %u captures in %u batches:%s\n", s.type->word, total, s.batches, summary.c_str());
    }
}

// ---- Hang-up in the middle of a frame -----------------------------------

TEST(HangUp, InTheMiddleOfAFrameFailsWithCode2Promptly)
{
    for (const Type& t : TYPES) {
        SCOPED_TRACE(t.word);
        SimOptions o;
        o.quiet = true;
        o.pace = true;
        o.baud = 115200;
        o.hangup_mid = 1;  // frame 2 is cut in half, the line hung up half a second later
        BoardSim sim(o);
        ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
        VornCAM cam;
        ASSERT_TRUE(cam.set_image_type(t.code, RES_SMALL, true));
        cam.set_baud_rate_pc(38400);
        ASSERT_TRUE(cam.connect(sim.device().c_str()));
        ASSERT_TRUE(cam.configure(nullptr));
        unsigned char* image = nullptr;
        ASSERT_TRUE(cam.get_image(image)) << cam.get_error();
        unsigned char* before = image;
        double t0 = now_s();
        EXPECT_FALSE(cam.get_image(image));
        double took = now_s() - t0;
        EXPECT_EQ(cam.get_error(), (uint32_t)ERR_READ);
        EXPECT_EQ(image, before);
        // Half a frame at 115200 bit/s and the half-second grace: about 0.6 s;
        // the time-out that must not be waited for is 10 s.
        EXPECT_LT(took, 3.0);
        cam.close();
    }
}

// ---- A second reader on the same port -----------------------------------

TEST(SecondInstance, IsRefusedWithCode1AndTheFirstGoesOn)
{
    SimOptions o;
    o.quiet = true;
    o.record = false;
    o.pace = true;
    o.baud = 460800;
    BoardSim sim(o);
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    Child first;
    ASSERT_TRUE(first.start({BIN, "video", "gray8", sim.device()}));
    first.write_stdin("\n");
    ASSERT_TRUE(first.wait_stdout(frame_line(3), 30)) << first.out() << first.err();

    Child second;
    ASSERT_TRUE(second.start({BIN, "video", "gray8", sim.device()}));
    second.write_stdin("\n");
    ASSERT_TRUE(second.wait_exit(15));
    EXPECT_EQ(second.status(), 1);
    EXPECT_EQ(second.err(), "");
    const std::string report = P + "Connecting to port ... " + P + "Connection Error : ErrorCode=1\n";
    ASSERT_GE(second.out().size(), report.size());
    EXPECT_EQ(second.out().substr(second.out().size() - report.size()), report);

    // The first reader's frames keep coming.
    unsigned long frames = 0;
    first.wait_stdout("\x01never", 0.1);
    ASSERT_TRUE(is_transcript_prefix(first.out(), TYPES[2], frames)) << first.out();
    EXPECT_TRUE(first.wait_stdout(frame_line(frames + 4), 20)) << first.out();
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait_exit(5));
    EXPECT_EQ(first.status(), 0);
    EXPECT_EQ(first.err(), "");
    const std::string& out = first.out();
    ASSERT_GE(out.size(), BYE.size());
    EXPECT_EQ(out.substr(out.size() - BYE.size()), BYE);
    EXPECT_TRUE(is_transcript_prefix(out.substr(0, out.size() - BYE.size()), TYPES[2], frames));
    EXPECT_EQ(out.find("Error"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vorntest::use_private_display();
    return RUN_ALL_TESTS();
}
