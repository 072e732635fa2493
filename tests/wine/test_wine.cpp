// The Windows reader (vorn_cam_serial.exe) under Wine against the simulator:
// the simulator's pseudo-terminal is mapped as a COM port of a fresh Wine
// prefix, and the program's console text, exit status and window pixels are
// held to what the Linux reader gives, with one change: Windows writes each
// end of line as CR LF. Wine implements the Win32 calls independently, so
// this checks our use of them against more than our own layer. It cannot
// show exclusive open, hang-ups, modem lines or CTS hold-off (see
// docs/windows.md).
//
// Environment: VORN_WIN_READER, the .exe (default build-win/ of the source
// tree); scripts/test-windows.sh builds it and runs this program.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "boardsim.h"
#include "jpegref.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"
#include "transcript.h"
#include "vornVersion.h"

using vornsim::BoardSim;
using vornsim::SimOptions;
using vorntest::Child;
using vorntest::Shot;

namespace {

const std::string TITLE = "Vorn-CAM";

std::string reader_exe()
{
    const char* e = getenv("VORN_WIN_READER");
    return e && *e ? e : std::string(VORN_SOURCE_DIR) + "/build-win/vorn_cam_serial.exe";
}

// The platform layer's probe (tests/wine/probe.cpp) beside the reader.
std::string probe_exe()
{
    std::string r = reader_exe();
    return r.substr(0, r.rfind('/') + 1) + "vorn_platform_probe.exe";
}

// The Linux transcript as a Windows console program writes it.
std::string crlf(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '\n')
            out += '\r';
        out += ch;
    }
    return out;
}

// A fresh Wine prefix for this run: its own wineserver, kept running so
// each program starts in well under a second, with its standard error (and
// every Wine program's) in a file; killed at the end.
class WinePrefix : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = std::make_unique<vorntest::TempDir>();
        prefix_ = dir_->path() + "/prefix";
        log_ = dir_->path() + "/wine-stderr.log";
        ASSERT_EQ(mkdir(prefix_.c_str(), 0700), 0);
        setenv("WINEPREFIX", prefix_.c_str(), 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no Mono or Gecko installer
        setenv("WINEDEBUG", "-all", 1);
        // Persistent for a minute after the last Wine program: kept between
        // tests, gone soon when this program dies before its tear-down.
        ASSERT_EQ(sh("wineserver -p60"), 0);
        ASSERT_EQ(sh("wineboot -i"), 0) << "wineboot failed; see " << log_;
        struct stat st;
        ASSERT_EQ(stat((prefix_ + "/dosdevices").c_str(), &st), 0) << "no dosdevices in " << prefix_;
        instance = this;
    }
    void TearDown() override
    {
        sh("wineserver -k");
        // Kept past the prefix's removal when something failed.
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            const char* kept = "/tmp/vorn-wine-stderr.log";
            std::ifstream in(log_, std::ios::binary);
            std::ofstream(kept, std::ios::binary) << in.rdbuf();
            fprintf(stderr, "Wine's standard error is in %s\n", kept);
        }
        instance = nullptr;
    }

    // Maps port ("com5") to device in dosdevices/.
    static bool map_port(const std::string& port, const std::string& device)
    {
        std::string link = instance->prefix_ + "/dosdevices/" + port;
        unlink(link.c_str());
        return symlink(device.c_str(), link.c_str()) == 0;
    }

    // The reader under Wine: argv[0] is the program's, the rest its words;
    // Wine's (and the program's) standard error goes to the log. The child
    // is the Windows process itself (wine execs into it), so a signal to it
    // is Ctrl-C to the program.
    // With own_stderr the program's standard error stays its own (Wine's
    // messages, if any, go there too).
    static bool start(Child& c, const std::vector<std::string>& words, const std::string& exe = reader_exe(),
                      bool own_stderr = false)
    {
        std::vector<std::string> argv = {
            "/bin/sh", "-c", own_stderr ? "exec wine \"$0\" \"$@\"" : "exec wine \"$0\" \"$@\" 2>>\"$VORN_WINE_LOG\"",
            exe};
        argv.insert(argv.end(), words.begin(), words.end());
        setenv("VORN_WINE_LOG", instance->log_.c_str(), 1);
        return c.start(argv);
    }

    // The prefix's drive C: as this machine names it.
    static std::string drive_c() { return instance->prefix_ + "/drive_c"; }

    static WinePrefix* instance;

private:
    int sh(const std::string& cmd) { return system((cmd + " >>'" + log_ + "' 2>&1").c_str()); }
    std::unique_ptr<vorntest::TempDir> dir_;
    std::string prefix_, log_;
};
WinePrefix* WinePrefix::instance;

// The other programs beside the reader.
std::string program_exe(const std::string& name)
{
    std::string r = reader_exe();
    return r.substr(0, r.rfind('/') + 1) + name + ".exe";
}

// A folder of this machine as the Windows programs name it (Wine's Z:).
std::string win_path(const std::string& path)
{
    return "Z:" + path;
}

// The HTTP status of url's status.json, with user:password or none.
int status_with(const std::string& url, const std::string& credentials)
{
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), {"--max-time", "20"});
    if (!credentials.empty())
        argv.insert(argv.end(), {"--user", credentials});
    argv.push_back(url + "status.json");
    return atoi(vorntest::run(argv, 30).out.c_str());
}

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A still picture with a different colour in every place, so that every
// frame is the same and a shifted, swapped or stale picture shows.
std::string still_picture(const std::string& dir)
{
    std::string path = dir + "/still.ppm";
    std::ofstream out(path, std::ios::binary);
    out << "P6\n80 64\n255\n";
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 80; x++)
            out << (char)(x * 3) << (char)(y * 4) << (char)((x < 40) == (y < 32) ? 220 : 30);
    return path;
}

SimOptions still_sim(const std::string& picture)
{
    SimOptions o = vorntest::quick_sim();
    o.pictures = {picture};
    return o;
}

// True when the window (w x h) shows rgb (pw x ph, three bytes a pixel) at
// (20, 15), each channel cut by mask, within tol.
bool shows(const Shot& s, int w, int h, const std::vector<uint8_t>& rgb, int pw, int ph, const uint8_t (&mask)[3],
           int tol)
{
    if (s.width != w || s.height != h)
        return false;
    for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++) {
            const unsigned char* px = s.at(20 + x, 15 + y);
            for (int ch = 0; ch < 3; ch++) {
                int want = rgb[((size_t)y * pw + x) * 3 + ch] & mask[ch];
                if (abs((int)px[ch] - want) > tol)
                    return false;
            }
        }
    return true;
}

struct VideoCase {
    const char* type;
    const char* port;  // in dosdevices/
    const char* word;  // the port as the reader is given it
    const char* summary_text;
    unsigned w, h;
    uint8_t mask[3];  // bits of each channel that survive the line
};

void PrintTo(const VideoCase& c, std::ostream* os)
{
    *os << c.type;
}

class Video : public ::testing::TestWithParam<VideoCase> {};

// Frames arrive, the window shows the board's picture, and Ctrl-C ends the
// run with the handler's lines last and status 0.
TEST_P(Video, ShowsTheBoardsPictureAndEndsAtCtrlC)
{
    const VideoCase& vc = GetParam();
    vorntest::TempDir dir;
    BoardSim sim(still_sim(still_picture(dir.path())));
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port(vc.port, sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"video", vc.type, vc.word}));
    c.write_stdin("\n");
    const std::string first = crlf(vorntest::opening(vc.w, vc.h, vc.summary_text) + vorntest::frame_line(1) + "Done!");
    ASSERT_TRUE(c.wait_stdout(crlf(vorntest::frame_line(3)), 60)) << c.out();
    ASSERT_EQ(c.out().substr(0, first.size()), first);

    // What the window must show: the picture as it crossed the line.
    std::vector<uint8_t> want;
    int tol = 0;
    if (std::string(vc.type) == "jpeg") {
        auto streams = vorntest::jpeg_streams(sim);
        ASSERT_FALSE(streams.empty());
        vorntest::Decoded d = vorntest::reference_decode(streams.at(0));
        ASSERT_TRUE(d.ok && d.width == 80 && d.height == 64);
        want = d.rgb;
        tol = 2;  // the same library's decode, built by another compiler
    } else {
        vornsim::Picture pic = sim.pictures_sent().at(0);
        for (size_t i = 0; i < (size_t)pic.width * pic.height; i++)
            for (int ch = 0; ch < 3; ch++)
                want.push_back(pic.channels == 1 ? pic.pixels[i] : pic.pixels[i * 3 + ch]);
    }
    const uint8_t(&mask)[3] = vc.mask;
    Shot last;
    bool seen = vorntest::wait_window(
        TITLE, [&](const Shot& s) { return shows(s, vc.w + 40, vc.h + 30, want, 80, (int)vc.h, mask, tol); }, 10.0,
        &last);
    EXPECT_TRUE(seen) << "the board's picture is not in the window (" << last.width << "x" << last.height << ")";
    if (!seen)
        vorntest::write_png("/tmp/vorn-wine-" + std::string(vc.type) + "-got.png", last);

    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(15)) << c.out();
    EXPECT_EQ(c.status(), 0);
    const std::string& out = c.out();
    ASSERT_GE(out.size(), crlf(vorntest::BYE).size());
    EXPECT_EQ(out.substr(out.size() - crlf(vorntest::BYE).size()), crlf(vorntest::BYE)) << out;
    EXPECT_EQ(out.find(crlf(vorntest::PREFIX) + "Get Image Error"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Types, Video,
    ::testing::Values(VideoCase{"jpeg", "com5", "com5", "Color JPEG", 80, 64, {0xFF, 0xFF, 0xFF}},
                      VideoCase{"rgb16", "com6", "com6", "Color RGB", 80, 60, {0xF8, 0xFC, 0xF8}},
                      VideoCase{"rgb12", "com11", "\\\\.\\COM11", "Color RGB", 80, 60, {0xF0, 0xF0, 0xF0}},
                      VideoCase{"gray8", "com12", "\\\\.\\COM12", "Gray scale", 80, 60, {0xFF, 0xFF, 0xFF}},
                      VideoCase{"gray4", "com13", "\\\\.\\COM13", "Gray scale", 80, 60, {0xF0, 0xF0, 0xF0}},
                      VideoCase{"gray2", "com14", "\\\\.\\COM14", "Gray scale", 80, 60, {0xC0, 0xC0, 0xC0}}),
    [](const auto& info) { return std::string(info.param.type); });

const std::string SNAP_PROMPT = "\n" + vorntest::PREFIX + "Press Enter for another snap ";

// Each typed character releases one frame, the window serviced meanwhile;
// the transcript is the Linux one with CR LF line ends.
TEST(Snap, EachTypedCharacterReleasesOneFrame)
{
    vorntest::TempDir dir;
    BoardSim sim(still_sim(still_picture(dir.path())));
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com7", sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"snap", "gray8", "com7"}));
    c.write_stdin("\n");
    std::string want = vorntest::opening(80, 60, "Gray scale") + vorntest::frame_line(1) + "Done!" + SNAP_PROMPT;
    ASSERT_TRUE(c.wait_stdout(crlf(want), 60)) << c.out();

    // The window is serviced while the prompt waits: covered and uncovered,
    // it is painted again.
    vornsim::Picture pic = sim.pictures_sent().at(0);
    ASSERT_EQ(pic.channels, 1u);
    std::vector<uint8_t> gray_rgb;
    for (uint8_t v : pic.pixels)
        gray_rgb.insert(gray_rgb.end(), {v, v, v});
    const uint8_t all[3] = {0xFF, 0xFF, 0xFF};
    auto on_screen = [&](const Shot& s) { return shows(s, 120, 90, gray_rgb, 80, 60, all, 0); };
    Shot last;
    EXPECT_TRUE(vorntest::wait_window(TITLE, on_screen, 10.0, &last)) << "the snapshot is not on screen";
    ASSERT_TRUE(vorntest::unmap_and_map_window(TITLE));
    EXPECT_TRUE(vorntest::wait_window(TITLE, on_screen, 5.0, &last))
        << "the snapshot was not painted again while the prompt waits";
    if (!on_screen(last))
        vorntest::write_png("/tmp/vorn-wine-snap-got.png", last);

    // Two letters and Enter: three frames, then the prompt waits again.
    c.write_stdin("ab\n");
    for (unsigned long k = 2; k <= 4; k++)
        want += vorntest::frame_line(k) + "Done!" + SNAP_PROMPT;
    ASSERT_TRUE(c.wait_stdout(crlf(want), 30)) << c.out();
    EXPECT_FALSE(c.wait_stdout(crlf(vorntest::frame_line(5)), 1.0)) << "a frame was taken without a key";
    EXPECT_EQ(sim.frames_sent(), 4u);

    // End of input: every prompt returns at once.
    c.close_stdin();
    ASSERT_TRUE(
        c.wait_stdout(crlf(want + vorntest::frame_line(5) + "Done!" + SNAP_PROMPT + vorntest::frame_line(6)), 30))
        << c.out();
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(15));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.out().substr(c.out().size() - crlf(vorntest::BYE).size()), crlf(vorntest::BYE));
}

