// Test support: child processes with captured output, a private X server,
// and screenshots of a real window.
#ifndef VORN_TESTSUPPORT_H
#define VORN_TESTSUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "vornClock.h"

namespace vorntest {

// A child process with its standard streams on pipes.
class Child {
public:
    enum Stdin { STDIN_PIPE, STDIN_NULL };

    Child() = default;
    ~Child();  // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (a path) with argv; false on failure. When argv[0]'s
    // base name is one of VORN_TEST_WRAP_ONLY's (space-separated), it runs
    // under the command VORN_TEST_WRAP names (a path and its options, split
    // at spaces), e.g. valgrind: the project's programs are checked, the
    // simulator and the HTTP clients run as they are.
    bool start(const std::vector<std::string>& argv, Stdin in = STDIN_PIPE);

    // Writes to the child's standard input; closes it.
    void write_stdin(const std::string& text);
    void close_stdin();

    // Reads output until stdout contains text (counted from the start) or
    // the time runs out; true when found.
    bool wait_stdout(const std::string& text, double timeout_s);
    // Reads until the child exits or the time runs out; true when it exited.
    bool wait_exit(double timeout_s);
    void signal(int signo);

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    bool exited() const { return done_; }
    // Exit status, or 128 + signal number when a signal ended it.
    int status() const { return status_; }
    bool signalled() const { return signalled_; }

private:
    void pump(double timeout_s);
    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    bool done_ = false, signalled_ = false;
    int status_ = -1;
};

// Runs a command to its end with stdin from /dev/null; returns its stdout.
struct Result {
    int status = -1;
    std::string out, err;
};
Result run(const std::vector<std::string>& argv, double timeout_s = 30, const std::string& input = "",
           bool input_eof = true);

// A private X server for this test program. start() sets DISPLAY for this
// process and its children.
class Xvfb {
public:
    ~Xvfb();
    bool start();
    void stop();
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};
// Starts one Xvfb for the whole test program (a gtest environment).
void use_private_display();

// A window's picture as rows of red, green, blue bytes.
struct Shot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};
// Finds a mapped top-level window of that title on DISPLAY and grabs it;
// false when there is none within timeout_s.
bool grab_window(const std::string& title, Shot& shot, double timeout_s = 5);
// Grabs the window again and again until pred holds for its picture, or
// timeout_s passes; true when it held. last receives the last picture grabbed.
bool wait_window(const std::string& title, const std::function<bool(const Shot&)>& pred, double timeout_s,
                 Shot* last = nullptr);
// Unmaps the window and maps it again, as when another window passes over
// it or the desktop is switched; the program must repaint it.
bool unmap_and_map_window(const std::string& title);
// True when a window of that title is mapped now.
bool window_mapped(const std::string& title);
// Asks the window to close, as a window manager does (WM_DELETE_WINDOW).
bool close_window(const std::string& title);

bool write_png(const std::string& path, const Shot& shot);

// The calling thread's id, as /proc names it.
pid_t this_thread_id();
// Waits up to timeout_s for thread tid of this process to be blocked in a
// poll, as /proc/self/task/TID/syscall says; false if it is not by then.
bool wait_thread_polling(pid_t tid, double timeout_s);

// A fresh temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The platform's monotonic clock, under the name the tests know.
inline double now_s()
{
    return vorn_now_s();
}

// The words that, put before a command, run it in a private mount namespace
// where /dev/ttyS0 (com1) is device, so that a program's default port can
// be led to a simulator. Needs root: without it the command does not run
// and the status is 77.
std::vector<std::string> with_com1_as(const std::string& device);

}  // namespace vorntest

// Marks the tests a gtest pattern names as slow: they wait out real line
// time-outs, repeat whole runs many times or start a browser. Written on a
// line of its own right above the test, as VORN_SLOW("Suite.Name*");
// tests/CMakeLists.txt reads these lines and labels the tests slow, which
// `ctest -LE slow` leaves out. It adds no code.
#define VORN_SLOW(pattern) static_assert(sizeof(pattern) > 1, "VORN_SLOW names a gtest pattern")

#endif
