/*
 * Measures a reader that runs as a separate program. run_program starts a Sender and the child on
 * its device, and takes its timing from the capture commands that reach the sender: command 2
 * opens the window, command frames + 2 closes it. The child's counters are read at both ends, then
 * the child is interrupted and the sender's record gives the line figures. Failures are reported
 * in Window::error.
 */
#include "program.h"

#include <signal.h>

#include "probe.h"
#include "testsupport.h"

namespace vornbench {

namespace {

std::string tail(const std::string& s)
{
    return s.size() > 200 ? s.substr(s.size() - 200) : s;
}

struct Sample {
    long long t, cpu, rw, sys;
};

Sample sample(pid_t pid, const SyscallCounter& sc)
{
    Sample s;
    // The figures belong to another process, so taking them adds nothing to its counts and needs
    // no correction.
    s.t = now_ns();
    s.cpu = process_cpu_ns(pid);
    s.rw = process_rw_calls(pid);
    s.sys = sc.count();
    return s;
}

}  // namespace

Window run_program(const char* type_word, const Answers& answers, const SenderOptions& line, unsigned long frames,
                   const std::function<void(unsigned long, pid_t)>& on_frame, const Starter& start)
{
    Window w;
    Sender sender(answers, line);
    if (!sender.start()) {
        w.error = sender.error();
        return w;
    }
    vorntest::Child reader;
    bool started = start ? start(reader, type_word, sender.device())
                         : reader.start({VORN_CAM_SERIAL_BIN, "video", type_word, sender.device()});
    if (!started) {
        w.error = "vorn_cam_serial did not start";
        return w;
    }
    reader.write_stdin("\n");
    // Waits for the n-th capture command, reading the program's console
    // meanwhile so that it never blocks on a full pipe.
    auto wait_for = [&](size_t n, double timeout_s) {
        long long end = now_ns() + (long long)(timeout_s * 1e9);
        // Short rounds, so that a child that has ended is noticed long before the time-out.
        while (!sender.wait_requests(n, 0.02)) {
            reader.wait_stdout("\x01", 0.001);
            if (reader.wait_exit(0)) {
                w.error = "vorn_cam_serial ended: ..." + tail(reader.out()) + reader.err();
                return false;
            }
            if (now_ns() > end) {
                w.error = "capture command " + std::to_string(n) + " did not come";
                return false;
            }
        }
        return true;
    };
    // The program pauses about 5.5 s before its first frame.
    if (!wait_for(2, 60))
        return w;
    pid_t pid = reader.pid();
    SyscallCounter sc;
    sc.open_process(pid);
    w.syscalls_why = sc.why();
    Sample s0 = sample(pid, sc);
    // Frame k of the window is done when command k + 2 arrives.
    double frame_s = line.paced ? answers.mean_bytes() * 10.0 / line.baud : 0.1;
    for (unsigned long k = 1; k <= frames; k++) {
        // With a mean answer of 11,520 bytes at 115,200 baud, frame_s is 1 s and the limit 33 s.
        if (!wait_for(k + 2, 30 + 3 * frame_s))
            return w;
        // Called inside the window, so its time counts towards wall_ns; the number passed includes
        // the frame before the window.
        if (on_frame)
            on_frame(k + 1, pid);
    }
    Sample s1 = sample(pid, sc);
    w.frames = frames;
    w.wall_ns = s1.t - s0.t;
    w.cpu_ns = s1.cpu - s0.cpu;
    w.rw_calls = s1.rw - s0.rw;
    if (sc.ok() && s0.sys >= 0 && s1.sys >= 0)
        w.syscalls = s1.sys - s0.sys;
    reader.signal(SIGINT);
    if (!reader.wait_exit(10) || reader.status() != 0)
        w.error = "vorn_cam_serial did not end with status 0 on Ctrl-C";
    reader.signal(SIGKILL);
    sender.stop();
    // After a bad exit the line figures stay at 0 and only the counters above are filled in.
    if (w.error.empty())
        window_from_requests(sender.requests(), frames, line, w);
    if (w.error.empty() && !sender.error().empty())
        w.error = "sender: " + sender.error();
    return w;
}

}  // namespace vornbench