// Ctrl-C at the start prompt, before anything is open: the whole transcript.
TEST(CtrlC, AtTheStartPromptGivesTheLinuxTranscriptWithCrLf)
{
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"video", "jpeg", "com3"}));
    const std::string want = vorntest::summary(80, 64, "Color JPEG");
    ASSERT_TRUE(c.wait_stdout(crlf(want), 60)) << c.out();
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(15)) << c.out();
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.out(), crlf(want + vorntest::BYE));
}

// Ctrl-C at random moments of whole runs: while the main flow writes its
// frame lines, waits in ReadFile for an answer held back, or converts. The
// handler runs on a thread of its own on Windows, so only a handler that
// stops the main flow keeps the transcript whole: its lines last, nothing of
// the main flow's (a frame line, "Get Image Error") after or between them.
// The runs go side by side, 20 at a time, each on its own port (\\.\COMnn,
// the form that COM10 and up need).
class RandomMoments : public ::testing::TestWithParam<int> {};

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The lines of text that do not end with CR LF (the last one included),
// as "line N", for the message.
std::string bare_line_ends(const std::string& text)
{
    std::string bad;
    size_t line = 1;
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            bad += " line " + std::to_string(line++);
        else if (text[i] == '\n')
            line++;
    if (!text.empty() && text.back() != '\n')
        bad += " the last line (no line end)";
    return bad;
}

// What a run that has not ended is doing, for the failure message: each
// thread's state and kernel wait while the process lives; once it has gone,
// the processes that still hold its standard output open (the pipe's
// identity, "pipe:[inode]", taken while it ran).
std::string why_not_ended(Child& c, const std::string& out_pipe)
{
    std::string text;
    if (!c.exited() && kill(c.pid(), 0) == 0) {
        std::string task = "/proc/" + std::to_string(c.pid()) + "/task";
        text = "process " + std::to_string(c.pid()) + " still runs; its threads:";
        if (DIR* d = opendir(task.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::string t = task + "/" + e->d_name;
                std::string stat = file_text(t + "/stat"), wchan = file_text(t + "/wchan");
                size_t close = stat.rfind(')');
                text += "\n  " + std::string(e->d_name) + " " +
                        stat.substr(stat.find('('), close + 3 - stat.find('(')) + " " + wchan;
            }
            closedir(d);
        }
        return text;
    }
    text = "the process has ended; its standard output (" + out_pipe + ") is held by:";
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            std::string fds = std::string("/proc/") + e->d_name + "/fd";
            DIR* f = e->d_name[0] >= '1' && e->d_name[0] <= '9' ? opendir(fds.c_str()) : nullptr;
            if (!f)
                continue;
            while (struct dirent* fe = readdir(f)) {
                char link[128];
                ssize_t n = readlink((fds + "/" + fe->d_name).c_str(), link, sizeof link - 1);
                if (n > 0 && std::string(link, (size_t)n) == out_pipe) {
                    text += " " + std::string(e->d_name) + " (" +
                            file_text(std::string("/proc/") + e->d_name + "/comm") + ")";
                    break;
                }
            }
            closedir(f);
        }
        closedir(d);
    }
    return text;
}

std::string out_pipe_of(const Child& c)
{
    char link[128];
    std::string fd1 = "/proc/" + std::to_string(c.pid()) + "/fd/1";
    ssize_t n = readlink(fd1.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, (size_t)n) : "?";
}

TEST_P(RandomMoments, LeaveTheHandlersLinesLast)
{
    const int RUNS = 20;
    struct Run {
        std::unique_ptr<BoardSim> sim;
        Child child;
        std::string out_pipe;
        unsigned long frame = 0;  // Ctrl-C once this frame line is out
        bool signalled = false;
    };
    std::vector<Run> runs(RUNS);
    unsigned seed = (unsigned)time(nullptr) + (unsigned)GetParam();
    srand(seed);
    RecordProperty("seed", (int)seed);
    for (int i = 0; i < RUNS; i++) {
        Run& r = runs[i];
        SimOptions o = vorntest::quick_sim();
        if (i % 2)
            o.stall_s = 0.05 * (1 + rand() % 4);  // answers held back: the flow waits in ReadFile
        r.sim = std::make_unique<BoardSim>(o);
        ASSERT_TRUE(r.sim->open() && r.sim->start()) << r.sim->error();
        std::string port = "com" + std::to_string(20 + i);
        ASSERT_TRUE(WinePrefix::map_port(port, r.sim->device()));
        r.frame = 1 + (unsigned long)(rand() % 25);
        ASSERT_TRUE(WinePrefix::start(r.child, {"video", i % 3 ? "gray2" : "jpeg", "\\\\.\\" + port}));
        r.out_pipe = out_pipe_of(r.child);
        r.child.write_stdin("\n");
    }
    const double deadline = vorntest::now_s() + 120;
    for (bool pending = true; pending && vorntest::now_s() < deadline;) {
        pending = false;
        for (Run& r : runs) {
            if (r.signalled)
                continue;
            pending = true;
            if (r.child.wait_stdout(crlf(vorntest::frame_line(r.frame)), 0.02)) {
                r.child.signal(SIGINT);
                r.signalled = true;
            }
        }
    }
    const std::string bye = crlf(vorntest::BYE);
    for (int i = 0; i < RUNS; i++) {
        Run& r = runs[i];
        ASSERT_TRUE(r.signalled) << "run " << i << " never reached frame " << r.frame << ":\n"
                                 << r.child.out() << "\n"
                                 << why_not_ended(r.child, r.out_pipe);
        const double t0 = vorntest::now_s();
        bool ended = r.child.wait_exit(15);
        std::string state = ended ? "" : why_not_ended(r.child, r.out_pipe);
        ended = ended || r.child.wait_exit(45);
        const std::string& tail = r.child.out().substr(r.child.out().size() > 300 ? r.child.out().size() - 300 : 0);
        ASSERT_TRUE(ended) << "run " << i << " still running 60 s after Ctrl-C:\n" << tail << "\n" << state;
        EXPECT_LT(vorntest::now_s() - t0, 15) << "run " << i << " took long to end:\n" << tail << "\n" << state;
        EXPECT_EQ(r.child.status(), 0) << "run " << i << " (seed " << seed << ")";
        const std::string& out = r.child.out();
        EXPECT_EQ(out.find(bye), out.size() - bye.size())
            << "run " << i << ", Ctrl-C after frame line " << r.frame << ":\n"
            << out.substr(out.size() > 400 ? out.size() - 400 : 0);
        EXPECT_EQ(out.find("Error"), std::string::npos) << "run " << i << ":\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(CtrlC, RandomMoments, ::testing::Range(0, 2));

struct FailureCase {
    const char* name;
    bool silent;  // a board that never answers; else no port at all
    const char* port;
    std::string tail;
    double timeout_s;
};

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsWithTheReportAndStatus1)
{
    const FailureCase& fc = GetParam();
    SimOptions o = vorntest::quick_sim();
    o.echo = vornsim::EchoFault::silent;
    BoardSim sim(o);
    if (fc.silent) {
        ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
        ASSERT_TRUE(WinePrefix::map_port(fc.port, sim.device()));
    }
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"video", "gray8", fc.port}));
    c.write_stdin("\n");
    ASSERT_TRUE(c.wait_exit(fc.timeout_s)) << c.out();
    EXPECT_EQ(c.status(), 1);
    EXPECT_EQ(c.out(), crlf(vorntest::summary(80, 60, "Gray scale") + vorntest::PREFIX + fc.tail));
}

const std::string P = vorntest::PREFIX;
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(FailureCase{"MissingPort", false, "\\\\.\\COM19",
                                  "Connecting to port ... " + P + "Connection Error : ErrorCode=1\n", 30},
                      FailureCase{"SilentBoard", true, "com9",
                                  "Connecting to port ... Done!" + P + "Configuring Vorn: Loading image settings ... " +
                                      P + "Configuration Error : ErrorCode=9\n",
                                  60}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Started from Explorer ------------------------------------------------

// A program under Wine on a pseudo-terminal of its own: Wine gives it a
// console that no other program shares, as a double-click in Explorer does
// (with pipes, as Child has them, the console list is empty).
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& argv)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const std::string slave = ptsname(master_);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~OnTerminal()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    bool started() const { return pid_ > 0; }
    // Reads until text has been shown or the program ended; true when shown.
    bool wait_for(const std::string& text, double timeout_s)
    {
        const double end = vorntest::now_s() + timeout_s;
        while (out_.find(text) == std::string::npos && !done_ && vorntest::now_s() < end)
            pump(0.2);
        return out_.find(text) != std::string::npos;
    }
    // Waits for the end; true when it came within timeout_s.
    bool wait_exit(double timeout_s)
    {
        const double end = vorntest::now_s() + timeout_s;
        while (!done_ && vorntest::now_s() < end)
            pump(0.2);
        return done_;
    }
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    // Waits until Wine's console has the terminal raw, which it does while
    // the program reads its console: keys typed before are echoed by the
    // pseudo-terminal itself, whatever the program asked of its console.
    bool wait_raw(double timeout_s)
    {
        const double end = vorntest::now_s() + timeout_s;
        termios t;
        while (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) && !done_ && vorntest::now_s() < end)
            pump(0.05);
        return tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO);
    }
    bool exited() const { return done_; }
    int status() const { return status_; }
    // What was shown, without the console's escape sequences and without
    // blanks and line ends: Wine's console moves the cursor over blanks and
    // wraps at its width, so only the characters shown can be compared.
    std::string shown() const
    {
        std::string r;
        for (size_t i = 0; i < out_.size(); i++) {
            if (out_[i] == '\x1b' && i + 1 < out_.size() && out_[i + 1] == '[') {
                i += 2;
                while (i < out_.size() && !(out_[i] >= '@' && out_[i] <= '~'))
                    i++;
            } else if (!isspace((unsigned char)out_[i])) {
                r += out_[i];
            }
        }
        return r;
    }
    const std::string& out() const { return out_; }

private:
    void pump(double timeout_s)
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, (int)(timeout_s * 1000)) > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                out_.append(buf, (size_t)n);
        }
        int st;
        if (!done_ && waitpid(pid_, &st, WNOHANG) == pid_) {
            done_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
    }
    int master_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
    std::string out_;
};

struct ExplorerCase {
    const char* name;
    std::string program;
    std::vector<std::string> words;
    bool through_cmd;  // from a Command Prompt: its console is shared
    bool holds;        // keeps the window open until a key
    int status;
    const char* last_words;  // what it says before the note
};

class Explorer : public ::testing::TestWithParam<ExplorerCase> {};

