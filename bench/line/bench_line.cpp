// vorn_bench_line: how well the reader uses its line, what it costs while it
// waits, how fast it goes on a fast line, and how much memory it keeps.
// Each section prints a markdown section on standard output:
//
//   vorn_bench_line line     frames per second against a paced line, per type and size
//   vorn_bench_line fast     throughput against an unpaced simulator, with CPU share
//   vorn_bench_line idle     CPU share of the real program on a paced line
//   vorn_bench_line memory   resident memory of the real program over 1,000 frames
//
// The driver writes its progress text to standard output, so the results go
// to a duplicate of it and standard output itself is sent to /dev/null.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "testsupport.h"
#include "vornCAM.h"

using vornsim::BoardSim;
using vornsim::SimOptions;
using vorntest::Child;
using vorntest::now_s;

namespace {

FILE* out;  // the results

const std::string P = "\nVorn-CAM Image Serial Reader :  ";
const double LINE_BYTES_PER_S = 3840;    // 38400 bit/s, 10 bits a byte
const double FAST_BYTES_PER_S = 300000;  // 3 Mbit/s

struct Type {
    unsigned char code;
    const char* word;
};
const Type TYPES[] = {{COLOR_GRAY2, "gray2"}, {COLOR_GRAY4, "gray4"}, {COLOR_GRAY8, "gray8"},
                      {COLOR_RGB12, "rgb12"}, {COLOR_RGB16, "rgb16"}, {COLOR_JPEG, "jpeg"}};
const unsigned char SIZES[] = {RES_SMALL, RES_MEDIUM, RES_LARGE};

std::string geometry(const VornCAM& cam)
{
    return std::to_string(cam.get_width()) + "x" + std::to_string(cam.get_height());
}

double thread_cpu_s()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double process_cpu_s()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- Line efficiency -----------------------------------------------------

// Frames are taken until their line time adds up to this (and at least two).
const double LINE_SECONDS = 40;
const int LINE_WORKERS = 12;

struct LineResult {
    std::string type, size, error;
    unsigned long frames = 0;
    double answer_bytes = 0;  // mean per frame
    double limit_s = 0;       // sum over the frames of (answer + 4) / 3840
    double took_s = 0;
};

void line_case(const Type& t, unsigned char res, LineResult& r)
{
    SimOptions o;
    o.pace = true;
    o.baud = 38400;
    o.quiet = true;
    BoardSim sim(o);
    VornCAM cam;
    r.type = t.word;
    if (!sim.open() || !sim.start()) {
        r.error = "simulator: " + sim.error();
        return;
    }
    cam.set_image_type(t.code, res, true);
    cam.set_baud_rate_pc(38400);
    r.size = geometry(cam);
    if (!cam.connect(sim.device().c_str()) || !cam.configure(nullptr)) {
        r.error = "set-up failed, code " + std::to_string(cam.get_error());
        cam.close();
        return;
    }
    unsigned char* image = nullptr;
    double bytes = 0;
    double start = now_s();
    while (r.frames < 2 || r.limit_s < LINE_SECONDS) {
        if (!cam.get_image(image)) {
            r.error = "capture failed, code " + std::to_string(cam.get_error());
            break;
        }
        r.took_s = now_s() - start;
        r.frames++;
        // The last answer may still be on its way into the record; this is
        // only the stopping rule, the sums are made again below.
        r.limit_s += ((double)sim.answers().back().size() + 4) / LINE_BYTES_PER_S;
    }
    cam.close();
    sim.stop();
    auto answers = sim.answers();  // the first is the configuration echo
    r.limit_s = 0;
    for (size_t k = 1; k < answers.size() && k <= r.frames; k++) {
        bytes += (double)answers[k].size();
        r.limit_s += ((double)answers[k].size() + 4) / LINE_BYTES_PER_S;
    }
    if (r.frames)
        r.answer_bytes = bytes / (double)r.frames;
}

void section_line()
{
    struct Job {
        const Type* type;
        unsigned char res;
    };
    std::vector<Job> jobs;
    for (unsigned char res : SIZES)
        for (const Type& t : TYPES)
            jobs.push_back({&t, res});
    std::vector<LineResult> results(jobs.size());
    // The platform layer holds at most 16 open ports per process; the
    // longest cases (the largest frames, last in the table) go first.
    std::atomic<size_t> next(0);
    std::vector<std::thread> threads;
    double start = now_s();
    for (int w = 0; w < LINE_WORKERS; w++)
        threads.emplace_back([&] {
            for (size_t k; (k = next++) < jobs.size();) {
                size_t i = jobs.size() - 1 - k;
                line_case(*jobs[i].type, jobs[i].res, results[i]);
            }
        });
    for (auto& th : threads)
        th.join();
    double wall = now_s() - start;

    fprintf(out, "## 1. Line efficiency (paced line, 38400 bit/s)\n\n");
    fprintf(out,
            "Driver in-process (`set_image_type`, `connect`, `configure`, `get_image` in video mode) against the\n"
            "simulator paced at 38400 bit/s on a pseudo-terminal. Line limit per frame = (answer bytes on the\n"
            "wire + 4-byte command) / 3840 B/s, with the answer taken from the simulator's record (packed frame;\n"
            "JPEG stream with its fill bytes). Frames are taken until their line time reaches %.0f s, at least\n"
            "two. The %zu cases ran %d at a time, each with its own simulator and pseudo-terminal (%.0f s wall\n"
            "in all); every case spends its time waiting on its line. The 4-byte command crosses the\n"
            "pseudo-terminal at once rather than in its 1 ms of line time. Target: ratio >= 0.97.\n\n",
            LINE_SECONDS, results.size(), LINE_WORKERS, wall);
    fprintf(out, "| type | frame | frames | answer (B) | line limit (fps) | achieved (fps) | ratio | target |\n");
    fprintf(out, "|---|---|---:|---:|---:|---:|---:|---|\n");
    for (auto& r : results) {
        if (!r.error.empty()) {
            fprintf(out, "| %s | %s | %lu | | | | | FAILED: %s |\n", r.type.c_str(), r.size.c_str(), r.frames,
                    r.error.c_str());
            continue;
        }
        double limit_fps = (double)r.frames / r.limit_s, fps = (double)r.frames / r.took_s;
        double ratio = r.limit_s / r.took_s;
        fprintf(out, "| %s | %s | %lu | %.0f | %.4f | %.4f | %.4f | %s |\n", r.type.c_str(), r.size.c_str(),
                r.frames, r.answer_bytes, limit_fps, fps, ratio, ratio >= 0.97 ? "met" : "MISSED");
    }
    fprintf(out, "\n");
}

// ---- Fast lines ----------------------------------------------------------

struct FastResult {
    std::string type, size, error;
    unsigned long frames = 0;
    double bytes = 0, wall_s = 0, reader_cpu_s = 0, process_cpu_s = 0;
};

// The loop runs on this thread, the simulator on its own, so the thread's
// CPU time is the reader's alone.
FastResult fast_case(const Type& t, unsigned char res, double seconds, unsigned paced_baud = 0)
{
    FastResult r;
    SimOptions o;
    o.pace = paced_baud != 0;
    o.baud = paced_baud ? paced_baud : 38400;
    o.quiet = true;
    o.record = false;
    BoardSim sim(o);
    VornCAM cam;
    r.type = t.word;
    if (!sim.open() || !sim.start()) {
        r.error = "simulator: " + sim.error();
        return r;
    }
    cam.set_image_type(t.code, res, true);
    cam.set_baud_rate_pc(38400);
    r.size = geometry(cam);
    if (!cam.connect(sim.device().c_str()) || !cam.configure(nullptr)) {
        r.error = "set-up failed, code " + std::to_string(cam.get_error());
        cam.close();
        return r;
    }
    unsigned char* image = nullptr;
    unsigned long raw_bytes = 0;
    switch (t.code) {
    case COLOR_GRAY2: raw_bytes = cam.get_width() * cam.get_height() / 4; break;
    case COLOR_GRAY4: raw_bytes = cam.get_width() * cam.get_height() / 2; break;
    case COLOR_GRAY8: raw_bytes = cam.get_width() * cam.get_height(); break;
    case COLOR_RGB12: raw_bytes = cam.get_width() * cam.get_height() * 3 / 2; break;
    case COLOR_RGB16: raw_bytes = cam.get_width() * cam.get_height() * 2; break;
    }
    double cpu0 = thread_cpu_s(), pcpu0 = process_cpu_s(), start = now_s();
    while (now_s() - start < seconds) {
        if (!cam.get_image(image)) {
            r.error = "capture failed, code " + std::to_string(cam.get_error());
            break;
        }
        unsigned long n = raw_bytes;
        if (t.code == COLOR_JPEG)
            cam.get_stream(n);
        r.bytes += (double)n;
        r.frames++;
    }
    r.wall_s = now_s() - start;
    r.reader_cpu_s = thread_cpu_s() - cpu0;
    r.process_cpu_s = process_cpu_s() - pcpu0;
    cam.close();
    return r;
}

void section_fast()
{
    std::vector<FastResult> results, paced;
    for (unsigned char res : SIZES)
        results.push_back(fast_case(TYPES[5], res, 3));
    for (unsigned char res : {RES_SMALL, RES_LARGE})
        for (int i = 0; i < 5; i++)
            results.push_back(fast_case(TYPES[i], res, 2));
    for (unsigned char res : SIZES)
        paced.push_back(fast_case(TYPES[5], res, 4, 3000000));
    for (int i : {2, 4})
        paced.push_back(fast_case(TYPES[i], RES_LARGE, 4, 3000000));

    fprintf(out, "## 3. Fast lines\n\n");
    fprintf(out,
            "Driver in-process, one case after the other. Bytes per second: the JPEG stream as stored (start\n"
            "marker through fill bytes, read one `getc` per byte), or the packed raw frames. Reader CPU: the\n"
            "reading thread's own time (RUSAGE_THREAD) over wall time; the simulator thread is excluded (process\n"
            "CPU adds it). Target: ratio to 300,000 B/s >= 1.0, with reader CPU < 50 %% on a 3 Mbit/s line.\n\n");
    fprintf(out,
            "### 3a. Simulator unpaced: what the reader can take\n\n"
            "The simulator sends as fast as the pseudo-terminal takes it, so the reader is never idle and its CPU\n"
            "share here says nothing about a 3 Mbit/s line (see 3b); bytes per CPU-second is its cost. The wall\n"
            "time includes the simulator's work per frame (drawing the pattern, compressing the JPEG), which the\n"
            "reader waits for.\n\n");
    fprintf(out, "| type | frame | frames | frames/s | bytes/s | ratio to 3 Mbit/s | reader CPU | process CPU | "
                 "reader bytes per CPU-second | ratio target |\n");
    fprintf(out, "|---|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (auto& r : results) {
        if (!r.error.empty()) {
            fprintf(out, "| %s | %s | %lu | | | | | | | FAILED: %s |\n", r.type.c_str(), r.size.c_str(), r.frames,
                    r.error.c_str());
            continue;
        }
        double bps = r.bytes / r.wall_s, ratio = bps / FAST_BYTES_PER_S;
        fprintf(out, "| %s | %s | %lu | %.1f | %.0f | %.2f | %.1f %% | %.1f %% | %.0f | %s |\n", r.type.c_str(),
                r.size.c_str(), r.frames, (double)r.frames / r.wall_s, bps, ratio, 100 * r.reader_cpu_s / r.wall_s,
                100 * r.process_cpu_s / r.wall_s, r.reader_cpu_s > 0 ? r.bytes / r.reader_cpu_s : 0.0,
                ratio >= 1.0 ? "met" : "MISSED");
    }
    fprintf(out,
            "\n### 3b. Simulator paced at 3 Mbit/s: the reader's CPU share\n\n"
            "The same loop with the simulator paced at 3,000,000 bit/s (300,000 B/s). The ratio cannot exceed\n"
            "1.0 here; it shows the reader keeps up with the line.\n\n");
    fprintf(out, "| type | frame | frames | frames/s | bytes/s | ratio to 3 Mbit/s | reader CPU | CPU target |\n");
    fprintf(out, "|---|---|---:|---:|---:|---:|---:|---|\n");
    for (auto& r : paced) {
        if (!r.error.empty()) {
            fprintf(out, "| %s | %s | %lu | | | | | FAILED: %s |\n", r.type.c_str(), r.size.c_str(), r.frames,
                    r.error.c_str());
            continue;
        }
        double bps = r.bytes / r.wall_s, cpu = 100 * r.reader_cpu_s / r.wall_s;
        fprintf(out, "| %s | %s | %lu | %.1f | %.0f | %.3f | %.1f %% | %s |\n", r.type.c_str(), r.size.c_str(),
                r.frames, (double)r.frames / r.wall_s, bps, bps / FAST_BYTES_PER_S, cpu, cpu < 50 ? "met" : "MISSED");
    }
    fprintf(out, "\n");
}

// ---- The real program ----------------------------------------------------

std::string frame_line(unsigned long k) { return P + "Get image : frame n. " + std::to_string(k) + " ... "; }

// A vorn_board_sim program and a vorn_cam_serial program reading from it.
struct Run {
    Child sim, reader;
    std::string error;

