// vorn_bench_wine: the Windows reader (vorn_cam_serial.exe under Wine) beside
// the Linux reader on the same kind of line, in one run: for each of the six
// types, both readers at 38400 bit/s against prepared senders of their own
// (bench/line/sender.h), all twelve at once. The sender's pseudo-terminal is
// mapped as a COM port of a fresh Wine prefix for the Windows reader.
//
//   vorn_bench_wine WINDOWS_READER.exe
//
// Prints a markdown report on standard output.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "program.h"
#include "sender.h"
#include "testsupport.h"
#include "vornCAM.h"
#include "vornWire.h"

using namespace vornbench;

namespace {

std::string fmt(const char* f, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A fresh prefix with a wineserver of its own, kept running for the run
// (each reader starts in well under a second) and ended with it.
class Prefix {
public:
    bool open()
    {
        prefix_ = dir_.path() + "/prefix";
        log_ = dir_.path() + "/wine-stderr.log";
        if (mkdir(prefix_.c_str(), 0700) != 0)
            return false;
        setenv("WINEPREFIX", prefix_.c_str(), 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("VORN_WINE_LOG", log_.c_str(), 1);
        return sh("wineserver -p60") == 0 && sh("wineboot -i") == 0;
    }
    ~Prefix() { sh("wineserver -k"); }

    // Maps port ("com5") to device; false on failure.
    bool map(const std::string& port, const std::string& device) const
    {
        std::string link = prefix_ + "/dosdevices/" + port;
        unlink(link.c_str());
        return symlink(device.c_str(), link.c_str()) == 0;
    }

private:
    int sh(const std::string& cmd) const { return system((cmd + " >>'" + log_ + "' 2>&1").c_str()); }
    vorntest::TempDir dir_;
    std::string prefix_, log_;
};

std::string wine_version()
{
    std::string v = vorntest::run({"/bin/sh", "-c", "wine --version 2>/dev/null"}, 30).out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

const double WINDOW_S = 24;  // line time measured per reader
const unsigned PREPARED_FRAMES = 16;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: vorn_bench_wine WINDOWS_READER.exe\n");
        return 2;
    }
    const std::string exe = argv[1];
    vorntest::Xvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "vorn_bench_wine: Xvfb did not start\n");
        return 1;
    }
    Prefix prefix;
    if (!prefix.open()) {
        fprintf(stderr, "vorn_bench_wine: the Wine prefix could not be made\n");
        return 1;
    }

    struct Run {
        Answers answers;
        unsigned long frames = 0;
        Window linux_reader, windows_reader;
    };
    std::vector<Run> runs(6);
    std::vector<std::thread> threads;
    SenderOptions line;
    line.baud = 38400;
    long long t0 = now_ns();
    for (size_t i = 0; i < 6; i++) {
        Run& r = runs[i];
        r.answers = prepare_answers(vorn_wire_types[i].code, RES_SMALL, PREPARED_FRAMES);
        r.frames = std::max(4ul, (unsigned long)ceil(WINDOW_S / (r.answers.mean_bytes() * 10.0 / line.baud)));
        const char* word = vorn_wire_types[i].word;
        const std::string port = "com" + std::to_string(3 + i);  // com3 to com8: from COM10 on a name needs the \\.\ form
        threads.emplace_back([&r, word, line] { r.linux_reader = run_program(word, r.answers, line, r.frames); });
        threads.emplace_back([&r, &prefix, &exe, word, line, port] {
            // wine execs into the Windows process: the child is the reader.
            auto start = [&](vorntest::Child& c, const char* type, const std::string& device) {
                return prefix.map(port, device) &&
                       c.start({"/bin/sh", "-c", "exec wine \"$0\" \"$@\" 2>>\"$VORN_WINE_LOG\"", exe, "video", type,
                                port});
            };
            r.windows_reader = run_program(word, r.answers, line, r.frames, {}, start);
        });
    }
    for (auto& t : threads)
        t.join();
    double wall = (double)(now_ns() - t0) / 1e9;

    std::string s = "## The Windows reader under Wine beside the Linux reader at 38400 bit/s\n\n";
    s +=
        fmt("`vorn_cam_serial.exe video TYPE` under Wine (%s) and `vorn_cam_serial video TYPE`, each against\n"
            "a prepared sender of its own paced at 38400 bit/s (bench/line's sender; the Windows reader's\n"
            "pseudo-terminal mapped as a COM port of a fresh Wine prefix), under one private Xvfb; all twelve\n"
            "ran at once (%.0f s wall). The window runs from the second capture command over about %.0f s of\n"
            "line time, at least 4 frames. Line use: answer bytes over what the line carries between the\n"
            "window's first command and the one after it. CPU: /proc/PID/task/*/schedstat of the reader's own\n"
            "process over its wall time (for the Windows reader, the wineserver's share is not counted).\n"
            "Read and write calls: /proc/PID/io syscr + syscw; under Wine they include the process's\n"
            "requests to the wineserver, which travel over pipes.\n\n",
            wine_version().c_str(), wall, WINDOW_S);
    s += "| type | frames | answer (B) | Linux line use | Windows line use | Windows / Linux | Linux CPU | "
         "Windows CPU | read+write/frame Linux | Windows |\n";
    s += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    double worst = 2;
    bool all = true;
    for (size_t i = 0; i < 6; i++) {
        Run& r = runs[i];
        const char* word = vorn_wire_types[i].word;
        if (!r.linux_reader.error.empty() || !r.windows_reader.error.empty()) {
            s += fmt(
                "| %s | | | | | | | | | FAILED: %s |\n", word,
                (r.linux_reader.error.empty() ? "Windows: " + r.windows_reader.error : "Linux: " + r.linux_reader.error)
                    .c_str());
            all = false;
            worst = 0;
            continue;
        }
        double lu = r.linux_reader.line_use(line), wu = r.windows_reader.line_use(line);
        double ratio = lu > 0 ? wu / lu : 0;
        worst = std::min(worst, ratio);
        all = all && ratio >= 0.98;
        s += fmt("| %s | %lu | %.0f | %.4f | %.4f | %.4f | %.2f %% | %.2f %% | %.1f | %.1f |\n", word, r.frames,
                 r.linux_reader.bytes / (double)r.frames, lu, wu, ratio, 100 * r.linux_reader.cpu_share(),
                 100 * r.windows_reader.cpu_share(), (double)r.linux_reader.rw_calls / (double)r.frames,
                 (double)r.windows_reader.rw_calls / (double)r.frames);
    }
    s += "\n";
    printf("| measure | result | target | |\n|---|---|---|---|\n");
    printf(
        "| 38400 bit/s, every type: the Windows reader's line use over the Linux reader's | lowest %.4f | >= "
        "0.98 | %s |\n\n%s",
        worst, all ? "met" : "not met", s.c_str());
    return all ? 0 : 1;
}