// Started with no argument in a console of its own (a double-click), a
// program ends as it would, then keeps its window open and says how it is
// used from a Command Prompt until a key is pressed. Run from a Command
// Prompt, or given arguments, it ends at once as before.
TEST_P(Explorer, KeepsItsOwnWindowOpenUntilAKey)
{
    const ExplorerCase& k = GetParam();
    // grab's and the server's default port: one that is not there, so
    // that they end at once.
    setenv("VORN_CAM_PORT", "com18", 1);
    const std::string exe = program_exe(k.program);
    std::vector<std::string> argv = {"wine"};
    if (k.through_cmd) {
        argv.insert(argv.end(), {"cmd", "/c", win_path(exe)});
    } else {
        argv.push_back(exe);
    }
    argv.insert(argv.end(), k.words.begin(), k.words.end());
    OnTerminal t(argv);
    unsetenv("VORN_CAM_PORT");
    ASSERT_TRUE(t.started());
    auto bare = [](std::string text) {
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return isspace((unsigned char)c); }),
                   text.end());
        return text;
    };
    const std::string note = bare("Press a key to close this window."), last = bare(k.last_words);
    if (k.holds) {
        const double deadline = vorntest::now_s() + 60;
        while (t.shown().find(note) == std::string::npos && !t.exited() && vorntest::now_s() < deadline)
            t.wait_for("\x07", 0.5);  // reads on, whatever comes
        ASSERT_NE(t.shown().find(note), std::string::npos) << t.shown();
        EXPECT_NE(t.shown().find(last), std::string::npos) << t.shown();
        EXPECT_LT(t.shown().find(last), t.shown().find("isacommand-lineprogram")) << t.shown();
        EXPECT_NE(t.shown().find("Ports(COM&LPT)"), std::string::npos) << t.shown();
        // Still open a while later: only a key closes it.
        EXPECT_FALSE(t.wait_exit(2)) << t.shown();
        t.type("x");
    }
    ASSERT_TRUE(t.wait_exit(60)) << t.shown();
    EXPECT_EQ(t.status(), k.status) << t.shown();
    EXPECT_NE(t.shown().find(last), std::string::npos) << t.shown();
    if (!k.holds) {
        EXPECT_EQ(t.shown().find(note), std::string::npos) << t.shown();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Explorer,
    ::testing::Values(
        ExplorerCase{"ReaderDoubleClicked", "vorn_cam_serial", {}, false, true, 1, "Version : 0.1"},
        ExplorerCase{"ReaderFromACommandPrompt", "vorn_cam_serial", {}, true, false, 1, "Version : 0.1"},
        ExplorerCase{"ReaderGivenArguments", "vorn_cam_serial", {"video"}, false, false, 1, "Version : 0.1"},
        ExplorerCase{"GrabDoubleClicked", "vorn_cam_grab", {}, false, true, 2, "(com18): no such device"},
        ExplorerCase{"GrabFromACommandPrompt", "vorn_cam_grab", {}, true, false, 2, "(com18): no such device"},
        ExplorerCase{"ServerDoubleClicked", "vorn_cam_serve", {}, false, true, 2, "(com18): no such device"},
        ExplorerCase{"ServerGivenArguments", "vorn_cam_serve", {"com18"}, false, false, 2, "(com18): no such device"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Win32 side of the platform layer against its contract: port names,
// a missing port's error and failing call, the last error kept, the words
// for a code, guard-paged frame buffers, a real port's settings applied,
// and a cancelled read that ends by its time-out at the latest (Wine 8's
// CancelIoEx does not end a ReadFile blocked on a port; Windows' should).
TEST(Platform, HoldsItsContractUnderWine)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com5", sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"com5"}, probe_exe()));
    ASSERT_TRUE(c.wait_exit(60)) << c.out();
    EXPECT_EQ(c.status(), 0) << c.out();
    EXPECT_EQ(c.out().find("FAIL"), std::string::npos) << c.out();
    EXPECT_NE(c.out().find("ok frame_ends_at_guard"), std::string::npos) << c.out();
    EXPECT_NE(c.out().find("ok cancelled_read_bounded"), std::string::npos) << c.out();
    EXPECT_NE(c.out().find("ok cancelled_port_stays_open"), std::string::npos) << c.out();
    const size_t info = c.out().find("info cancelled_read:");
    if (info != std::string::npos)
        printf("%s\n", c.out().substr(info, c.out().find('\n', info) - info).c_str());
}

// ---- vorn_cam_grab.exe ------------------------------------------------------

struct GrabCase {
    const char* type;
    const char* file;  // the pattern's name in the folder
    const char* port;  // in dosdevices/
    const char* word;  // the port as grab is given it
};

void PrintTo(const GrabCase& c, std::ostream* os)
{
    *os << c.type << " on " << c.word;
}

class Grab : public ::testing::TestWithParam<GrabCase> {};

// Files written whole through the temporary file and MoveFileEx: a PNG of
// gray8 holds the board's samples, a .jpg the stream as the board sent it.
// COM10 and up open only as \\.\COM10: a plain COM12 is that name.
TEST_P(Grab, SavesFilesEqualToTheBoardsFrames)
{
    const GrabCase& gc = GetParam();
    vorntest::TempDir dir;
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port(gc.port, sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c,
                                  {"-q", "-t", gc.type, "-n", "2", "-o", win_path(dir.path()) + "/" + gc.file, gc.word},
                                  program_exe("vorn_cam_grab"), true));
    ASSERT_TRUE(c.wait_exit(60)) << c.err();
    ASSERT_EQ(c.status(), 0) << c.err();
    EXPECT_EQ(c.out(), "");
    sim.stop();
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u) << "files left: " << names.size() << " (a temporary file, or one missing)";
    if (std::string(gc.type) == "jpeg") {
        auto streams = vorntest::jpeg_streams(sim);
        ASSERT_EQ(streams.size(), 2u);
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(file_bytes(dir.path() + "/" + names[k]), std::string(streams[k].begin(), streams[k].end()))
                << names[k];
    } else {
        auto pictures = sim.pictures_sent();
        ASSERT_EQ(pictures.size(), 2u);
        for (int k = 0; k < 2; k++) {
            vorntest::Png p = vorntest::parse_png(file_bytes(dir.path() + "/" + names[k]));
            ASSERT_TRUE(p.ok) << names[k];
            EXPECT_EQ(p.width, 80u);
            EXPECT_EQ(p.height, 60u);
            EXPECT_TRUE(p.pixels == pictures[k].pixels) << names[k] << " differs from frame " << k + 1;
        }
        EXPECT_NE(pictures[0].pixels, pictures[1].pixels) << "a stale frame would not show";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Grab,
                         ::testing::Values(GrabCase{"gray8", "f-%02d.png", "com5", "com5"},
                                           GrabCase{"jpeg", "j%d.jpg", "com6", "com6"},
                                           GrabCase{"jpeg", "j%d.jpg", "com12", "COM12"}),
                         [](const auto& info) { return std::string(info.param.type) + "_" + info.param.word; });

// Captions drawn by the Windows grab, with its own static libgd, are the
// Linux grab's byte for byte, for the same picture and the same fixed text
// (a --timestamp without a field), at the default size (two lines) and at
// the largest (one).
TEST(GrabCaption, EqualsLinuxGrabsByteForByte)
{
    vorntest::TempDir dir;
    const std::string picture = still_picture(dir.path());
    const std::vector<std::string> caption = {"--title", "Garden shed, north", "--timestamp", "noon, day 12"};
    for (const char* resolution : {"small", "large"}) {
        SCOPED_TRACE(resolution);
        std::string files[2];
        for (int side = 0; side < 2; side++) {
            BoardSim sim(still_sim(picture));
            ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
            const std::string name = std::string(side ? "win-" : "linux-") + resolution + ".png";
            std::vector<std::string> words = {"-q", "-t", "rgb16", "-r", resolution, "-n", "1"};
            words.insert(words.end(), caption.begin(), caption.end());
            Child c;
            if (side == 0) {
                words.insert(words.begin(), VORN_CAM_GRAB_BIN);
                words.insert(words.end(), {"-o", dir.path() + "/" + name, sim.device()});
                ASSERT_TRUE(c.start(words));
            } else {
                ASSERT_TRUE(WinePrefix::map_port("com7", sim.device()));
                words.insert(words.end(), {"-o", win_path(dir.path()) + "/" + name, "com7"});
                ASSERT_TRUE(WinePrefix::start(c, words, program_exe("vorn_cam_grab"), true));
            }
            ASSERT_TRUE(c.wait_exit(60)) << c.err();
            ASSERT_EQ(c.status(), 0) << c.err();
            files[side] = file_bytes(dir.path() + "/" + name);
        }
        ASSERT_TRUE(vorntest::parse_png(files[0]).ok);
        EXPECT_TRUE(files[0] == files[1]) << "the Windows caption differs from Linux's";
        // The caption is there: the picture alone would differ from it.
        vorntest::Png p = vorntest::parse_png(files[1]);
        EXPECT_NE(std::count(p.pixels.begin(), p.pixels.end(), 0xFF), 0) << "no white text";
    }
}

// -o -: the picture's bytes on standard output as they are; a PNG holds
// CR LF and a lone LF in its first 8 bytes, so a text-mode stream shows.
TEST(GrabToStdout, WritesThePictureUnchanged)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com7", sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"-q", "-t", "gray8", "-n", "1", "--format", "png", "-o", "-", "com7"},
                                  program_exe("vorn_cam_grab"), true));
    ASSERT_TRUE(c.wait_exit(60)) << c.err();
    ASSERT_EQ(c.status(), 0) << c.err();
    ASSERT_EQ(c.out().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    vorntest::Png p = vorntest::parse_png(c.out());
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(sim.pictures_sent().size(), 1u);
    EXPECT_TRUE(p.pixels == sim.pictures_sent()[0].pixels);
}

// Ctrl-C in an endless run: status 130 as for SIGINT, the count of the
// files saved, every file whole and no temporary file left.
TEST(GrabInterrupted, EndsWith130AndLeavesOnlyWholeFiles)
{
    vorntest::TempDir dir;
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com9", sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c,
                                  {"-q", "-t", "gray8", "-n", "0", "-o", win_path(dir.path()) + "/f%04d.png", "com9"},
                                  program_exe("vorn_cam_grab"), true));
    const double deadline = vorntest::now_s() + 60;
    while (sim.frames_sent() < 3 && vorntest::now_s() < deadline && !c.wait_exit(0.05)) {
    }
    ASSERT_GE(sim.frames_sent(), 3u) << c.err();
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(30)) << c.err();
    EXPECT_EQ(c.status(), 130) << c.err();
    size_t at = c.err().find("vorn_cam_grab: interrupted; ");
    ASSERT_NE(at, std::string::npos) << c.err();
    unsigned long saved = strtoul(c.err().c_str() + at + 28, nullptr, 10);
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names.size(), saved) << "a temporary file left, or the count wrong";
    for (const std::string& n : names) {
        EXPECT_EQ(n[0], 'f') << n;
        EXPECT_TRUE(vorntest::parse_png(file_bytes(dir.path() + "/" + n)).ok) << n << " is not whole";
    }
}

// --exec on Windows: the value split as a program's C runtime splits its
// command line (a quoted path with blanks is one word, 2n+1 backslashes and
// a quote are n and a quote), and a file's name that starts with '-' given
// as .\NAME; the program gets each word as it was.
struct ExecWordsCase {
    const char* name;
    std::string args;    // after the program's quoted path
    std::string output;  // -o, relative to the folder the run starts in
    std::string want;    // args.log; FILE stands for the frame's name
};

void PrintTo(const ExecWordsCase& c, std::ostream* os)
{
    *os << c.name;
}

class GrabExec : public ::testing::TestWithParam<ExecWordsCase> {};

