// vorn_bench_line: what the reader costs on its line, measured against a
// sender whose answers are rendered before the run (sender.h), so that the
// figures are the reader's and not the board simulator's.
//
//   vorn_bench_line [reader] [driver] [costs] [checks] [memory] [syscalls]
//
//   reader   the real windowed reader at its 38400 bit/s, every type, beside the 4 KiB chunk reader
//   driver   the driver on 115200, 921600 and 3000000 bit/s lines and unpaced, beside the chunk reader
//   costs    what a frame costs once it has arrived: conversion or decoding, drawing
//   checks   the verdict-only check of a JPEG frame against its full decode
//   memory   resident memory of the real reader over 1,000 frames
//   syscalls system calls per frame of the driver and the baselines, by strace -c
//
// Prints a markdown report on standard output: the targets first, then one
// section per measure. The driver's console text is dropped (set_output);
// a driver without that hook gets /dev/null as standard output, and the
// report goes to a copy of the real one.
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "probe.h"
#include "program.h"
#include "sender.h"
#include "testsupport.h"
#include "vornCAM.h"
#include "vornWire.h"

using namespace vornbench;

namespace {

// Indices 0 to 5 here also index the runs of section_reader and section_memory, which are fixed at
// six, so a change in the number of wire types has to reach those loops too. section_costs takes
// its count from VORN_WIRE_TYPE_COUNT instead.
const VornTypeInfo* const TYPES = vorn_wire_types;  // gray2 gray4 gray8 rgb12 rgb16 jpeg
const char* word_of(unsigned code)
{
    return vorn_wire_type(code) ? vorn_wire_type(code)->word : "?";
}

const unsigned PREPARED_FRAMES = 16;  // distinct answers per type and size, sent in turn

// Formats printf-style into a string of exactly the needed size: a first vsnprintf with no buffer
// returns the length, a second fills the string. A format error (negative length) gives an empty
// string.
std::string fmt(const char* f, ...)
{
    // The measuring pass uses up ap, so the writing pass needs a copy taken before it.
    va_list ap, again;
    va_start(ap, f);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    // n leaves out the terminating zero; the size n + 1 lets vsnprintf put it where the string
    // keeps its own terminator.
    if (n > 0)
        vsnprintf(&s[0], (size_t)n + 1, f, again);
    va_end(again);
    return s;
}

// ---- Targets ---------------------------------------------------------------

struct Target {
    // All three texts are formatted by the caller and met is decided there as well; nothing later
    // compares value with goal, so a changed limit has to be changed in both the goal text and the
    // condition.
    std::string what, value, goal;
    bool met;
};
// Filled by the sections as they run, in the order they run, and printed by main ahead of their
// text. Only main's thread appends, after the measuring threads are joined, so there is no lock.
std::vector<Target> targets;

void target(const std::string& what, const std::string& value, const std::string& goal, bool met)
{
    targets.push_back({what, value, goal, met});
}

const char* verdict(bool met)
{
    return met ? "met" : "not met";
}

// Why every system call could not be counted, when it could not.
std::string syscall_note;

// Keeps the first reason met and drops later ones, since the report has one closing line for it. A
// negative count is the sign that the window has no count.
void note_syscalls(const Window& w)
{
    if (w.syscalls < 0 && !w.syscalls_why.empty() && syscall_note.empty())
        syscall_note = w.syscalls_why;
}

// Zero and negative both print n/a, so callers pass -1 for a ratio they could not form. 1.5 prints
// as 1.50, and 12.4 as 12.
std::string ratio_text(double r)
{
    return r > 0 ? fmt(r < 10 ? "%.2f" : "%.0f", r) : "n/a";
}

// Gives -1 for an uncounted value (negative) or for no frames, which count_text turns into n/a.
// 120 calls over 40 frames give 3.
double per_frame(long long v, unsigned long frames)
{
    return frames && v >= 0 ? (double)v / (double)frames : -1;
}

// Unlike ratio_text, zero is a real result here and prints as 0.0; only a negative value is n/a.
std::string count_text(double v)
{
    return v >= 0 ? fmt(v < 100 ? "%.1f" : "%.0f", v) : "n/a";
}

std::string line_text(const SenderOptions& o)
{
    return o.paced ? fmt("%u", o.baud) : std::string("unpaced");
}

std::string geometry(const Answers& a)
{
    return fmt("%ux%u", a.width, a.height);
}

// ---- 1. The real reader at 38400 bit/s --------------------------------------

const double READER_WINDOW_S = 24;

// Starts two threads per type, one for the real program and one for the chunk reader, each with a
// paced sender line of its own, and formats the rows once all have ended. Running them together
// makes the wall time about that of the longest window instead of the sum of twelve.
std::string section_reader()
{
    struct Run {
        Answers answers;
        unsigned long frames = 0;
        Window program, chunk;
    };
    // Sized once, before any thread starts: the threads hold references to the elements, so
    // growing this vector while they run would leave them dangling.
    std::vector<Run> runs(6);
    std::vector<std::thread> threads;
    SenderOptions line;
    line.baud = 38400;
    long long t0 = now_ns();
    for (size_t i = 0; i < 6; i++) {
        Run& r = runs[i];
        r.answers = prepare_answers(TYPES[i].code, RES_SMALL, PREPARED_FRAMES);
        // A byte takes ten bits on the line, with its start and stop bits, so 38400 bit/s carries
        // 3840 bytes a second. An answer of 4800 bytes takes 1.25 s, and 24 / 1.25 = 19.2 is
        // rounded up to 20 frames. Above 8 s per frame the floor of 4 frames takes over.
        double frame_s = r.answers.mean_bytes() * 10.0 / line.baud;
        r.frames = std::max(4ul, (unsigned long)ceil(READER_WINDOW_S / frame_s));
        const char* word = TYPES[i].word;
        // r is bound to the vector's element, not to the loop's variable, so it stays valid after
        // this pass ends; word and line are copied for the same reason. The two threads of a type
        // write different members of Run, program and chunk, and only read the answers.
        threads.emplace_back([&r, word, line] { r.program = run_program(word, r.answers, line, r.frames); });
        threads.emplace_back([&r, line] {
            Case c;
            c.type = r.answers.type;
            c.resolution = RES_SMALL;
            c.line = line;
            // No time is asked for; the length is given in frames, the same count the program
            // gets, so that both windows cover a like stretch of line.
            c.seconds = 0;
            c.min_frames = (unsigned)r.frames;
            r.chunk = run_reader(Reader::chunk, c, r.answers);
        });
    }
    // The rows below read the windows without a lock, which is sound only after every thread has
    // been joined.
    for (auto& t : threads)
        t.join();
    double wall = (double)(now_ns() - t0) / 1e9;

    std::string s = "## 1. The real reader at 38400 bit/s\n\n";
    s +=
        fmt("`vorn_cam_serial video TYPE` (80x60, jpeg 80x64: the program's fixed size) under a private Xvfb,\n"
            "against the prepared sender paced at 38400 bit/s; beside it, on a line of its own, the 4 KiB chunk\n"
            "reader takes the same answers. All twelve ran at once (%.0f s wall). The window runs from the\n"
            "second capture command (the first frame opens the window) over about %.0f s of line time, at least\n"
            "4 frames. Line use: answer bytes over what the line carries between the window's first command and\n"
            "the one after it. CPU: /proc/PID/task/*/schedstat of the reader (all its threads; the sender and\n"
            "the X server not counted), over the reader's wall time; per byte: CPU over answer bytes, as a\n"
            "multiple of the chunk reader's. System calls: every call the reader entered (the kernel's\n"
            "raw_syscalls tracepoint), and the read and write calls alone (/proc/PID/io syscr + syscw).\n"
            "The program also draws each frame and writes its progress line; the chunk reader does neither.\n"
            "Every reader here wakes about once a millisecond, as the sender hands bytes over every 1 ms, so\n"
            "the CPU share while streaming is set by that rate as much as by the reader; the chunk reader's\n"
            "share is the floor on this machine.\n\n",
            wall, READER_WINDOW_S);
    s += "| type | frames | answer (B) | line use | chunk line use | sender late (µs) | reader CPU | chunk CPU | "
         "CPU per byte × chunk | system calls/frame | chunk | × | read+write/frame | chunk | × |\n";
    s += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    bool all_line = true;
    // -1 stays as "no ratio" when the jpeg row fails, and its target then reads n/a and not met.
    // The two line use figures start above the 1 of a full line, so the first successful row
    // replaces them.
    double jpeg_ratio = -1, worst_line = 2, worst_chunk = 2;
    for (size_t i = 0; i < 6; i++) {
        Run& r = runs[i];
        // One failed half drops the whole type, as most columns compare the two; the program's
        // error is shown in preference to the chunk reader's. The type then counts against the
        // line use target through all_line.
        if (!r.program.error.empty() || !r.chunk.error.empty()) {
            s += fmt("| %s | | | | | | | | | | | | | | FAILED: %s |\n", TYPES[i].word,
                     (r.program.error.empty() ? "chunk: " + r.chunk.error : r.program.error).c_str());
            all_line = false;
            continue;
        }
        note_syscalls(r.program);
        note_syscalls(r.chunk);
        double use = r.program.line_use(line), cpu = r.program.cpu_share();
        // A ratio is formed only over a positive divisor; -1 travels through ratio_text as n/a.
        double ratio = r.chunk.cpu_ns_per_byte() > 0 ? r.program.cpu_ns_per_byte() / r.chunk.cpu_ns_per_byte() : -1;
        double sys = per_frame(r.program.syscalls, r.frames), csys = per_frame(r.chunk.syscalls, r.chunk.frames);
        double rw = per_frame(r.program.rw_calls, r.frames), crw = per_frame(r.chunk.rw_calls, r.chunk.frames);
        s += fmt("| %s | %lu | %.0f | %.4f | %.4f | %.0f | %.2f %% | %.2f %% | %s | %s | %s | %s | %s | %s | %s |\n",
                 TYPES[i].word, r.frames, r.program.bytes / (double)r.frames, use, r.chunk.line_use(line),
                 r.program.sender_late_s * 1e6, 100 * cpu, 100 * r.chunk.cpu_share(), ratio_text(ratio).c_str(),
                 count_text(sys).c_str(), count_text(csys).c_str(),
                 ratio_text(sys > 0 && csys > 0 ? sys / csys : -1).c_str(), count_text(rw).c_str(),
                 count_text(crw).c_str(), ratio_text(rw > 0 && crw > 0 ? rw / crw : -1).c_str());
        // Once false this stays false, so a single type below 0.99 fails the target, whatever the
        // later ones reach.
        all_line = all_line && use >= 0.99;
        worst_line = std::min(worst_line, use);
        worst_chunk = std::min(worst_chunk, r.chunk.line_use(line));
        if (TYPES[i].code == COLOR_JPEG)
            jpeg_ratio = ratio;
    }
    s += "\n";
    target("38400 bit/s, real reader, every type: line use", fmt("lowest %.4f (chunk %.4f)", worst_line, worst_chunk),
           ">= 0.99", all_line);
    target("38400 bit/s, real reader, jpeg: CPU per byte over the chunk reader's", ratio_text(jpeg_ratio), "<= 1.5",
           jpeg_ratio > 0 && jpeg_ratio <= 1.5);
    return s;
}

// ---- 2. The driver on fast lines ---------------------------------------------

struct DriverCase {
    unsigned type, resolution;
    unsigned baud;  // 0: unpaced
};

// For each case: run every reader (a paced line twice), measure the decoding alone, write the
// rows, then add the targets. The driver's receive cost is not measured directly but derived by
// subtracting the decoding from the get_image window.
std::string section_driver()
{
    const DriverCase cases[] = {
        {COLOR_JPEG, RES_SMALL, 115200},   {COLOR_JPEG, RES_SMALL, 921600}, {COLOR_JPEG, RES_SMALL, 3000000},
        {COLOR_JPEG, RES_SMALL, 0},        {COLOR_JPEG, RES_LARGE, 115200}, {COLOR_JPEG, RES_LARGE, 921600},
        {COLOR_JPEG, RES_LARGE, 3000000},  {COLOR_JPEG, RES_LARGE, 0},      {COLOR_GRAY8, RES_LARGE, 921600},
        {COLOR_GRAY8, RES_LARGE, 3000000}, {COLOR_GRAY8, RES_LARGE, 0},
    };
    // Side by side when the machine has room for three busy readers and
    // their senders; one after the other otherwise.
    const bool side_by_side = sysconf(_SC_NPROCESSORS_ONLN) >= 6;
    const double seconds = 3;

    std::string s = "## 2. The driver on fast lines\n\n";
    s +=
        fmt("In this process, each reader on a thread of its own against a prepared sender of its own.\n"
            "`driver get_image`: `VornCAM` (`set_baud_rate_pc`, `connect`, `configure`, then `get_image` in\n"
            "video mode), decoding included. `driver capture`: the same less the decoding of the same frames,\n"
            "measured apart right after as in section 3: the driver's receive path with its buffer clearing.\n"
            "`driver bounded`: as grab and the server set it, the JPEG read bounded and the decode returning\n"
            "(`set_jpeg_bounds`, `set_returning_decode`); `verdict only`: that, the frame only checked\n"
            "(`set_jpeg_verdict_only`), as the server and grab's JPEG output run it (not turned).\n"
            "`getc framing`: the driver's JPEG loop alone over `vorn_Serial_getc`. `chunk 4 KiB`: the\n"
            "earlier yardstick, 4 KiB reads after a poll and the driver's framer. `read 64 KiB`: the baseline,\n"
            "blocking reads of up to 64 KiB and memchr for the markers (both bench/line/chunk_reader.cpp);\n"
            "the ratio columns (first) are each reader's figure over the baseline's in the same case. The readers of a case ran %s, for %.0f s each and at\n"
            "least 3 frames; a paced case ran twice and each reader's run with the better line use is shown.\n"
            "Line use: answer bytes over what the paced line carries between the window's first command and\n"
            "the one after it; unpaced, bytes per second over a 3 Mbit/s line's 300,000. CPU: the reader\n"
            "thread's schedstat over its wall time; per byte as a multiple of the chunk reader's on the same\n"
            "line. Line use × 64 KiB: throughput over the baseline's. Sender late: how much later than its line time, on average, the sender handed over an\n"
            "answer's last byte (the rig's share of lost line use; the chunk reader's line use shows what the\n"
            "rig allows). System calls per frame: every call the thread entered (raw_syscalls tracepoint) and\n"
            "the read and write calls alone (/proc/PID/task/TID/io); decoding makes none, so both driver rows\n"
            "show the same counts.\n\n",
            side_by_side ? "side by side" : "one after the other", seconds);
    s += "| frame | line | reader | CPU per byte × 64 KiB | line use × 64 KiB | frames | line use | sender late (µs) | "
         "CPU | CPU per byte (ns) | system calls/frame | × 64 KiB | read+write/frame | × 64 KiB |\n";
    s += "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";

    for (const DriverCase& dc : cases) {
        Answers a = prepare_answers(dc.type, dc.resolution, PREPARED_FRAMES);
        Case c;
        c.type = dc.type;
        c.resolution = dc.resolution;
        c.line.paced = dc.baud != 0;
        // An unpaced line still gets a baud rate, because its line use is expressed against a 3
        // Mbit/s line of 300,000 bytes a second. An unpaced reader taking 3,600,000 bytes a second
        // so has a line use of 12.
        c.line.baud = dc.baud ? dc.baud : 3000000;
        c.seconds = seconds;
        // The order matters below: the driver is w[0], for jpeg the bounded and verdict readers
        // are w[1] and w[2], and the chunk and 64 KiB readers are the last two. For gray8 w[1] is
        // already the chunk reader, so the fixed indices 1 and 2 hold for jpeg only.
        std::vector<Reader> kinds = {Reader::driver};
        if (dc.type == COLOR_JPEG) {
            kinds.push_back(Reader::bounded);
            kinds.push_back(Reader::verdict);
            kinds.push_back(Reader::getc);
        }
        kinds.push_back(Reader::chunk);
        kinds.push_back(Reader::block);
        std::vector<Window> w(kinds.size());
        // A paced line is measured twice and each reader's better window
        // kept: the machine's noise only ever takes line use away.
        for (int round = 0; round < (c.line.paced ? 2 : 1); round++) {
            // Each round goes to a vector of its own, so that it can be compared with what is kept
            // in w before replacing it.
            std::vector<Window> got(kinds.size());
            if (side_by_side) {
                std::vector<std::thread> th;
                // k is captured by value, as the loop changes it while the threads run; each
                // thread then writes its own element of got and none shares one.
                for (size_t k = 0; k < kinds.size(); k++)
                    th.emplace_back([&, k] { got[k] = run_reader(kinds[k], c, a); });
                for (auto& t : th)
                    t.join();
            } else {
                for (size_t k = 0; k < kinds.size(); k++)
                    got[k] = run_reader(kinds[k], c, a);
            }
            // The first round is taken as it is, even failed. The second replaces it only if it
            // succeeded and either the first had failed or its line use is higher: 0.9312 then
            // 0.9420 keeps the second. The choice is made per reader, so the rows of one case may
            // come from different rounds.
            for (size_t k = 0; k < kinds.size(); k++)
                if (round == 0 ||
                    (got[k].error.empty() && (!w[k].error.empty() || got[k].line_use(c.line) > w[k].line_use(c.line))))
                    w[k] = got[k];
        }
        // Measured after the readers have been joined, so the decoding does not compete with them
        // for the processor. A negative result means it failed.
        double convert_ns = convert_ns_per_frame(a);
        // base, chunk and drv refer into w, which must not be resized or reassigned from here on.
        const Window& base = w.back();           // the 64 KiB baseline
        const Window& chunk = w[kinds.size() - 2];
        std::string name = std::string(word_of(dc.type)) + " " + geometry(a);
        std::string line = line_text(c.line);
        // Writes one row and returns its CPU per byte over the 64 KiB baseline, or -1 when there
        // is none. cpu_ns is passed apart from the window so that the same window can be shown a
        // second time with the decoding taken off; frames, line use and call counts then stay
        // those of the window.
        auto row = [&](const std::string& reader, const Window& x, double cpu_ns) {
            if (!x.error.empty()) {
                s += fmt("| %s | %s | %s | | | | | | | | | | | FAILED: %s |\n", name.c_str(), line.c_str(),
                         reader.c_str(), x.error.c_str());
                // A double, not a plain -1: the lambda's return type is deduced, and both returns
                // must agree.
                return -1.0;
            }
            note_syscalls(x);
            // With 6,000,000 ns over 1,000,000 bytes this is 6 ns per byte; against a baseline of
            // 4 ns the ratio column shows 1.50. A failed baseline turns the ratio columns into n/a
            // but leaves the row's own figures.
            double per_byte = x.bytes > 0 ? cpu_ns / x.bytes : -1;
            double base_byte = base.error.empty() ? base.cpu_ns_per_byte() : -1;
            double sys = per_frame(x.syscalls, x.frames), bsys = per_frame(base.syscalls, base.frames);
            double rw = per_frame(x.rw_calls, x.frames), brw = per_frame(base.rw_calls, base.frames);
            double ratio = base_byte > 0 ? per_byte / base_byte : -1;
            double use = x.line_use(c.line), buse = base.error.empty() ? base.line_use(c.line) : -1;
            s += fmt("| %s | %s | %s | %s | %s | %lu | %s | %s | %.2f %% | %.1f | %s | %s | %s | %s |\n", name.c_str(),
                     line.c_str(), reader.c_str(), ratio_text(ratio).c_str(),
                     ratio_text(buse > 0 ? use / buse : -1).c_str(), x.frames,
                     (c.line.paced ? fmt("%.4f", use) : fmt("%.2f × 3M", use)).c_str(),
                     c.line.paced ? fmt("%.0f", x.sender_late_s * 1e6).c_str() : "", 100.0 * cpu_ns / (double)x.wall_ns,
                     per_byte, count_text(sys).c_str(), ratio_text(sys > 0 && bsys > 0 ? sys / bsys : -1).c_str(),
                     count_text(rw).c_str(), ratio_text(rw > 0 && brw > 0 ? rw / brw : -1).c_str());
            return ratio;
        };
        // Against the 4 KiB chunk reader, the earlier yardstick.
        auto over_chunk = [&](const Window& x, double cpu_ns) {
            // -1 when either reader failed or there is nothing to divide by, so the target built
            // from it prints n/a and is not met.
            double cb = chunk.error.empty() ? chunk.cpu_ns_per_byte() : -1;
            return x.error.empty() && x.bytes > 0 && cb > 0 ? cpu_ns / x.bytes / cb : -1;
        };
        const Window& drv = w[0];
        row(reader_name(Reader::driver), drv, (double)drv.cpu_ns);
        double capture_ratio = -1, capture_chunk = -1;
        // The whole window's CPU less the decoding of its frames: 90 ms over 300 frames with 0.2
        // ms of decoding each leaves 30 ms. The value means something only when both measurements
        // succeeded, which the next test makes sure of before it is used.
        double capture_ns = (double)drv.cpu_ns - convert_ns * (double)drv.frames;
        if (drv.error.empty() && convert_ns >= 0) {
            capture_ratio = row("driver capture", drv, capture_ns);
            capture_chunk = over_chunk(drv, capture_ns);
        }
        // Starts at 1 because the driver's two rows are already written. The returned ratios are
        // not needed for these readers.
        for (size_t k = 1; k < kinds.size(); k++)
            row(reader_name(kinds[k]), w[k], (double)w[k].cpu_ns);

        // The modes grab and the server run, against the reader's defaults.
        if (dc.type == COLOR_JPEG && !c.line.paced && drv.error.empty()) {
            // Compares with the default driver in the same case, decoding included on both sides,
            // unlike the capture ratios above.
            auto over_driver = [&](const Window& x) {
                return x.error.empty() && drv.cpu_ns_per_byte() > 0 ? x.cpu_ns_per_byte() / drv.cpu_ns_per_byte()
                                                                    : -1.0;
            };
            // w[1] and w[2] are the bounded and verdict readers by the order in kinds; the
            // enclosing test for jpeg is what makes that true.
            const double b = over_driver(w[1]), v = over_driver(w[2]);
            target(fmt("jpeg %s, unpaced: bounded driver CPU per byte over the default driver's", geometry(a).c_str()),
                   fmt("%s (verdict only %s)", ratio_text(b).c_str(), ratio_text(v).c_str()), "<= 1.1",
                   b > 0 && b <= 1.1);
        }

        // The targets, on the driver.
        if (dc.type == COLOR_JPEG) {
            // Added even when the driver or the decoding measurement failed: the ratio is then
            // still -1, and the report shows n/a, not met, instead of losing the line.
            target(fmt("jpeg %s, %s: driver capture CPU per byte over the 64 KiB reader's", geometry(a).c_str(),
                       line.c_str()),
                   ratio_text(capture_ratio), "<= 1.5", capture_ratio > 0 && capture_ratio <= 1.5);
            target(fmt("jpeg %s, %s: driver capture CPU per byte over the chunk reader's", geometry(a).c_str(),
                       line.c_str()),
                   ratio_text(capture_chunk), "<= 3", capture_chunk > 0 && capture_chunk <= 3);
        }
        // The targets from here on need the driver's own window; those above already cover its
        // failure.
        if (!drv.error.empty())
            continue;
        double use = drv.line_use(c.line), cpu = drv.cpu_share();
        std::string beside = chunk.error.empty() ? fmt(" (chunk %.4f)", chunk.line_use(c.line)) : "";
        if (dc.type == COLOR_JPEG && !c.line.paced && base.error.empty()) {
            // The receive path's share: the wall time less the decoding's.
            double bu = base.line_use(c.line);
            // Throughput goes up by the same factor as the wall time goes down. With a line use of
            // 12 over 3 s, of which 1 s was decoding, the receive path alone comes to 12 × 3 / 2 =
            // 18. It is shown for information; the target is judged on the whole get_image figure.
            // If the decoding estimate takes up all the wall time, the result is n/a.
            double wall_capture = (double)drv.wall_ns - convert_ns * (double)drv.frames;
            double capture_use = wall_capture > 0 ? use * (double)drv.wall_ns / wall_capture : -1;
            target(fmt("jpeg %s, unpaced: driver get_image throughput over the 64 KiB reader's", geometry(a).c_str()),
                   fmt("%s (receive path alone %s)", ratio_text(use / bu).c_str(), ratio_text(capture_use / bu).c_str()),
                   ">= 0.9", use / bu >= 0.9);
        }
        // Line use here is a multiple of 300,000 bytes a second, so a goal of 10 asks for
        // 3,000,000 bytes a second.
        if (dc.type == COLOR_JPEG && !c.line.paced)
            target(fmt("jpeg %s, unpaced: driver get_image throughput over a 3 Mbit/s line", geometry(a).c_str()),
                   fmt("%.2f%s", use, chunk.error.empty() ? fmt(" (chunk %.2f)", chunk.line_use(c.line)).c_str() : ""),
                   ">= 10", use >= 10);
        // Tests dc.baud, not c.line.baud: the latter is 3000000 for the unpaced case too, which
        // would then be reported here as a paced one.
        if (dc.type == COLOR_JPEG && dc.baud == 3000000)
            target(fmt("jpeg %s, 3000000 bit/s: driver get_image line use, CPU", geometry(a).c_str()),
                   fmt("%.4f%s, %.2f %%", use, beside.c_str(), 100 * cpu), ">= 0.9 at < 2 %", use >= 0.9 && cpu < 0.02);
        if (dc.type == COLOR_JPEG && dc.baud == 921600)
            target(fmt("jpeg %s, 921600 bit/s: driver get_image line use", geometry(a).c_str()),
                   fmt("%.4f%s", use, beside.c_str()), ">= 0.95", use >= 0.95);
    }
    s += "\n";
    return s;
}

// ---- 3. After the bytes ------------------------------------------------------

std::string section_costs()
{
    std::string s = "## 3. After the bytes: conversion, decoding and drawing\n\n";
    s += "CPU per frame on this thread (schedstat), over the prepared answers in turn, at least 50 frames and\n"
         "0.3 s: the driver's expansion or JPEG decoding (gray8 needs none), and drawing: `VornGUI::image_show`\n"
         "and `Fl::check` on a window under the private Xvfb, the toolkit's side only (the X server's work is\n"
         "not counted). Per byte: over the answer bytes, comparable with the receive path's CPU per byte in\n"
         "sections 1 and 2.\n\n";
    s += "| type | frame | answer (B) | convert (µs/frame) | convert (ns/byte) | draw (µs/frame) | draw (ns/byte) |\n";
    s += "|---|---|---:|---:|---:|---:|---:|\n";
    // Runs on the calling thread, one measurement at a time, since the CPU time is read for this
    // thread. Drawing needs the display that main has started.
    for (unsigned res : {RES_SMALL, RES_LARGE})
        for (int i = 0; i < VORN_WIRE_TYPE_COUNT; i++) {
            const VornTypeInfo& t = TYPES[i];
            Answers a = prepare_answers(t.code, res, PREPARED_FRAMES);
            double conv = convert_ns_per_frame(a), draw = draw_ns_per_frame(a), bytes = a.mean_bytes();
            // A negative cost prints as failed with its per-byte cell left blank. 52,300 ns for an
            // answer of 2,000 bytes gives 52.3 µs and 26.15 ns per byte. The strings behind the
            // c_str() calls are temporaries that live until the end of this whole statement, so
            // they must not be moved into pointers set beforehand.
            s += fmt("| %s | %s | %.0f | %s | %s | %s | %s |\n", t.word, geometry(a).c_str(), bytes,
                     conv >= 0 ? fmt("%.1f", conv / 1000).c_str() : "failed",
                     conv >= 0 ? fmt("%.2f", conv / bytes).c_str() : "",
                     draw >= 0 ? fmt("%.1f", draw / 1000).c_str() : "failed",
                     draw >= 0 ? fmt("%.2f", draw / bytes).c_str() : "");
        }
    s += "\n";
    return s;
}

// ---- 3b. The verdict-only check -----------------------------------------------

std::string section_checks()
{
    std::string s = "## 3b. The verdict-only check against the full decode\n\n";
    s += "CPU per frame on this thread (schedstat) over the prepared JPEG answers in turn, at least 50 frames\n"
         "and 0.3 s each: the returning decode the driver runs (`vorn_JPEG_try_decode`), and\n"
         "`vorn_JPEG_check` by entropy decoding alone (`jpeg_read_coefficients`) and by a decode at 1/8\n"
         "scale; the driver takes the way `vorn_jpeg_check_method` names for the frame's size. Measured one\n"
         "after the other, twice, the lower kept.\n\n";
    s += "| frame | decode (µs) | coefficients (µs) | × decode | 1/8 decode (µs) | × decode | the driver's | × decode |\n";
    s += "|---|---:|---:|---:|---:|---:|---|---:|\n";
    for (unsigned res : {RES_SMALL, RES_MEDIUM, RES_LARGE}) {
        Answers a = prepare_answers(COLOR_JPEG, res, PREPARED_FRAMES);
        // Index 0 is the full decode, 1 the coefficients and 2 the 1/8 decode, the same numbers
        // check_ns_per_frame takes; -1 means no result yet.
        double ns[3] = {-1, -1, -1};
        // The rounds are the outer loop, so the two tries of one method lie apart in time and a
        // passing disturbance is less likely to spoil both.
        for (int round = 0; round < 2; round++)
            for (int m = 0; m < 3; m++) {
                // A failed try is ignored as long as the other one gives a figure; both failing
                // leaves -1, and the ratios become n/a.
                double v = check_ns_per_frame(a, m);
                if (v > 0 && (ns[m] < 0 || v < ns[m]))
                    ns[m] = v;
            }
        // The value serves as an index into ns, so the VORN_JPEG_CHECK_ constants have to agree
        // with the method numbers 1 and 2 used above.
        const int chosen = vorn_jpeg_check_method(a.width, a.height);
        auto x = [&](double v) { return ns[0] > 0 && v > 0 ? v / ns[0] : -1.0; };
        const double c = x(ns[chosen]);
        s += fmt("| jpeg %s | %.1f | %.1f | %s | %.1f | %s | %s | %s |\n", geometry(a).c_str(), ns[0] / 1000,
                 ns[1] / 1000, ratio_text(x(ns[1])).c_str(), ns[2] / 1000, ratio_text(x(ns[2])).c_str(),
                 chosen == VORN_JPEG_CHECK_EIGHTH ? "1/8 decode" : "coefficients", ratio_text(c).c_str());
        // The middle size gets a row but no target. A full decode of 400 µs with a chosen check of
        // 180 µs gives 0.45 and meets the limit.
        if (res != RES_MEDIUM)
            target(fmt("jpeg %s: verdict-only check CPU over the full decode's", geometry(a).c_str()), ratio_text(c),
                   "<= 0.5", c > 0 && c <= 0.5);
    }
    s += "\n";
    return s;
}

// ---- 4. Memory -----------------------------------------------------------------

const unsigned long MEMORY_FRAMES = 1000;

// Runs the six programs together, each with a callback that samples its memory as frames complete.
// The program's exit ends its /proc entry, so every figure is taken from inside the callback and
// only formatted after the join.
std::string section_memory()
{
    struct Mem {
        Answers answers;
        Window w;
        // In kB; -1 stands for not sampled.
        long rss100 = -1, rss_last = -1, rss_max = -1, hwm = -1;
    };
    std::vector<Mem> runs(6);
    std::vector<std::thread> threads;
    SenderOptions line;
    line.paced = false;
    for (size_t i = 0; i < 6; i++) {
        Mem& m = runs[i];
        m.answers = prepare_answers(TYPES[i].code, RES_SMALL, PREPARED_FRAMES);
        const char* word = TYPES[i].word;
        threads.emplace_back([&m, word, line] {
            // The window starts after frame 1; frames 2 to 1000 are in it.
            m.w = run_program(word, m.answers, line, MEMORY_FRAMES - 1, [&m](unsigned long done, pid_t pid) {
                // Reading /proc is kept to every 100th frame. MEMORY_FRAMES has to stay a multiple
                // of 100, or the last sample below would never be reached and rss_last and hwm
                // would stay at -1.
                if (done % 100)
                    return;
                long rss = status_kb(pid, "VmRSS");
                m.rss_max = std::max(m.rss_max, rss);
                if (done == 100)
                    m.rss100 = rss;
                if (done == MEMORY_FRAMES) {
                    m.rss_last = rss;
                    // The kernel's own peak also covers what rose and fell between two samples,
                    // which rss_max cannot show.
                    m.hwm = status_kb(pid, "VmHWM");
                }
            });
        });
    }
    // The callbacks write into runs from these threads, so the results are read only after the
    // join.
    for (auto& t : threads)
        t.join();

    std::string s = "## 4. Memory of the real reader over 1,000 frames\n\n";
    s += "`vorn_cam_serial video TYPE` under the private Xvfb against the prepared sender unpaced, all six at\n"
         "once. VmRSS from /proc/PID/status after every 100th frame, VmHWM (the kernel's peak) after frame\n"
         "1000. Flat: VmRSS at frame 1000 at most 64 kB above frame 100. Frames per second: the sender's\n"
         "command rate over frames 2 to 1000, the window drawn for each.\n\n";
    s += "| type | VmRSS @100 (kB) | VmRSS @1000 (kB) | growth (kB) | max sampled (kB) | VmHWM (kB) | frames/s | "
         "flat, < 30 MB |\n";
    s += "|---|---:|---:|---:|---:|---:|---:|---|\n";
    bool all = true;
    long worst_growth = 0, worst_hwm = 0;
    for (size_t i = 0; i < 6; i++) {
        Mem& m = runs[i];
        if (!m.w.error.empty()) {
            s += fmt("| %s | | | | | | | FAILED: %s |\n", TYPES[i].word, m.w.error.c_str());
            all = false;
            continue;
        }
        long growth = m.rss_last - m.rss100;
        // Both conditions must hold: 14,200 kB growing to 14,248 is 48 and flat, to 14,280 is 80
        // and not. An unreadable peak is negative and fails, where the upper limit alone would
        // have let it pass.
        bool met = growth <= 64 && m.hwm >= 0 && m.hwm < 30 * 1024;
        all = all && met;
        // Starts from zero, so programs that shrank are reported as growth <= 0 kB.
        worst_growth = std::max(worst_growth, growth);
        worst_hwm = std::max(worst_hwm, m.hwm);
        s += fmt("| %s | %ld | %ld | %ld | %ld | %ld | %.0f | %s |\n", TYPES[i].word, m.rss100, m.rss_last, growth,
                 m.rss_max, m.hwm, (double)m.w.frames / m.w.line_s, verdict(met));
    }
    s += "\n";
    target("real reader, 1,000 frames: resident memory",
           fmt("growth <= %ld kB, peak %.1f MB", worst_growth, worst_hwm / 1024.0), "flat, < 30 MB", all);
    return s;
}

// ---- 5. System calls per frame, counted by strace ---------------------------

const unsigned long STRACE_FRAMES = 40;

// The calls of the main thread of this program run as a child taking frames
// captures (run_frames), by name; empty when strace could not run.
std::vector<std::pair<std::string, long>> strace_calls(Reader r, unsigned type, unsigned res, unsigned long frames,
                                                        std::string& error)
{
    std::vector<std::pair<std::string, long>> calls;
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X's.
    char out[] = "/tmp/vorn_bench_straceXXXXXX";
    int fd = mkstemp(out);
    if (fd < 0) {
        error = "mkstemp failed";
        return calls;
    }
    // Only the name is needed: strace opens the file itself through -o, and the results are read
    // back by name.
    close(fd);
    // Runs this same binary through /proc with its own process number; /proc/self would mean
    // another process once a shell is in between. Without -f strace follows only the child's first
    // thread, which leaves the sender's thread out. The arguments must stay in the order
    // frames_child reads them, and their number must match the test at the top of main.
    std::string cmd = fmt("strace -c -o %s /proc/%d/exe --frames %d %u %u %lu >/dev/null 2>&1", out, (int)getpid(),
                          (int)r, type, res, frames);
    int rc = system(cmd.c_str());
    FILE* f = fopen(out, "r");
    char text[256];
    while (f && fgets(text, sizeof text, f)) {
        // % time, seconds, usecs/call, calls, [errors,] syscall
        char name[64];
        double pct, secs;
        long usecs, n, errs;
        // The errors column is blank for calls that had none, so the longer form is tried first.
        // On "12.50 0.000010 2 5 read" it stops at the name with 4 fields, and the shorter form
        // then matches all 5. The heading and the dashes match neither, and the total line is left
        // out so that it is not added to its own parts.
        if (sscanf(text, "%lf %lf %ld %ld %ld %63s", &pct, &secs, &usecs, &n, &errs, name) == 6 ||
            sscanf(text, "%lf %lf %ld %ld %63s", &pct, &secs, &usecs, &n, name) == 5)
            if (strcmp(name, "total") != 0)
                calls.emplace_back(name, n);
    }
    if (f)
        fclose(f);
    unlink(out);
    // error is left alone on success, so a caller can pass one string through several runs and
    // test it once at the end.
    if (rc != 0 || calls.empty())
        error = fmt("strace run failed (status %d)", rc);
    return calls;
}

std::string section_syscalls()
{
    std::string s = "## 5. System calls per frame, counted by strace\n\n";
    s += fmt("`strace -c` over the reader's thread (the sender runs on another, not traced), unpaced: a run of\n"
             "%lu + 1 captures less a run of 1, over %lu, so set-up counts for nothing. The driver's row is\n"
             "`get_image` in video mode; the baseline is the 64 KiB reader.\n\n",
             STRACE_FRAMES, STRACE_FRAMES);
    s += "| frame | reader | calls/frame | × 64 KiB | by call |\n|---|---|---:|---:|---|\n";
    const unsigned frames[][2] = {{COLOR_JPEG, RES_SMALL}, {COLOR_JPEG, RES_LARGE}};
    for (auto& fr : frames) {
        // Used here only for the frame's size in the names; the traced child prepares its own
        // answers.
        Answers a = prepare_answers(fr[0], fr[1], PREPARED_FRAMES);
        std::string name = std::string(word_of(fr[0])) + " " + geometry(a);
        double base = -1;
        // The 64 KiB reader has to come first: it sets base, by which the later rows are divided
        // and which the driver's target quotes.
        for (Reader r : {Reader::block, Reader::chunk, Reader::driver}) {
            std::string error;
            // Two runs that differ only in their number of captures: what connecting, preparing
            // and ending cost is in both and cancels out, leaving STRACE_FRAMES frames.
            auto one = strace_calls(r, fr[0], fr[1], 1, error);
            auto many = strace_calls(r, fr[0], fr[1], STRACE_FRAMES + 1, error);
            if (!error.empty()) {
                s += fmt("| %s | %s | | | FAILED: %s |\n", name.c_str(), reader_name(r), error.c_str());
                continue;
            }
            long total = 0;
            std::string by;
            for (auto& c : many) {
                // A call absent from the short run counts as zero there. With 3 polls in the short
                // run and 83 in the long one, 80 over 40 frames gives 2.00 per frame.
                long was = 0;
                for (auto& o : one)
                    if (o.first == c.first)
                        was = o.second;
                long d = c.second - was;
                total += d;
                // A call made less often in the longer run still lowers the total but is not
                // listed, so the listed figures can add up to slightly more than the calls per
                // frame.
                if (d > 0)
                    by += fmt("%s%s %.2f", by.empty() ? "" : ", ", c.first.c_str(), (double)d / STRACE_FRAMES);
            }
            for (auto& o : one) {  // a call the shorter run made and the longer not
                bool seen = false;
                for (auto& c : many)
                    seen = seen || c.first == o.first;
                if (!seen)
                    total -= o.second;
            }
            double per = (double)total / STRACE_FRAMES;
            if (r == Reader::block)
                base = per;
            s += fmt("| %s | %s | %.2f | %s | %s |\n", name.c_str(), reader_name(r), per,
                     ratio_text(base > 0 ? per / base : -1).c_str(), by.c_str());
            if (r == Reader::driver)
                target(fmt("jpeg %s, unpaced: driver get_image system calls per frame (strace -c, %lu frames)",
                           geometry(a).c_str(), STRACE_FRAMES),
                       fmt("%.2f (64 KiB reader %.2f)", per, base), "<= 3", per <= 3);
        }
    }
    s += "\n";
    return s;
}

// The child that strace counts: --frames READER TYPE RESOLUTION N.
int frames_child(char** argv)
{
    Case c;
    c.type = (unsigned)atoi(argv[1]);
    c.resolution = (unsigned)atoi(argv[2]);
    c.line.paced = false;
    c.line.baud = 3000000;
    Answers a = prepare_answers(c.type, c.resolution, PREPARED_FRAMES);
    std::string error = run_frames((Reader)atoi(argv[0]), c, a, strtoul(argv[3], nullptr, 10));
    if (!error.empty())
        fprintf(stderr, "vorn_bench_line: %s\n", error.c_str());
    return error.empty() ? 0 : 1;
}

int usage()
{
    fprintf(stderr, "Usage: vorn_bench_line [reader] [driver] [costs] [checks] [memory] [syscalls]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before everything else, so the traced child neither redirects its output nor starts an
    // X server, whose calls would only add to the count.
    if (argc == 6 && strcmp(argv[1], "--frames") == 0)
        return frames_child(argv + 2);
    std::vector<std::string> sections(argv + 1, argv + argc);
    if (sections.empty())
        sections = {"reader", "driver", "costs", "checks", "memory", "syscalls"};
    // All words are checked before anything runs, so a misspelt one does not surface after minutes
    // of measuring. The sections then run in the order given, and a word given twice runs twice.
    for (auto& s : sections)
        if (s != "reader" && s != "driver" && s != "costs" && s != "checks" && s != "memory" && s != "syscalls")
            return usage();

    FILE* out = stdout;
    if (!driver_has_output_sink()) {
        // The copy has to be taken before dup2 puts /dev/null over descriptor 1, or the way to the
        // real output would be lost. From then on stdout discards what is printed to it, and the
        // report must go through out.
        int keep = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (keep < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            perror("vorn_bench_line: dup2()");
            return 1;
        }
        out = fdopen(keep, "w");
    }
    // Writing to a pipe or socket whose reader has gone then returns an error to the caller
    // instead of ending the whole benchmark.
    signal(SIGPIPE, SIG_IGN);

    // Kept in main's scope so that the display lasts through all sections; the real program and
    // the drawing measurement need it.
    vorntest::Xvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "vorn_bench_line: Xvfb did not start\n");
        return 1;
    }
    // Collected and not printed at once, because the targets are known only after the last section
    // but stand first in the report.
    std::string body;
    for (auto& s : sections) {
        // Progress goes to standard error, so it does not mix with a report redirected to a file.
        fprintf(stderr, "vorn_bench_line: %s ...\n", s.c_str());
        long long t0 = now_ns();
        // The final else takes memory without testing for it, which the check of the words above
        // makes sound. A new section needs its name in that check, in the default list, in usage
        // and here.
        if (s == "reader")
            body += section_reader();
        else if (s == "driver")
            body += section_driver();
        else if (s == "costs")
            body += section_costs();
        else if (s == "checks")
            body += section_checks();
        else if (s == "syscalls")
            body += section_syscalls();
        else
            body += section_memory();
        fprintf(stderr, "vorn_bench_line: %s took %.0f s\n", s.c_str(), (double)(now_ns() - t0) / 1e9);
    }

    // A target that is not met changes only the table; the exit status stays 0.
    fprintf(out, "## Targets\n\nReported, not enforced.\n\n| measure | result | target | |\n|---|---|---|---|\n");
    for (auto& t : targets)
        fprintf(out, "| %s | %s | %s | %s |\n", t.what.c_str(), t.value.c_str(), t.goal.c_str(), verdict(t.met));
    if (!syscall_note.empty())
        fprintf(out, "\nSystem calls other than reads and writes were not counted (n/a): %s.\n", syscall_note.c_str());
    fprintf(out, "\n%s", body.c_str());
    // Also flushes what is still buffered, which matters for the stream opened on the copied
    // descriptor.
    fclose(out);
    return 0;
}