    bool start(const std::vector<std::string>& sim_args, const std::string& type)
    {
        std::vector<std::string> args = {VORN_BOARD_SIM_BIN, "--quiet"};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        if (!sim.start(args, Child::STDIN_NULL) || !sim.wait_stdout("\n", 10)) {
            error = "vorn_board_sim did not start: " + sim.err();
            return false;
        }
        std::string dev = sim.out().substr(0, sim.out().find('\n'));
        if (!reader.start({VORN_CAM_SERIAL_BIN, "video", type, dev})) {
            error = "vorn_cam_serial did not start";
            return false;
        }
        reader.write_stdin("\n");
        return true;
    }
    // Waits until frame k is done, that is until request k + 1 is written.
    bool wait_frame(unsigned long k, double timeout_s)
    {
        if (reader.wait_stdout(frame_line(k + 1), timeout_s))
            return true;
        error = "frame " + std::to_string(k) + " did not come: ..." +
                reader.out().substr(reader.out().size() > 200 ? reader.out().size() - 200 : 0) + reader.err();
        return false;
    }
    // Ends both; false when the reader did not end with status 0.
    bool stop()
    {
        reader.signal(SIGINT);
        bool ok = reader.wait_exit(5) && reader.status() == 0;
        if (!ok && error.empty())
            error = "reader did not end with status 0 on SIGINT";
        reader.signal(SIGKILL);
        sim.signal(SIGTERM);
        if (!sim.wait_exit(5))
            sim.signal(SIGKILL), sim.wait_exit(5);
        return ok;
    }
};

// utime + stime of a process in seconds, -1 when it cannot be read.
double proc_cpu_s(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return -1;
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// A value in kB from /proc/PID/status ("VmRSS", "VmHWM"), -1 when absent.
long proc_status_kb(pid_t pid, const std::string& key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

unsigned long frames_done(const std::string& out)
{
    unsigned long n = 0;
    size_t at = 0;
    const std::string done = " ... Done!";
    while ((at = out.find(done, at)) != std::string::npos)
        n++, at += done.size();
    return n - std::min(n, 2ul);  // the connection and configuration lines end the same way
}

const double IDLE_SECONDS = 20;

void section_idle()
{
    const char* types[] = {"jpeg", "gray8", "rgb16"};
    struct Idle {
        Run run;
        double cpu0 = 0, cpu1 = 0, t0 = 0, t1 = 0;
        unsigned long f0 = 0, f1 = 0;
        bool ok = false;
    };
    std::vector<std::unique_ptr<Idle>> runs;
    std::vector<std::thread> threads;
    for (const char* type : types) {
        runs.emplace_back(new Idle);
        Idle* r = runs.back().get();
        threads.emplace_back([r, type] {
            if (!r->run.start({}, type) || !r->run.wait_frame(1, 60))
                return;
            r->cpu0 = proc_cpu_s(r->run.reader.pid());
            r->t0 = now_s();
            r->f0 = frames_done(r->run.reader.out());
            r->run.reader.wait_stdout("\x01never", IDLE_SECONDS);
            r->cpu1 = proc_cpu_s(r->run.reader.pid());
            r->t1 = now_s();
            r->f1 = frames_done(r->run.reader.out());
            r->ok = r->run.stop() && r->cpu0 >= 0 && r->cpu1 >= 0;
        });
    }
    for (auto& th : threads)
        th.join();

    fprintf(out, "## 2. Idle cost (real program, paced line)\n\n");
    fprintf(out,
            "`vorn_cam_serial video TYPE` under a private Xvfb against `vorn_board_sim` paced at 38400 bit/s.\n"
            "CPU = utime + stime of the reader process from /proc/PID/stat (tick %ld Hz), over %.0f s of\n"
            "streaming that starts once frame 1 is shown; the simulator and the X server are not counted.\n"
            "The three runs went at once. Target: <= 1 %%.\n\n",
            sysconf(_SC_CLK_TCK), IDLE_SECONDS);
    fprintf(out, "| type | frames in window | wall (s) | reader CPU (s) | CPU share | target |\n");
    fprintf(out, "|---|---:|---:|---:|---:|---|\n");
    for (size_t i = 0; i < runs.size(); i++) {
        Idle& r = *runs[i];
        if (!r.ok) {
            fprintf(out, "| %s | | | | | FAILED: %s |\n", types[i], r.run.error.c_str());
            continue;
        }
        double wall = r.t1 - r.t0, cpu = r.cpu1 - r.cpu0, share = 100 * cpu / wall;
        fprintf(out, "| %s | %lu | %.1f | %.2f | %.2f %% | %s |\n", types[i], r.f1 - r.f0, wall, cpu, share,
                share <= 1.0 ? "met" : "MISSED");
    }
    fprintf(out, "\n");
}

const unsigned long MEMORY_FRAMES = 1000;

void section_memory()
{
    struct Mem {
        Run run;
        long rss100 = -1, rss1000 = -1, hwm = -1, rss_max = -1;
        double seconds = 0;
        bool ok = false;
    };
    std::vector<std::unique_ptr<Mem>> runs;
    std::vector<std::thread> threads;
    for (const Type& t : TYPES) {
        runs.emplace_back(new Mem);
        Mem* r = runs.back().get();
        const char* word = t.word;
        threads.emplace_back([r, word] {
            if (!r->run.start({"--no-pace"}, word) || !r->run.wait_frame(1, 60))
                return;
            pid_t pid = r->run.reader.pid();
            double t0 = now_s();
            for (unsigned long k = 100; k <= MEMORY_FRAMES; k += 100) {
                if (!r->run.wait_frame(k, 120))
                    return;
                long rss = proc_status_kb(pid, "VmRSS");
                r->rss_max = std::max(r->rss_max, rss);
                if (k == 100)
                    r->rss100 = rss;
                if (k == MEMORY_FRAMES)
                    r->rss1000 = rss;
            }
            r->seconds = now_s() - t0;
            r->hwm = proc_status_kb(pid, "VmHWM");
            r->ok = r->run.stop();
        });
    }
    for (auto& th : threads)
        th.join();

    fprintf(out, "## 4. Memory (real program, 1,000 frames, unpaced)\n\n");
    fprintf(out,
            "`vorn_cam_serial video TYPE` under a private Xvfb against `vorn_board_sim --no-pace`, all six at\n"
            "once. VmRSS from /proc/PID/status sampled after every 100th frame; VmHWM (the kernel's peak) after\n"
            "frame 1000. Flat means VmRSS at frame 1000 at most 64 kB above frame 100.\n"
            "Target: flat and peak under 30 MB.\n\n");
    fprintf(out, "| type | VmRSS @100 (kB) | VmRSS @1000 (kB) | growth (kB) | max sampled VmRSS (kB) | VmHWM (kB) | "
                 "frames/s | target |\n");
    fprintf(out, "|---|---:|---:|---:|---:|---:|---:|---|\n");
    for (size_t i = 0; i < runs.size(); i++) {
        Mem& r = *runs[i];
        if (!r.ok) {
            fprintf(out, "| %s | | | | | | | FAILED: %s |\n", TYPES[i].word, r.run.error.c_str());
            continue;
        }
        long growth = r.rss1000 - r.rss100;
        bool met = growth <= 64 && r.hwm < 30 * 1024;
        fprintf(out, "| %s | %ld | %ld | %ld | %ld | %ld | %.0f | %s |\n", TYPES[i].word, r.rss100, r.rss1000,
                growth, r.rss_max, r.hwm, (double)(MEMORY_FRAMES - 1) / r.seconds, met ? "met" : "MISSED");
    }
    fprintf(out, "\n");
}

int usage()
{
    fprintf(stderr, "Usage: vorn_bench_line line|fast|idle|memory ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    int keep = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (keep < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        perror("vorn_bench_line: dup2()");
        return 1;
    }
    out = fdopen(keep, "w");
    signal(SIGPIPE, SIG_IGN);

    vorntest::Xvfb xvfb;
    for (int i = 1; i < argc; i++) {
        std::string s = argv[i];
        if ((s == "idle" || s == "memory") && xvfb.display().empty() && !xvfb.start()) {
            fprintf(stderr, "vorn_bench_line: Xvfb did not start\n");
            return 1;
        }
        if (s == "line")
            section_line();
        else if (s == "fast")
            section_fast();
        else if (s == "idle")
            section_idle();
        else if (s == "memory")
            section_memory();
        else
            return usage();
        fflush(out);
    }
    return 0;
}