TEST_P(GrabExec, SplitsTheCommandAsTheCRuntimeDoes)
{
    const ExecWordsCase& c = GetParam();
    vorntest::TempDir dir;
    const std::string folder = dir.path() + "/Vorn Cam";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(folder + "/show args.exe", std::ios::binary) << file_bytes(program_exe("vorn_show_args"));
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com6", sim.device()));
    std::string command = "\"" + win_path(folder) + "/show args.exe\"" + c.args;
    std::replace(command.begin(), command.end(), '/', '\\');
    // Started from the test's folder, where a relative name is made.
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Child g;
    bool started = WinePrefix::start(g, {"-q", "-t", "gray8", "-n", "1", "--exec", command, "-o", c.output, "com6"},
                                     program_exe("vorn_cam_grab"), true);
    EXPECT_EQ(chdir(here), 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(g.wait_exit(60)) << g.err();
    ASSERT_EQ(g.status(), 0) << g.err();
    char name[64];
    snprintf(name, sizeof name, c.output.c_str(), 1);
    EXPECT_TRUE(vorntest::parse_png(file_bytes(dir.path() + "/" + name)).ok) << name;
    std::string want = c.want;
    want.replace(want.find("FILE"), 4, name);
    EXPECT_EQ(file_bytes(folder + "/args.log"), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, GrabExec,
                         ::testing::Values(ExecWordsCase{"QuotedPathWithBlanks", "", "f%d.png", "[FILE]"},
                                           ExecWordsCase{"Quotes",
                                                         " one \"two words\" \"say \\\"hi\\\"\" a\\b \"c\\\\\" \"\"",
                                                         "f%d.png", "[one][two words][say \"hi\"][a\\b][c\\][][FILE]"},
                                           ExecWordsCase{"NameStartsWithDash", "", "-v%d.png", "[.\\FILE]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The processes whose command line holds text.
std::vector<pid_t> processes_with(const std::string& text)
{
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (!d)
        return found;
    while (struct dirent* e = readdir(d)) {
        pid_t pid = (pid_t)atol(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = file_bytes("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string stat = file_bytes("/proc/" + std::string(e->d_name) + "/stat");
        size_t paren = stat.rfind(')');
        bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        if (!zombie && cmdline.find(text) != std::string::npos)
            found.push_back(pid);
    }
    closedir(d);
    return found;
}

// Ctrl-C while grab waits for its --exec command ends the command too.
TEST(GrabExecStop, CtrlCEndsTheCommand)
{
    vorntest::TempDir dir;
    const std::string folder = dir.path() + "/Vorn Hold";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::ofstream(folder + "/hold args.exe", std::ios::binary) << file_bytes(program_exe("vorn_show_args"));
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com6", sim.device()));
    std::string command = "\"" + win_path(folder) + "/hold args.exe\" --hold";
    std::replace(command.begin(), command.end(), '/', '\\');
    Child g;
    ASSERT_TRUE(WinePrefix::start(
        g, {"-q", "-t", "gray8", "-n", "2", "--exec", command, "-o", win_path(dir.path()) + "/f%d.png", "com6"},
        program_exe("vorn_cam_grab"), true));
    const double deadline = vorntest::now_s() + 60;
    while (file_bytes(folder + "/hold.log").empty() && vorntest::now_s() < deadline && !g.wait_exit(0.05)) {
    }
    ASSERT_FALSE(file_bytes(folder + "/hold.log").empty()) << g.err();
    ASSERT_FALSE(processes_with("hold args.exe").empty()) << "the command's process is not to be found";
    g.signal(SIGINT);
    ASSERT_TRUE(g.wait_exit(30)) << g.err();
    EXPECT_EQ(g.status(), 130) << g.err();
    const double until = vorntest::now_s() + 10;
    while (!processes_with("hold args.exe").empty() && vorntest::now_s() < until)
        usleep(50000);
    std::vector<pid_t> left = processes_with("hold args.exe");
    EXPECT_TRUE(left.empty()) << "the --exec command is still running";
    for (pid_t pid : left)
        kill(pid, SIGKILL);
}

struct GrabRefusal {
    const char* name;
    std::vector<std::string> words;
    int status;
    std::string message;  // on standard error
};

class GrabRefuses : public ::testing::TestWithParam<GrabRefusal> {};

// What Windows cannot do is said, with grab's statuses: a port that is not
// there, a strftime name with ':' (a stream of the file, on Windows).
TEST_P(GrabRefuses, WithItsMessageAndStatus)
{
    const GrabRefusal& g = GetParam();
    vorntest::TempDir dir;
    std::vector<std::string> words;
    for (const std::string& w : g.words)
        words.push_back(w == "DIR"                ? win_path(dir.path())
                        : w.rfind("DIR/", 0) == 0 ? win_path(dir.path()) + w.substr(3)
                                                  : w);
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, words, program_exe("vorn_cam_grab"), true));
    ASSERT_TRUE(c.wait_exit(60)) << c.err();
    EXPECT_EQ(c.status(), g.status) << c.err();
    EXPECT_NE(c.err().find(g.message), std::string::npos) << c.err();
    EXPECT_EQ(c.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrabRefuses,
    ::testing::Values(
        GrabRefusal{"UnknownPort",
                    {"-q", "-n", "1", "-o", "DIR/f.png", "com18"},
                    2,
                    "vorn_cam_grab: \\\\.\\COM18 (com18): no such device (is it plugged in? see vorn_cam_grab "
                    "--list-ports)\r\n"},
        GrabRefusal{"StrftimeColon",
                    {"-q", "-n", "1", "--strftime", "-o", "DIR/%H:%M:%S.png", "com18"},
                    64,
                    "makes file names with ':', which file names on this system cannot hold (write %H%M%S for %T "
                    "or %H:%M:%S)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --list-ports: each port Windows lists, by its friendly name where
// SetupAPI has one. Wine registers no port devices, so only the path of a
// port without one is reached here: the name alone, as it is typed.
TEST(GrabListPorts, NamesAPortWithoutAFriendlyNameAsItIsTyped)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com9", sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"--list-ports", "com9"}, program_exe("vorn_cam_grab"), true));
    ASSERT_TRUE(c.wait_exit(60)) << c.err();
    EXPECT_EQ(c.status(), 0) << c.err();
    std::string line;
    std::istringstream out(c.out());
    bool listed = false;
    while (std::getline(out, line))
        if (line.rfind("\\\\.\\COM9 ", 0) == 0) {
            listed = true;
            EXPECT_NE(line.find("can be opened"), std::string::npos) << line;
            EXPECT_EQ(line.find('('), std::string::npos) << "a friendly name Wine does not have: " << line;
        }
    EXPECT_TRUE(listed) << c.out();
}

// --probe on a port named as typed: the mapped name is listed, and the
// board behind it answers.
TEST(GrabListPorts, ProbesAPortNamedAsTyped)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com12", sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"--list-ports", "--probe", "com12"}, program_exe("vorn_cam_grab"), true));
    ASSERT_TRUE(c.wait_exit(60)) << c.out() << c.err();
    EXPECT_EQ(c.status(), 0) << c.err();
    char line[128];
    snprintf(line, sizeof line, "\r\n%-32s answers like a board\r\n", "\\\\.\\COM12");
    EXPECT_NE(("\r\n" + c.out()).find(line), std::string::npos) << c.out();
}

// ---- Names outside the ANSI code page ----------------------------------------

// Wine's ANSI code page here is 1252, which holds no 写真: such a name
// reaches a program whole only through the wide command line, and opens
// only through the wide calls, unless the program's manifest makes UTF-8
// the code page of the A calls (activeCodePage), which Windows before 10
// 1903 ignores and Wine 8 follows. So each test runs the program as built
// and a copy of it with that element renamed, as such a Windows runs it.
const std::string PHOTO = "写真";

struct Build {
    const char* name;
    bool ansi;  // the copy without the manifest's code page
};
const Build kBuilds[] = {{"as built", false}, {"without the manifest's UTF-8", true}};

std::string build_exe(const std::string& program, const Build& b)
{
    if (!b.ansi)
        return program_exe(program);
    static vorntest::TempDir copies;
    const std::string copy = copies.path() + "/" + program + ".exe";
    struct stat st;
    if (stat(copy.c_str(), &st) != 0) {
        std::string bytes = file_bytes(program_exe(program));
        const std::string tag = "activeCodePage", other = "activeCodePagX";  // the same length
        for (size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at))
            bytes.replace(at, tag.size(), other);
        std::ofstream(copy, std::ios::binary) << bytes;
        chmod(copy.c_str(), 0755);
    }
    return copy;
}

// C:\写真 of the prefix, new for each use and removed after it.
class PhotoFolder {
public:
    PhotoFolder() : path_(WinePrefix::drive_c() + "/" + PHOTO)
    {
        remove();
        made_ = mkdir(path_.c_str(), 0700) == 0;
    }
    ~PhotoFolder() { remove(); }
    bool made() const { return made_; }
    const std::string& path() const { return path_; }
    // Its name in the programs' words.
    static std::string win() { return "C:\\" + PHOTO; }

private:
    void remove() { vorntest::run({"/bin/rm", "-rf", path_}, 30); }
    std::string path_;
    bool made_ = false;
};

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// grab -o C:\写真\写真.jpg: the file is the board's JPEG, and the line that
// names it carries the name in UTF-8 to a pipe.
TEST(GrabNames, SavesIntoAFolderAndFileOutsideTheCodePageAndNamesThemInUtf8)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com5", sim.device()));
    const std::string file = PhotoFolder::win() + "\\" + PHOTO + ".jpg";
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.name);
        PhotoFolder folder;
        ASSERT_TRUE(folder.made()) << folder.path();
        const size_t before = vorntest::jpeg_streams(sim).size();
        Child c;
        ASSERT_TRUE(WinePrefix::start(c, {"-n", "1", "-o", file, "com5"}, build_exe("vorn_cam_grab", b), true));
        ASSERT_TRUE(c.wait_exit(60)) << c.err();
        ASSERT_EQ(c.status(), 0) << c.err();
        auto streams = vorntest::jpeg_streams(sim);
        ASSERT_EQ(streams.size(), before + 1);
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{PHOTO + ".jpg"});
        EXPECT_EQ(file_bytes(folder.path() + "/" + PHOTO + ".jpg"),
                  std::string(streams.back().begin(), streams.back().end()));
        EXPECT_NE(c.err().find("\r\nframe 1/1 " + file + ": "), std::string::npos) << c.err();
    }
}

// On a console of its own: the console shows the characters, not one for
// each byte of their UTF-8 (what a C library's write gives there under
// Wine, and a console's code page other than UTF-8), in grab's opening and
// status lines, and in the server's last words, which are written straight
// to the handle (they may come from a thread that must not take the C
// library's lock). The port is a DOS device \\.\写真.
TEST(GrabNames, AConsoleShowsTheNamesWhole)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port(PHOTO, sim.device()));
    const std::string pattern = PhotoFolder::win() + "\\" + PHOTO + "%d.jpg";
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.name);
        PhotoFolder folder;
        ASSERT_TRUE(folder.made()) << folder.path();
        OnTerminal t({"wine", build_exe("vorn_cam_grab", b), "-n", "2", "-o", pattern, "\\\\.\\" + PHOTO});
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.wait_exit(60)) << t.shown();
        EXPECT_EQ(t.status(), 0) << t.shown();
        EXPECT_NE(t.shown().find("snapon\\\\.\\" + PHOTO + "Loading"), std::string::npos) << t.shown();
        for (const char* n : {"1", "2"})
            EXPECT_NE(t.shown().find("line" + PhotoFolder::win() + "\\" + PHOTO + n + ".jpg"), std::string::npos)
                << t.shown();
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{PHOTO + "1.jpg", PHOTO + "2.jpg"}));

        OnTerminal serve({"wine", build_exe("vorn_cam_serve", b), "\\\\.\\" + PHOTO + "2"});
        ASSERT_TRUE(serve.started());
        ASSERT_TRUE(serve.wait_exit(60)) << serve.shown();
        EXPECT_EQ(serve.status(), 2) << serve.shown();
        EXPECT_NE(serve.shown().find("vorn_cam_serve:\\\\.\\" + PHOTO + "2:nosuchdevice"), std::string::npos)
            << serve.shown();
    }
}

struct ContinueCase {
    const char* name;
    std::string existing;  // in C:\写真
    std::string pattern;   // after C:\写真\ .
    std::string next;
};

void PrintTo(const ContinueCase& c, std::ostream* os)
{
    *os << c.name;
}

class GrabContinue : public ::testing::TestWithParam<ContinueCase> {};

// --continue with a Windows path, '\' between its folders, in a folder
// named outside the code page: the number after the highest one there, for
// names of that folder in and outside the code page.
TEST_P(GrabContinue, NumbersAfterTheHighestFileThere)
{
    const ContinueCase& k = GetParam();
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com6", sim.device()));
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.name);
        PhotoFolder folder;
        ASSERT_TRUE(folder.made()) << folder.path();
        std::ofstream(folder.path() + "/" + k.existing) << "an older picture";
        Child c;
        ASSERT_TRUE(WinePrefix::start(
            c, {"-q", "-t", "gray8", "-n", "1", "--continue", "-o", PhotoFolder::win() + "\\" + k.pattern, "com6"},
            build_exe("vorn_cam_grab", b), true));
        ASSERT_TRUE(c.wait_exit(60)) << c.err();
        ASSERT_EQ(c.status(), 0) << c.err();
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{k.existing, k.next}));
        EXPECT_TRUE(vorntest::parse_png(file_bytes(folder.path() + "/" + k.next)).ok) << k.next;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, GrabContinue,
                         ::testing::Values(ContinueCase{"InTheCodePage", "f0041.png", "f%04d.png", "f0042.png"},
                                           ContinueCase{"OutsideIt", PHOTO + "0007.png", PHOTO + "%04d.png",
                                                        PHOTO + "0008.png"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --exec gets the file's name whole: cmd's copy, run in a folder of its
// own, makes a copy under the same name there.
TEST(GrabExecNames, TheCommandGetsTheFilesNameWhole)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com7", sim.device()));
    const std::string name = PHOTO + ".jpg";
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.name);
        PhotoFolder folder;
        ASSERT_TRUE(folder.made()) << folder.path();
        vorntest::TempDir cwd;
        vorntest::Result r = vorntest::run({"/bin/sh", "-c", "cd \"$0\" && exec wine \"$@\"", cwd.path(),
                                            build_exe("vorn_cam_grab", b), "-q", "-n", "1", "--exec",
                                            "cmd /c copy /b", "-o", PhotoFolder::win() + "\\" + name, "com7"},
                                           90);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string saved = file_bytes(folder.path() + "/" + name);
        ASSERT_FALSE(saved.empty()) << r.err;
        EXPECT_EQ(names_in(cwd.path()), std::vector<std::string>{name}) << r.out;
        EXPECT_EQ(file_bytes(cwd.path() + "/" + name), saved);
    }
}

