// What the tests of vorn_cam_grab share (tests/test_grab_*.cpp, which each
// take the namespace whole): grab run to its end, or with its standard
// streams on a terminal, a full device or closed; the files it leaves; the
// samples a PNG of a raw frame holds; a port held as the reader holds it;
// the simulator as a program of its own.
#ifndef VORN_GRABTEST_H
#define VORN_GRABTEST_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "boardsim.h"
#include "pngread.h"
#include "testsupport.h"
#include "vornPlatform.h"

#ifndef VORN_CAM_GRAB_BIN
#error "VORN_CAM_GRAB_BIN is defined once progs/vorn_cam_grab.cpp exists (re-run cmake)"
#endif

namespace grabtest {

inline const std::string kGrab = VORN_CAM_GRAB_BIN;

// The simulator unpaced and silent.
vornsim::SimOptions quick();

// grab with args, run to its end.
vorntest::Result grab(std::vector<std::string> args, double timeout_s = 30);

std::string read_file(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// The names in dir but . and .., sorted.
std::vector<std::string> list_dir(const std::string& dir);
// The hidden temporary files in dir.
std::vector<std::string> temp_files(const std::string& dir);
bool ends_with(const std::string& s, const std::string& tail);
vorntest::Png read_png(const std::string& path);

// Waits, bounded, for cond, reading the child's output meanwhile; false
// when the time ran out or the child ended first.
bool wait_until(vorntest::Child& c, const std::function<bool()>& cond, double timeout_s);
bool wait_stderr(vorntest::Child& c, const std::string& text, double timeout_s);

// This program's name, as /proc names a port's holder.
std::string my_comm();

// A child whose standard output and error go each to a pipe, a terminal,
// /dev/full, or nowhere (closed), optionally as the user nobody (the test
// must be root for that).
enum class Stream { pipe, tty, full, closed };
struct Spawn {
    Stream out = Stream::pipe, err = Stream::pipe;
    bool as_nobody = false;
    double timeout_s = 30;
};
struct Ran {
    int status = -1;
    std::string out, err;
};
Ran run_special(const std::vector<std::string>& argv, const Spawn& how);

// Holds a port the way the reader does, through the serial layer.
struct Held {
    HANDLE h;
    explicit Held(const std::string& dev);
    ~Held();
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// The PNG expectations of raw pictures, the library's test's too.
using vorntest::png_samples;
using vorntest::replicated;
using vorntest::sample_bits_of;

// vorn_board_sim as a child, serving a link in dir.
struct SimProgram {
    vorntest::Child child;
    std::string link;
    bool start(const std::string& dir, std::vector<std::string> args);
    ~SimProgram();
};

}  // namespace grabtest

#endif