// The server opens a port by a name outside the code page (a DOS device
// \\.\写真) and says it in UTF-8 where the port cannot be opened; its
// --auth-file reads C:\写真\写真.txt and lets its user in.
TEST(ServeNames, OpensAPortNamedOutsideTheCodePage)
{
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port(PHOTO, sim.device()));
    PhotoFolder folder;
    ASSERT_TRUE(folder.made());
    ASSERT_EQ(vorntest::run({"/usr/bin/htpasswd", "-cbB", folder.path() + "/" + PHOTO + ".txt", "alice", "apple pie"})
                  .status,
              0);
    for (const Build& b : kBuilds) {
        SCOPED_TRACE(b.name);
        const std::string exe = build_exe("vorn_cam_serve", b);
        Child c;
        ASSERT_TRUE(WinePrefix::start(c, {"--listen", "127.0.0.1:0", "\\\\.\\" + PHOTO}, exe, true));
        ASSERT_TRUE(c.wait_stdout("/\r\n", 60)) << c.out() << c.err();
        const std::string mark = "vorn_cam_serve: listening on ";
        size_t at = c.out().find(mark);
        ASSERT_NE(at, std::string::npos) << c.out();
        const std::string url = c.out().substr(at + mark.size(), c.out().find("\r\n", at) - at - mark.size());
        std::string status;
        const double deadline = vorntest::now_s() + 60;
        while (status.find("\"board\":\"up\"") == std::string::npos && vorntest::now_s() < deadline) {
            status = vorntest::run({"/usr/bin/curl", "-s", "--max-time", "10", url + "status.json"}, 20).out;
            c.wait_exit(0.2);
        }
        EXPECT_NE(status.find("\"board\":\"up\""), std::string::npos) << status << c.err();
        c.signal(SIGINT);
        ASSERT_TRUE(c.wait_exit(30)) << c.err();
        EXPECT_EQ(c.status(), 0) << c.err();

        const std::string missing = "\\\\.\\" + PHOTO + "2";
        Child m;
        ASSERT_TRUE(WinePrefix::start(m, {missing}, exe, true));
        ASSERT_TRUE(m.wait_exit(60)) << m.err();
        EXPECT_EQ(m.status(), 2) << m.err();
        EXPECT_EQ(m.err().rfind("vorn_cam_serve: " + missing + ": no such device", 0), 0u) << m.err();

        Child a;
        ASSERT_TRUE(WinePrefix::start(a,
                                      {"--auth-file", PhotoFolder::win() + "\\" + PHOTO + ".txt", "--listen",
                                       "127.0.0.1:0", "\\\\.\\" + PHOTO},
                                      exe, true));
        ASSERT_TRUE(a.wait_stdout("/\r\n", 60)) << a.out() << a.err();
        at = a.out().find(mark);
        ASSERT_NE(at, std::string::npos) << a.out();
        const std::string guarded = a.out().substr(at + mark.size(), a.out().find("\r\n", at) - at - mark.size());
        EXPECT_EQ(status_with(guarded, ""), 401);
        EXPECT_EQ(status_with(guarded, "alice:apple pie"), 200);
        a.signal(SIGINT);
        ASSERT_TRUE(a.wait_exit(30)) << a.err();
    }
}

// ---- vorn_cam_serve.exe -----------------------------------------------------

struct ServeCase {
    const char* port;  // in dosdevices/
    const char* word;  // the port as the server is given it
};

void PrintTo(const ServeCase& c, std::ostream* os)
{
    *os << c.word;
}

class Serve : public ::testing::TestWithParam<ServeCase> {};

// The server on Winsock, reached by curl from Linux: the snapshot as the
// board sent it, parts of the stream, the status; on a low port and on one
// that opens only as \\.\COMN.
TEST_P(Serve, SnapshotStreamAndStatusOverWinsock)
{
    const ServeCase& sc = GetParam();
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port(sc.port, sim.device()));
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {"--listen", "127.0.0.1:0", sc.word}, program_exe("vorn_cam_serve"), true));
    const std::string mark = "vorn_cam_serve: listening on ";
    ASSERT_TRUE(c.wait_stdout("/\r\n", 60)) << c.out() << c.err();
    size_t at = c.out().find(mark);
    ASSERT_NE(at, std::string::npos) << c.out();
    const std::string url = c.out().substr(at + mark.size(), c.out().find("\r\n", at) - at - mark.size());
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    auto curl = [&](const std::vector<std::string>& extra, const std::string& path) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-S", "--max-time", "20"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url + path);
        return vorntest::run(argv, 30);
    };
    // The status, until two frames have been captured.
    std::string status;
    const double deadline = vorntest::now_s() + 60;
    while (vorntest::now_s() < deadline) {
        status = curl({}, "status.json").out;
        if (status.find("\"frames\":") != std::string::npos &&
            strtoul(status.c_str() + status.find("\"frames\":") + 9, nullptr, 10) >= 2)
            break;
        c.wait_exit(0.2);
    }
    EXPECT_NE(status.find("\"board\":\"up\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"type\":\"jpeg\""), std::string::npos) << status;

    vorntest::Result jpg = curl({"-D", "-"}, "snapshot.jpg");
    vorntest::Result stream = curl({"--max-time", "3"}, "stream");
    sim.stop();
    auto streams = vorntest::jpeg_streams(sim);

    size_t body = jpg.out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << jpg.out.substr(0, 300);
    std::string head = jpg.out.substr(0, body);
    ASSERT_NE(head.find("200"), std::string::npos) << head;
    size_t xf = head.find("X-Frame: ");
    ASSERT_NE(xf, std::string::npos) << head;
    unsigned long n = strtoul(head.c_str() + xf + 9, nullptr, 10);
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, streams.size());
    EXPECT_EQ(jpg.out.substr(body + 4), std::string(streams[n - 1].begin(), streams[n - 1].end()))
        << "snapshot " << n << " is not the board's JPEG byte for byte";

    // Parts of the stream, each a frame the board sent.
    int parts = 0;
    for (size_t p = stream.out.find("X-Frame: "); p != std::string::npos; p = stream.out.find("X-Frame: ", p + 1)) {
        unsigned long k = strtoul(stream.out.c_str() + p + 9, nullptr, 10);
        size_t start = stream.out.find("\r\n\r\n", p);
        ASSERT_NE(start, std::string::npos);
        ASSERT_GE(k, 1u);
        ASSERT_LE(k, streams.size());
        const std::string want(streams[k - 1].begin(), streams[k - 1].end());
        if (stream.out.size() >= start + 4 + want.size()) {
            EXPECT_EQ(stream.out.substr(start + 4, want.size()), want) << "part of frame " << k;
            parts++;
        }
    }
    EXPECT_GE(parts, 1) << stream.out.substr(0, 300);

    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(30)) << c.err();
    EXPECT_EQ(c.status(), 0) << c.err();
}

INSTANTIATE_TEST_SUITE_P(Ports, Serve, ::testing::Values(ServeCase{"com8", "com8"}, ServeCase{"com12", "com12"}),
                         [](const auto& info) { return std::string(info.param.word); });

// Why the server cannot listen is said in words, not as a Winsock number
// (Wine's FormatMessage has none for Winsock codes): a port another
// program holds, an address that is not this machine's.
TEST(ServeListen, SaysInWordsWhyItCannotListen)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com8", sim.device()));
    const struct {
        std::string listen, message;
    } cases[] = {
        {taken, "vorn_cam_serve: " + taken + " is in use by another program\r\n"},
        {"192.0.2.1:8080",
         "vorn_cam_serve: cannot listen on 192.0.2.1:8080: the address is not one of this machine's\r\n"},
    };
    for (const auto& k : cases) {
        Child c;
        ASSERT_TRUE(WinePrefix::start(c, {"--listen", k.listen, "com8"}, program_exe("vorn_cam_serve"), true));
        ASSERT_TRUE(c.wait_exit(60)) << c.err();
        EXPECT_EQ(c.status(), 18) << k.listen << ": " << c.err();
        EXPECT_NE(c.err().find(k.message), std::string::npos) << c.err();
        EXPECT_EQ(c.err().find("Win32 error"), std::string::npos) << c.err();
    }
    close(fd);
}

// ---- Passwords on Windows ---------------------------------------------------

// A line of the server's --hash-password, Linux's or (under Wine) Windows',
// the password through a pipe; the line without its end.
std::string hash_line(bool windows, const std::string& user, const std::string& password)
{
    std::vector<std::string> argv = {VORN_CAM_SERVE_BIN};
    if (windows)
        argv = {"/bin/sh", "-c", "exec wine \"$0\" \"$@\"", program_exe("vorn_cam_serve")};
    argv.insert(argv.end(), {"--hash-password", user});
    vorntest::Result r = vorntest::run(argv, 60, password + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string line = r.out.substr(0, r.out.find_first_of("\r\n"));
    EXPECT_EQ(line.rfind(user + ":$2y$12$", 0), 0u) << r.out;
    return line;
}

// A server (Windows' under Wine, or Linux's) with --auth-file file on the
// board sim: its URL once it listens, empty when it did not.
std::string start_auth_server(Child& c, bool windows, const std::string& file, BoardSim& sim)
{
    const std::string mark = "vorn_cam_serve: listening on ";
    if (windows) {
        if (!WinePrefix::map_port("com9", sim.device()) ||
            !WinePrefix::start(c, {"--auth-file", win_path(file), "--listen", "127.0.0.1:0", "com9"},
                               program_exe("vorn_cam_serve"), true))
            return "";
    } else if (!c.start({VORN_CAM_SERVE_BIN, "--auth-file", file, "--listen", "127.0.0.1:0", sim.device()})) {
        return "";
    }
    if (!c.wait_stdout(windows ? "/\r\n" : "/\n", 60))
        return "";
    size_t at = c.out().find(mark);
    if (at == std::string::npos)
        return "";
    size_t end = c.out().find_first_of("\r\n", at);
    return c.out().substr(at + mark.size(), end - at - mark.size());
}

// On a Windows console --hash-password asks twice and shows neither
// password; the passwords differing is refused with the usage status.
// Returns the line made (whitespace cut, as the console shows it).
std::string hash_on_console(const std::string& user, const std::string& second, int status)
{
    OnTerminal t({"wine", program_exe("vorn_cam_serve"), "--hash-password", user});
    EXPECT_TRUE(t.started());
    if (!t.wait_for("Password", 60) || !t.wait_raw(30)) {
        ADD_FAILURE() << "no prompt: " << t.shown();
        return "";
    }
    t.type("apple pie\r");
    if (!t.wait_for("again:", 60) || !t.wait_raw(30)) {
        ADD_FAILURE() << "no second prompt: " << t.shown();
        return "";
    }
    t.type(second + "\r");
    EXPECT_TRUE(t.wait_exit(60)) << t.shown();
    EXPECT_EQ(t.status(), status) << t.shown();
    EXPECT_NE(t.shown().find("Passwordfor" + user + ":"), std::string::npos) << t.shown();
    EXPECT_EQ(t.shown().find("apple"), std::string::npos) << "a password was echoed: " << t.shown();
    size_t at = t.shown().find(user + ":$2y$12$");
    if (status != 0) {
        EXPECT_NE(t.shown().find("vorn_cam_serve:thepasswordsdiffer;nothingwaswritten"), std::string::npos)
            << t.shown();
        EXPECT_EQ(at, std::string::npos) << t.shown();
        return "";
    }
    EXPECT_NE(at, std::string::npos) << t.shown();
    return at == std::string::npos ? "" : t.shown().substr(at, user.size() + 1 + 60);
}

// bcrypt lines made by Linux's htpasswd -B (in each of bcrypt's three
// spellings), by Linux's --hash-password and by Windows' (from a pipe and
// on a console) let their users into the Windows server, on a mapped COM
// port, and into the Linux server from the same file; no credentials or a
// wrong password is 401.
TEST(ServeAuth, BcryptLinesFromHtpasswdAndBothHashCommandsLetInOnWindows)
{
    vorntest::TempDir dir;
    vorntest::Result htpasswd = vorntest::run({"/usr/bin/htpasswd", "-nbB", "alice", "apple pie"});
    ASSERT_EQ(htpasswd.status, 0) << htpasswd.err;
    const std::string alice = htpasswd.out.substr(0, htpasswd.out.find('\n'));
    ASSERT_EQ(alice.rfind("alice:$2y$", 0), 0u) << alice;
    // For a password of ASCII bytes the three spellings hash alike.
    std::string bert = "bert" + alice.substr(5), bella = bert;
    bert.replace(7, 1, "b");
    bella.replace(0, 4, "bella").replace(8, 1, "a");
    EXPECT_EQ(hash_on_console("dora", "apple pies", 64), "");
    struct User {
        std::string name, password, line;
    } users[] = {
        {"alice", "apple pie", alice},
        {"bert", "apple pie", bert},
        {"bella", "apple pie", bella},
        {"carol", "c0rn:flakes", hash_line(false, "carol", "c0rn:flakes")},
        {"dave", "d1ce d0g", hash_line(true, "dave", "d1ce d0g")},
        {"jürgen", "k3ks", hash_line(true, "jürgen", "k3ks")},  // a name in UTF-8 from the wide command line
        {"dora", "apple pie", hash_on_console("dora", "apple pie", 0)},
    };
    std::string text;
    for (const User& u : users)
        text += u.line + "\r\n";
    const std::string file = dir.path() + "/users";
    std::ofstream(file, std::ios::binary) << text;

    for (bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "Windows" : "Linux");
        BoardSim sim(vorntest::quick_sim());
        ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
        Child c;
        const std::string url = start_auth_server(c, windows, file, sim);
        ASSERT_FALSE(url.empty()) << c.out() << c.err();
        EXPECT_EQ(status_with(url, ""), 401);
        for (const User& u : users) {
            SCOPED_TRACE(u.name);
            EXPECT_EQ(status_with(url, u.name + ":" + u.password), 200);
            EXPECT_EQ(status_with(url, u.name + ":" + u.password + "!"), 401);
        }
        c.signal(SIGINT);
        ASSERT_TRUE(c.wait_exit(30)) << c.err();
        EXPECT_EQ(c.status(), 0) << c.err();
    }
}

// SHA-256 and SHA-512 crypt lines, which the Linux server checks, are
// refused by the Windows server at start with the line and both ways to
// make a bcrypt one.
TEST(ServeAuth, RefusesShaCryptLinesOnWindowsNamingTheLineAndTheRemedy)
{
    vorntest::TempDir dir;
    const std::string file = dir.path() + "/users";
    ASSERT_EQ(vorntest::run({"/usr/bin/htpasswd", "-cbB", file, "alice", "apple pie"}).status, 0);
    struct Case {
        const char* option;
        const char* kind;
    } cases[] = {{"-5", "SHA-512 crypt ($6$)"}, {"-2", "SHA-256 crypt ($5$)"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.option);
        ASSERT_EQ(vorntest::run({"/usr/bin/htpasswd", "-b", k.option, file, "carol", "c0rn:flakes"}).status, 0);
        BoardSim sim(vorntest::quick_sim());
        ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
        ASSERT_TRUE(WinePrefix::map_port("com9", sim.device()));
        Child c;
        ASSERT_TRUE(WinePrefix::start(c, {"--auth-file", win_path(file), "--listen", "127.0.0.1:0", "com9"},
                                      program_exe("vorn_cam_serve"), true));
        ASSERT_TRUE(c.wait_exit(60)) << c.err();
        EXPECT_EQ(c.status(), 64) << c.err();
        EXPECT_EQ(c.out(), "");
        const std::string path = win_path(file);
        EXPECT_EQ(c.err(), "vorn_cam_serve: " + path + ", line 2: user carol has a " + k.kind +
                               " hash, which this build does not check; only bcrypt is: set the password again "
                               "with htpasswd -B " +
                               path + " carol, or make its line with vorn_cam_serve --hash-password carol\r\n");
    }
}

// The Windows zip (scripts/package-windows.sh, VORN_WIN_ZIP): the programs,
// their manual pages as text, the README and docs/windows.md, the licences
// of the project and of every library linked in, the project's source and
// where the libraries' sources are; each program needs no DLL beyond
// Windows' own and starts from the unpacked folder.
TEST(Package, HoldsTheProgramsPagesLicencesAndSourcesAndNeedsNoOtherDll)
{
    const char* zip = getenv("VORN_WIN_ZIP");
    if (!zip || !*zip)
        GTEST_SKIP() << "VORN_WIN_ZIP is not set (scripts/test-windows.sh sets it)";
    vorntest::TempDir dir;
    ASSERT_EQ(vorntest::run({"/usr/bin/unzip", "-q", zip, "-d", dir.path()}, 60).status, 0);
    std::string name = std::string(zip).substr(std::string(zip).rfind('/') + 1);
    const std::string top = dir.path() + "/" + name.substr(0, name.size() - 4) + "/";

    // What Windows itself provides; anything else would have to ship.
    const std::set<std::string> windows_own = {
        "advapi32.dll", "bcrypt.dll",   "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",    "imm32.dll",
        "iphlpapi.dll", "kernel32.dll", "msvcrt.dll",   "mswsock.dll",  "ole32.dll",   "oleaut32.dll", "shell32.dll",
        "setupapi.dll", "shlwapi.dll",  "user32.dll",   "version.dll",  "winmm.dll",   "winspool.drv", "ws2_32.dll"};
    for (const char* program : {"vorn_cam_serial", "vorn_cam_grab", "vorn_cam_serve"}) {
        SCOPED_TRACE(program);
        const std::string exe = top + "bin/" + program + ".exe";
        vorntest::Result dump = vorntest::run({"/usr/bin/x86_64-w64-mingw32-objdump", "-p", exe}, 60);
        ASSERT_EQ(dump.status, 0) << exe << " is missing or not a program";
        std::istringstream lines(dump.out);
        int dlls = 0;
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find("DLL Name: ");
            if (at == std::string::npos)
                continue;
            std::string dll = line.substr(at + 10);
            for (char& ch : dll)
                ch = (char)tolower((unsigned char)ch);
            EXPECT_TRUE(windows_own.count(dll)) << program << " needs " << dll;
            dlls++;
        }
        EXPECT_GT(dlls, 0) << dump.out;

        std::string page = file_text(top + "man/" + program + ".txt");
        EXPECT_NE(page.find("NAME\r\n       " + std::string(program)), std::string::npos) << page.substr(0, 300);
        std::smatch unset;
        EXPECT_FALSE(std::regex_search(page, unset, std::regex("@[A-Z_]+@"))) << "an unconfigured name in the page: "
                                                                             << unset.str();
        EXPECT_EQ(page.find('\b'), std::string::npos) << "terminal overstrikes in the page";
    }
    // The reader from the unpacked folder, under Wine: its help, status 1.
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, {}, top + "bin/vorn_cam_serial.exe"));
    ASSERT_TRUE(c.wait_exit(60));
    EXPECT_EQ(c.status(), 1);
    EXPECT_NE(c.out().find(crlf("NOTE: Use Ctrl-c to interrupt the execution\n")), std::string::npos) << c.out();

    EXPECT_EQ(file_bytes(top + "doc/README.txt"), crlf(file_bytes(std::string(VORN_SOURCE_DIR) + "/README.md")));
    EXPECT_EQ(file_bytes(top + "doc/windows.txt"), crlf(file_bytes(std::string(VORN_SOURCE_DIR) + "/docs/windows.md")));
    EXPECT_EQ(
        file_text(top + "LICENSE.txt").rfind("MIT License\r\n\r\nCopyright (c) 2026 Vorn-CAM PC software team", 0), 0u);
    struct Licence {
        const char* file;
        const char* words;
    };
    for (const Licence& l :
         {Licence{"FLTK.txt", "FLTK License"}, Licence{"libmicrohttpd.txt", "GNU LESSER GENERAL PUBLIC LICENSE"},
          Licence{"libjpeg-turbo.txt", "libjpeg-turbo Licenses"},
          Licence{"libjpeg-turbo-README.ijg.txt", "Independent JPEG Group"},
          Licence{"libpng.txt", "PNG Reference Library License"}, Licence{"libgd.txt", "Credits and license terms"},
          Licence{"crypt_blowfish.txt", "No copyright is claimed, and the software is hereby placed in the public"},
          Licence{"zlib.txt", "Jean-loup Gailly and Mark Adler"}, Licence{"mingw-w64-runtime.txt", "winpthreads"}})
        EXPECT_NE(file_text(top + "licences/" + l.file).find(l.words), std::string::npos) << l.file;

    // Where the sources are: ours in the package, the libraries' releases
    // by repository, tag and commit.
    std::string sources = file_text(top + "SOURCES.txt");
    for (const char* words :
         {"fltk/fltk, tag release-1.3.8", "3600522ae7d2244b69552458e4d82f869a36067b",
          "Karlson2k/libmicrohttpd, tag v0.9.75", "940041ad78b4fb8d0f04066046a65bbe3c390fd4",
          "libgd/libgd, tag gd-2.3.3", "b5319a41286107b53daa0e08e402aa1819764bdc",
          "openwall/crypt_blowfish, release 1.3", "3354bb81eea489e972b0a7c63231514ab34f73a0", "-DVORN_WIN_DEPS=PREFIX"})
        EXPECT_NE(sources.find(words), std::string::npos) << words;
    vorntest::Result tar = vorntest::run({"/bin/sh", "-c", "tar tzf \"$0\"/source/*-src.tar.gz", top}, 60);
    EXPECT_EQ(tar.status, 0);
    for (const char* f : {"/CMakeLists.txt", "/src/vornCAM.cpp", "/platform/win32/vornSignal.cpp", "/LICENSE"})
        EXPECT_NE(tar.out.find(f), std::string::npos) << f << " is not in the source";
}

// ---- Resources and the installer --------------------------------------------

const std::vector<std::string> WINDOWS_PROGRAMS = {"vorn_cam_serial", "vorn_cam_grab", "vorn_cam_serve"};

// One resource type of a program as it is stored (14 the icon group, 16 the
// version, 24 the manifest), read from the file by icoutils' wrestool.
std::string resource(const std::string& exe, int type)
{
    vorntest::Result r = vorntest::run({"/usr/bin/wrestool", "-x", "--raw", "-t", std::to_string(type), exe}, 60);
    return r.status == 0 ? r.out : "";
}

unsigned le16(const std::string& d, size_t at)
{
    return at + 2 <= d.size() ? (unsigned)(uint8_t)d[at] | (unsigned)(uint8_t)d[at + 1] << 8 : 0;
}

uint32_t le32(const std::string& d, size_t at)
{
    return (uint32_t)le16(d, at) | (uint32_t)le16(d, at + 2) << 16;
}

// A version resource as Windows reads it: its fixed part and the strings of
// its string tables.
struct VersionInfo {
    bool fixed = false;  // VS_FIXEDFILEINFO found, with its signature
    uint32_t file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0, file_type = 0;
    std::map<std::string, std::string> strings;
};

// Walks the VS_VERSIONINFO tree: each node is its length, its value's
// length, its type (1: text), a NUL-ended UTF-16 key, the value and the
// children, each part on a 4-byte boundary. The strings are the nodes
// three deep (StringFileInfo, a language's table, the string).
VersionInfo parse_version(const std::string& d)
{
    VersionInfo v;
    auto align = [](size_t at) { return (at + 3) & ~(size_t)3; };
    auto text = [&](size_t at, size_t end, size_t* after) {
        std::string s;
        for (; at + 2 <= end && le16(d, at) != 0; at += 2) {
            unsigned ch = le16(d, at);
            if (ch < 0x80) {
                s += (char)ch;
            } else if (ch < 0x800) {
                s += (char)(0xC0 | ch >> 6);
                s += (char)(0x80 | (ch & 0x3F));
            } else {
                s += (char)(0xE0 | ch >> 12);
                s += (char)(0x80 | (ch >> 6 & 0x3F));
                s += (char)(0x80 | (ch & 0x3F));
            }
        }
        *after = at + 2;
        return s;
    };
    std::function<void(size_t, size_t, int)> nodes = [&](size_t at, size_t end, int depth) {
        while (at + 6 <= end) {
            size_t len = le16(d, at), vlen = le16(d, at + 2), type = le16(d, at + 4);
            if (len < 6 || at + len > end)
                return;
            size_t value;
            std::string key = text(at + 6, at + len, &value);
            value = align(value);
            size_t bytes = type == 1 ? vlen * 2 : vlen;
            if (depth == 0 && key == "VS_VERSION_INFO" && bytes >= 52 && le32(d, value) == 0xFEEF04BD) {
                v.fixed = true;
                v.file_ms = le32(d, value + 8);
                v.file_ls = le32(d, value + 12);
                v.product_ms = le32(d, value + 16);
                v.product_ls = le32(d, value + 20);
                v.file_type = le32(d, value + 36);
            }
            if (depth == 3 && type == 1) {
                size_t unused;
                v.strings[key] = text(value, std::min(value + bytes, at + len), &unused);
            }
            nodes(align(value + bytes), at + len, depth + 1);
            at = align(at + len);
        }
    };
    nodes(0, d.size(), 0);
    return v;
}

struct ResourceCase {
    const char* program;
    const char* description;  // its manual page's NAME line
};

void PrintTo(const ResourceCase& c, std::ostream* os)
{
    *os << c.program;
}

class Resources : public ::testing::TestWithParam<ResourceCase> {};

// The version Windows shows of each program (Explorer's Details, the
// installer's version checks), from the project's version and LICENSE.
TEST_P(Resources, VersionIsTheProjectsWithItsLicence)
{
    const ResourceCase& rc = GetParam();
    const std::string exe = program_exe(rc.program);
    VersionInfo v = parse_version(resource(exe, 16));
    ASSERT_TRUE(v.fixed) << exe << " has no version resource";
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(sscanf(VORN_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
    EXPECT_EQ(v.file_ms, major << 16 | minor);
    EXPECT_EQ(v.file_ls, patch << 16);
    EXPECT_EQ(v.product_ms, v.file_ms);
    EXPECT_EQ(v.product_ls, v.file_ls);
    EXPECT_EQ(v.file_type, 1u) << "not VFT_APP";
    const std::map<std::string, std::string> want = {
        {"CompanyName", "Vorn-CAM PC software team"},
        {"FileDescription", rc.description},
        {"FileVersion", VORN_VERSION},
        {"InternalName", rc.program},
        {"LegalCopyright", "Copyright (c) 2026 Vorn-CAM PC software team. MIT License"},
        {"OriginalFilename", std::string(rc.program) + ".exe"},
        {"ProductName", "Vorn-CAM"},
        {"ProductVersion", VORN_VERSION}};
    EXPECT_EQ(v.strings, want);
}

// The manifest as the loader reads it: each setting in its own namespace
// (one in another is ignored without a word), and no DPI awareness, so
// that the system scales the reader's window. Parsed by Python's XML
// parser: Windows refuses to start a program whose manifest is not well
// formed.
TEST_P(Resources, ManifestAsksForWindows10And11LongPathsAndUtf8)
{
    const std::string manifest = resource(program_exe(GetParam().program), 24);
    ASSERT_NE(manifest, "") << "no manifest";
    const char* facts = R"(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
v1, v3 = '{urn:schemas-microsoft-com:asm.v1}', '{urn:schemas-microsoft-com:asm.v3}'
compat = '{urn:schemas-microsoft-com:compatibility.v1}'
print(root.tag, root.get('manifestVersion'))
for e in root.iterfind(compat + 'compatibility/' + compat + 'application/' + compat + 'supportedOS'):
    print('supportedOS', e.get('Id'))
for e in root.iterfind(v3 + 'trustInfo/' + v3 + 'security/' + v3 + 'requestedPrivileges/' + v3 + '*'):
    print(e.tag, e.get('level'))
for e in root.iterfind(v3 + 'application/' + v3 + 'windowsSettings/*'):
    print(e.tag, e.text.strip())
)";
    vorntest::Result r = vorntest::run({"/usr/bin/python3", "-c", facts}, 60, manifest);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{urn:schemas-microsoft-com:asm.v1}assembly 1.0\n"
              "supportedOS {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\n"
              "{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel asInvoker\n"
              "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware true\n"
              "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage UTF-8\n");
}

// The icon Explorer and the taskbar show: 16 to 256 pixels, each size's
// picture present.
TEST_P(Resources, IconHasEachSize)
{
    const std::string exe = program_exe(GetParam().program);
    const std::string group = resource(exe, 14);
    ASSERT_GE(group.size(), 6u) << "no icon";
    ASSERT_EQ(le16(group, 2), 1u) << "not an icon group";
    std::set<unsigned> sizes;
    vorntest::Result list = vorntest::run({"/usr/bin/wrestool", "-l", "-t", "3", exe}, 60);
    for (unsigned k = 0; k < le16(group, 4) && 6 + 14 * (k + 1) <= group.size(); k++) {
        size_t entry = 6 + 14 * k;
        unsigned width = (uint8_t)group[entry];
        sizes.insert(width == 0 ? 256 : width);
        EXPECT_NE(list.out.find("--name=" + std::to_string(le16(group, entry + 12)) + " "), std::string::npos)
            << "the picture of size " << width << " is missing";
    }
    EXPECT_EQ(sizes, (std::set<unsigned>{16, 32, 48, 256}));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Resources,
    ::testing::Values(ResourceCase{"vorn_cam_serial", "Show the frames of the Vorn-CAM camera board in a window"},
                      ResourceCase{"vorn_cam_grab", "Capture frames from the Vorn-CAM camera board into files"},
                      ResourceCase{"vorn_cam_serve", "Serve the Vorn-CAM camera board's frames over HTTP"}),
    [](const auto& info) { return std::string(info.param.program); });

// The manifest's UTF-8 code page at work: a name outside the system's ANSI
// code page reaches grab whole (Wine follows activeCodePage as Windows 10
// 1903 and later do); without it the name would arrive as '?'.
TEST(ResourcesCodePage, BringsANameOutsideTheAnsiCodePageWholeToGrab)
{
    vorntest::TempDir dir;
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com4", sim.device()));
    // Wine reads its own argv in the locale's character set.
    Child c;
    ASSERT_TRUE(c.start({"/usr/bin/env", "LC_ALL=C.UTF-8", "wine", program_exe("vorn_cam_grab"), "-q", "-t", "gray8",
                         "-n", "1", "-o", win_path(dir.path()) + "/\xE5\x86\x99\xE7\x9C\x9F.png", "com4"}));
    ASSERT_TRUE(c.wait_exit(60)) << c.err();
    EXPECT_EQ(c.status(), 0) << c.err();
    vorntest::Png p = vorntest::parse_png(file_bytes(dir.path() + "/\xE5\x86\x99\xE7\x9C\x9F.png"));
    ASSERT_TRUE(p.ok) << "no 写真.png; " << c.err();
    ASSERT_EQ(sim.pictures_sent().size(), 1u);
    EXPECT_TRUE(p.pixels == sim.pictures_sent()[0].pixels);
}

// The installer under Wine: msiexec of the prefix, the registry read back
// with reg. A Wine program run from here has the environment of a new
// Windows session: the system PATH as the registry holds it.
class Installer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* msi = getenv("VORN_WIN_MSI");
        const char* next = getenv("VORN_WIN_MSI_NEXT");
        if (!msi || !*msi || !next || !*next)
            GTEST_SKIP() << "VORN_WIN_MSI and VORN_WIN_MSI_NEXT are not set (scripts/test-windows.sh sets them)";
        msi_ = msi;
        next_ = next;
        drive_c_ = std::string(getenv("WINEPREFIX")) + "/drive_c";
        installed_ = drive_c_ + "/Program Files/Vorn-CAM";
        // The user's folder (C:\users\NAME), as Wine names it.
        profile_ = vorntest::run({"/usr/bin/env", "wine", "cmd", "/c", "echo", "%USERPROFILE%"}, 60).out;
        profile_ = profile_.substr(0, profile_.find('\r'));
        ASSERT_EQ(profile_.rfind("C:\\users\\", 0), 0u) << profile_;
        user_ = profile_.substr(9);
    }

    // msiexec's status; no menu entries for Linux desktops (winemenubuilder).
    static int msiexec(const std::string& how, const std::string& msi)
    {
        vorntest::Result r = vorntest::run({"/usr/bin/env", "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d",
                                            "wine", "msiexec", how, msi, "/qn"},
                                           300);
        return r.status;
    }

    // What reg query prints (the key, then "    NAME    TYPE    VALUE" lines).
    static std::string reg_query(const std::vector<std::string>& words)
    {
        std::vector<std::string> argv = {"/usr/bin/env", "wine", "reg", "query"};
        argv.insert(argv.end(), words.begin(), words.end());
        return vorntest::run(argv, 60).out;
    }

    static std::string system_path()
    {
        std::string out =
            reg_query({"HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment", "/v", "PATH"});
        size_t at = out.find("REG_EXPAND_SZ");
        return at == std::string::npos ? "(no PATH: " + out + ")" : out.substr(at + 17, out.find('\r', at) - at - 17);
    }

    // How often the system PATH names the installed programs' folder.
    static int path_entries()
    {
        int n = 0;
        const std::string path = system_path(), bin = "C:\\Program Files\\Vorn-CAM\\bin";
        for (size_t at = path.find(bin); at != std::string::npos; at = path.find(bin, at + 1))
            n++;
        return n;
    }

    // The DisplayName of every installed product of ours: per machine
    // (Windows Installer's S-1-5-18), and in Programs and Features.
    static std::vector<std::string> products(const std::string& key)
    {
        std::vector<std::string> names;
        std::istringstream lines(reg_query({key, "/s"}));
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find("DisplayName    REG_SZ    Vorn-CAM");
            if (at != std::string::npos)
                names.push_back(line.substr(at + 25, line.find('\r') - at - 25));
        }
        return names;
    }
    static std::vector<std::string> per_machine()
    {
        return products("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products");
    }
    static std::vector<std::string> programs_and_features()
    {
        return products("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    }

    // The Start menu's entry, where Windows or Wine put it: Wine leaves
    // the per-machine Start menu of ALLUSERS=1 to the installing user's.
    std::string shortcut() const { return menu_item("/Vorn-CAM Command Prompt.lnk"); }
    // Its folder, which the uninstall takes too.
    std::string menu_folder() const { return menu_item(""); }
    std::string menu_item(const std::string& name) const
    {
        for (const std::string& start :
             {drive_c_ + "/ProgramData", drive_c_ + "/users/" + user_ + "/AppData/Roaming"}) {
            std::string path = start + "/Microsoft/Windows/Start Menu/Programs/Vorn-CAM" + name;
            if (access(path.c_str(), F_OK) == 0)
                return path;
        }
        return "";
    }
    bool installed(const std::string& rel) const { return access((installed_ + "/" + rel).c_str(), F_OK) == 0; }

    std::string msi_, next_, drive_c_, installed_, profile_, user_;
};

// Every file below top, relative to it, in order.
std::vector<std::string> tree(const std::string& top, const std::string& rel = "")
{
    std::vector<std::string> files;
    if (DIR* d = opendir((top + "/" + rel).c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = rel.empty() ? name : rel + "/" + name;
            struct stat st;
            if (stat((top + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                auto below = tree(top, path);
                files.insert(files.end(), below.begin(), below.end());
            } else {
                files.push_back(path);
            }
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// UTF-16LE of an ASCII text, as a shell link stores its strings.
std::string utf16(const std::string& ascii)
{
    std::string out;
    for (char ch : ascii) {
        out += ch;
        out += '\0';
    }
    return out;
}

// A silent per-machine install: the zip's files (programs, manual pages,
// README, licences, source) in Program Files, the programs on the system
// PATH, the Start menu's Command Prompt; grab found on PATH saves a frame
// into the user's folder. A silent uninstall then leaves none of it, and
// the user's frame where it is.
TEST_F(Installer, InstallsOnPathRunsAndUninstallsLeavingTheUsersFiles)
{
    ASSERT_EQ(path_entries(), 0) << "installed before the test: " << system_path();
    ASSERT_EQ(msiexec("/i", msi_), 0);

    // The same files as the zip, byte for byte, and the prompt's script.
    const char* zip = getenv("VORN_WIN_ZIP");
    ASSERT_TRUE(zip && *zip);
    vorntest::TempDir unpacked;
    ASSERT_EQ(vorntest::run({"/usr/bin/unzip", "-q", zip, "-d", unpacked.path()}, 60).status, 0);
    std::string name = std::string(zip).substr(std::string(zip).rfind('/') + 1);
    const std::string top = unpacked.path() + "/" + name.substr(0, name.size() - 4);
    std::vector<std::string> want = tree(top);
    want.push_back("vorn-cam-prompt.cmd");
    std::sort(want.begin(), want.end());
    ASSERT_EQ(tree(installed_), want);
    for (const std::string& f : tree(top))
        EXPECT_TRUE(file_bytes(installed_ + "/" + f) == file_bytes(top + "/" + f)) << f << " differs from the zip's";
    for (const std::string& program : WINDOWS_PROGRAMS)
        EXPECT_TRUE(installed("bin/" + program + ".exe") && installed("man/" + program + ".txt")) << program;
    EXPECT_TRUE(installed("README.txt"));
    EXPECT_EQ(bare_line_ends(file_bytes(installed_ + "/vorn-cam-prompt.cmd")), "");

    EXPECT_EQ(path_entries(), 1) << system_path();
    EXPECT_EQ(per_machine(), std::vector<std::string>{"Vorn-CAM " VORN_VERSION}) << "not installed for all users";
    EXPECT_EQ(programs_and_features(), std::vector<std::string>{"Vorn-CAM " VORN_VERSION});

    // The Start menu's entry: cmd /k with the prompt's script, which goes to
    // the user's own folder and names the programs.
    const std::string lnk = shortcut();
    ASSERT_NE(lnk, "") << "no Start menu entry";
    const std::string link = file_bytes(lnk);
    EXPECT_NE(link.find(utf16("/k \"C:\\Program Files\\Vorn-CAM\\vorn-cam-prompt.cmd\"")), std::string::npos);
    EXPECT_NE(link.find("cmd.exe"), std::string::npos);
    vorntest::Result prompt = vorntest::run(
        {"/usr/bin/env", "wine", "cmd", "/c", "C:\\Program Files\\Vorn-CAM\\vorn-cam-prompt.cmd", "&", "cd"}, 60);
    EXPECT_EQ(prompt.status, 0) << prompt.err;
    for (const std::string& program : WINDOWS_PROGRAMS)
        EXPECT_NE(prompt.out.find("\r\n  " + program + " "), std::string::npos) << prompt.out;
    EXPECT_NE(prompt.out.find("\r\n" + profile_ + "\r\n"), std::string::npos)
        << "not in the user's folder: " << prompt.out;

    // grab by its name alone, as a user types it, into the user's folder.
    BoardSim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    ASSERT_TRUE(WinePrefix::map_port("com3", sim.device()));
    vorntest::Result grab = vorntest::run({"/usr/bin/env", "wine", "cmd", "/c", "vorn_cam_grab", "-q", "-t", "gray8",
                                           "-n", "1", "-o", "%USERPROFILE%\\frame.png", "com3"},
                                          60);
    EXPECT_EQ(grab.status, 0) << grab.out << grab.err;
    const std::string frame = drive_c_ + "/users/" + user_ + "/frame.png";
    vorntest::Png p = vorntest::parse_png(file_bytes(frame));
    ASSERT_TRUE(p.ok) << "no frame in the user's folder: " << grab.out << grab.err;
    ASSERT_EQ(sim.pictures_sent().size(), 1u);
    EXPECT_TRUE(p.pixels == sim.pictures_sent()[0].pixels);

    ASSERT_EQ(msiexec("/x", msi_), 0);
    struct stat st;
    EXPECT_NE(stat(installed_.c_str(), &st), 0)
        << "the program folder is left: " << ::testing::PrintToString(tree(installed_));
    EXPECT_EQ(path_entries(), 0) << system_path();
    EXPECT_EQ(menu_folder(), "") << "the Start menu entry is left";
    EXPECT_EQ(per_machine(), std::vector<std::string>{});
    EXPECT_EQ(programs_and_features(), std::vector<std::string>{});
    EXPECT_TRUE(vorntest::parse_png(file_bytes(frame)).ok) << "the user's frame went with the programs";
    unlink(frame.c_str());
}

// A package of a later version installs over this one: one product, the
// later one, its programs and its one PATH entry; its uninstall leaves
// nothing of either.
TEST_F(Installer, LaterVersionReplacesTheEarlierOne)
{
    ASSERT_EQ(msiexec("/i", msi_), 0);
    ASSERT_EQ(per_machine(), std::vector<std::string>{"Vorn-CAM " VORN_VERSION});
    ASSERT_EQ(msiexec("/i", next_), 0);
    std::string name = next_.substr(next_.rfind('/') + 1);  // vorn-cam-VERSION-win64.msi
    const std::string later = "Vorn-CAM " + name.substr(9, name.size() - 9 - 10);
    EXPECT_EQ(per_machine(), std::vector<std::string>{later});
    EXPECT_EQ(programs_and_features(), std::vector<std::string>{later});
    for (const std::string& program : WINDOWS_PROGRAMS)
        EXPECT_TRUE(installed("bin/" + program + ".exe")) << program;
    EXPECT_EQ(path_entries(), 1) << system_path();
    EXPECT_NE(shortcut(), "");

    ASSERT_EQ(msiexec("/x", next_), 0);
    struct stat st;
    EXPECT_NE(stat(installed_.c_str(), &st), 0) << "the program folder is left";
    EXPECT_EQ(path_entries(), 0) << system_path();
    EXPECT_EQ(per_machine(), std::vector<std::string>{});
}

// ---- Help for Windows ----------------------------------------------------

// A program's --help under Wine, its standard output as the console gets it.
vorntest::Result windows_help(const std::string& program)
{
    Child c;
    vorntest::Result r;
    if (!WinePrefix::start(c, {"--help"}, program_exe(program), true) || !c.wait_exit(60)) {
        r.status = -1;
        return r;
    }
    r.status = c.status();
    r.out = c.out();
    r.err = c.err();
    return r;
}

// Words of Linux's that a Windows user's text must not carry.
const char* const LINUX_ONLY[] = {"/dev/",   "/usr/",  "udev",    "dialout", "ssh -X",  "sudo", "systemd", "chmod",
                                  "SIGTERM", "SIGHUP", "SIGKILL", "ttyS",    "apt-get", "bash", "nohup"};

class WindowsHelp : public ::testing::TestWithParam<std::string> {};

// grab's and the server's --help name COM ports, where Windows shows their
// numbers, and nothing of Linux's.
TEST_P(WindowsHelp, NamesComPortsAndNoLinuxDevice)
{
    vorntest::Result r = windows_help(GetParam());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* words : {"COM3", "COM10", "Device Manager", "Ports (COM & LPT)", "else COM1.\r\n"})
        EXPECT_NE(r.out.find(words), std::string::npos) << words << " is not in:\n" << r.out;
    for (const char* words : LINUX_ONLY)
        EXPECT_EQ(r.out.find(words), std::string::npos) << words << " is in:\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, WindowsHelp, ::testing::Values("vorn_cam_grab", "vorn_cam_serve"));

// grab's help tells how cmd takes % in a batch file and a name with blanks.
TEST(WindowsHelp, GrabTellsTheCommandPromptsQuoting)
{
    vorntest::Result r = windows_help("vorn_cam_grab");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("In a batch file (.bat or .cmd), write each % as %%."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-o \"C:\\Users\\"), std::string::npos) << r.out;
}

struct HelpOption {
    const char* name;
    std::string program;
    std::vector<std::string> words;  // the option with a value, then the rest; DIR the scratch folder
    const char* help_words;          // what the help says of it
};

void PrintTo(const HelpOption& h, std::ostream* os)
{
    *os << h.name;
}

class WindowsHelpOption : public ::testing::TestWithParam<HelpOption> {};

// An option the help lists is one this build takes: given, it leads to the
// missing port (status 2), not to a refusal of the option (status 64).
TEST_P(WindowsHelpOption, IsListedAndTaken)
{
    const HelpOption& h = GetParam();
    vorntest::Result help = windows_help(h.program);
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(h.help_words), std::string::npos) << help.out;
    vorntest::TempDir dir;
    std::vector<std::string> words;
    for (const std::string& w : h.words)
        words.push_back(w.rfind("DIR", 0) == 0 ? win_path(dir.path()) + w.substr(3) : w);
    Child c;
    ASSERT_TRUE(WinePrefix::start(c, words, program_exe(h.program), true));
    ASSERT_TRUE(c.wait_exit(60)) << c.err();
    EXPECT_EQ(c.status(), 2) << c.err();
    EXPECT_EQ(c.err().find("not available"), std::string::npos) << c.err();
}

INSTANTIATE_TEST_SUITE_P(Options, WindowsHelpOption,
                         ::testing::Values(HelpOption{"GrabTitle",
                                                      "vorn_cam_grab",
                                                      {"--title", "Garden", "-q", "-o", "DIR/f.png", "com18"},
                                                      "--title TEXT       a caption"},
                                           HelpOption{"GrabTimestamp",
                                                      "vorn_cam_grab",
                                                      {"--timestamp", "%H%M", "-q", "-o", "DIR/f.png", "com18"},
                                                      "--timestamp FORMAT the time"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server lists --auth-file with the hashes Windows checks: bcrypt's
// alone. (Whether the option is taken is the password tests' matter.)
TEST(WindowsHelp, ServerTellsWhichPasswordHashesItChecks)
{
    vorntest::Result r = windows_help("vorn_cam_serve");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--auth-file FILE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Windows checks bcrypt lines\r\n                         only"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SHA-512"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\nCtrl-C or Ctrl-Break stops serving (exit status 0)."), std::string::npos) << r.out;
}

// The Windows zip (VORN_WIN_ZIP) unpacked into dir: its top folder with a
// trailing '/', or "" when the variable is not set.
std::string unpacked_zip(const vorntest::TempDir& dir)
{
    const char* zip = getenv("VORN_WIN_ZIP");
    if (!zip || !*zip)
        return "";
    if (vorntest::run({"/usr/bin/unzip", "-q", zip, "-d", dir.path()}, 60).status != 0)
        return "";
    std::string name = std::string(zip).substr(std::string(zip).rfind('/') + 1);
    return dir.path() + "/" + name.substr(0, name.size() - 4) + "/";
}

// The manual pages in the package are Windows' text: COM ports, Device
// Manager, the Command Prompt, no Linux device, group or remote display, no
// page that is not shipped; CR LF line ends.
TEST(PackagePages, SpeakOfComPortsAndNothingOfLinux)
{
    vorntest::TempDir dir;
    const std::string top = unpacked_zip(dir);
    if (top.empty())
        GTEST_SKIP() << "VORN_WIN_ZIP is not set (scripts/test-windows.sh sets it)";
    for (const std::string& program : WINDOWS_PROGRAMS) {
        SCOPED_TRACE(program);
        const std::string page = file_bytes(top + "man/" + program + ".txt");
        ASSERT_FALSE(page.empty());
        // The words as read, wherever groff broke the lines.
        std::string read;
        for (char ch : page)
            if (!isspace((unsigned char)ch))
                read += ch;
            else if (!read.empty() && read.back() != ' ')
                read += ' ';
        for (const char* words : {"COM3", "Device Manager", "Ports (COM & LPT)", "Command Prompt", "README.txt"})
            EXPECT_NE(read.find(words), std::string::npos) << words;
        for (const char* words : LINUX_ONLY)
            EXPECT_EQ(page.find(words), std::string::npos) << words;
        EXPECT_EQ(page.find("vorn_board_sim(1)"), std::string::npos) << "cites a page that is not shipped";
        EXPECT_EQ(bare_line_ends(page), "");
    }
}

// README.txt, at the top of the package, is the quick start: what each
// program does and its first command, the Command Prompt, the port, the
// manual pages, and what Windows says of an unsigned program, a server on
// 0.0.0.0 and a task at logon; the simulator needs Linux. CR LF.
TEST(PackageReadme, IsTheQuickStartWithCrLf)
{
    vorntest::TempDir dir;
    const std::string top = unpacked_zip(dir);
    if (top.empty())
        GTEST_SKIP() << "VORN_WIN_ZIP is not set (scripts/test-windows.sh sets it)";
    const std::string readme = file_bytes(top + "README.txt");
    ASSERT_FALSE(readme.empty()) << "no README.txt at the top of the package";
    for (const char* words :
         {"vorn_cam_serial video jpeg COM3", "vorn_cam_grab -o frame.jpg COM3", "vorn_cam_serve COM3",
          "type  cmd  and press Enter", "Ports (COM & LPT)", "vorn_cam_grab --list-ports", "man\\vorn_cam_grab.txt",
          "SmartScreen", "Firewall", "0.0.0.0", "Task Scheduler", "At log on", "pseudo-terminal", "%%"})
        EXPECT_NE(readme.find(words), std::string::npos) << words;
    for (const char* words : LINUX_ONLY)
        EXPECT_EQ(readme.find(words), std::string::npos) << words;
    EXPECT_EQ(bare_line_ends(readme), "");
}

// Every text file of the package opens in Notepad as it should: CR LF line
// ends, and named .txt (Windows opens no .md). The programs and the source
// tarball are the files that are no text.
TEST(PackageTexts, EndEachLineWithCrLfAndAreNamedTxt)
{
    vorntest::TempDir dir;
    const std::string top = unpacked_zip(dir);
    if (top.empty())
        GTEST_SKIP() << "VORN_WIN_ZIP is not set (scripts/test-windows.sh sets it)";
    auto ends_with = [](const std::string& s, const std::string& end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    int texts = 0;
    for (const std::string& f : tree(top)) {
        if (ends_with(f, ".exe") || ends_with(f, ".tar.gz"))
            continue;
        texts++;
        EXPECT_TRUE(ends_with(f, ".txt")) << f;
        EXPECT_EQ(bare_line_ends(file_bytes(top + f)), "") << f;
    }
    EXPECT_GE(texts, 15);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vorntest::use_private_display();
    ::testing::AddGlobalTestEnvironment(new WinePrefix);
    return RUN_ALL_TESTS();
}
