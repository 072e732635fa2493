// What vorn_cam_grab says on its standard error and output.
#include "console.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "vornProcess.h"

namespace {

std::mutex lock;  // one writer of standard error at a time
bool quiet = false, verbose = false;
// Stays 0 until that failure and is never reset, so it both limits the report to one and decides
// the final status.
int stdout_errno = 0;  // why the first write to standard output failed
int terminal = -1;     // whether standard error is a terminal; -1 before the first look

// Read by the stop handler.
std::atomic<bool> status_line_open{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// For callers that already hold lock: std::mutex is not recursive, so taking it again here would
// be an error.
void end_line_locked()
{
    if (status_line_open) {
        fputs("\n", stderr);
        status_line_open = false;
    }
}

void put_locked(const std::string& text)
{
    end_line_locked();
    vorn_put_text(stderr, text.c_str());  // names show whole on a Windows console too
    fflush(stderr);
}

}  // namespace

void grab_set_verbosity(bool q, bool v)
{
    quiet = q;
    // Quiet wins: with both flags set verbose ends up false, so grab_detail prints nothing either.
    verbose = v && !q;
}

bool grab_quiet()
{
    return quiet;
}
bool grab_verbose()
{
    return verbose;
}

int grab_fail(int status, const std::string& message)
{
    grab_warn(message);
    return status;
}

void grab_warn(const std::string& message)
{
    std::lock_guard<std::mutex> hold(lock);
    put_locked(GRAB_PROGRAM ": " + message + "\n");
}

int grab_usage_error(const std::string& message)
{
    std::lock_guard<std::mutex> hold(lock);
    put_locked(GRAB_PROGRAM ": " + message + "\nTry '" GRAB_PROGRAM " --help'.\n");
    return VORN_EXIT_USAGE;
}

void grab_say(const std::string& line)
{
    if (quiet)
        return;
    std::lock_guard<std::mutex> hold(lock);
    put_locked(line + "\n");
}

void grab_detail(const std::string& line)
{
    if (verbose)
        grab_say(line);
}

void grab_say_part(const std::string& text)
{
    if (quiet)
        return;
    std::lock_guard<std::mutex> hold(lock);
    put_locked(text);
}

bool grab_status_shown()
{
    // Looked up on the first call and kept for the rest of the run.
    if (terminal < 0)
        terminal = vorn_is_terminal(VORN_STDERR);
    return terminal && !quiet;
}

void grab_status(const std::string& line)
{
    if (!grab_status_shown())
        return;
    std::lock_guard<std::mutex> hold(lock);
    vorn_put_text(stderr, ("\r" + line + "\033[K").c_str());
    fflush(stderr);
    status_line_open = true;
}

void grab_end_status_line()
{
    std::lock_guard<std::mutex> hold(lock);
    end_line_locked();
    fflush(stderr);
}

// Takes no lock and uses no stdio: the interrupted thread may hold either, and waiting for it here
// would never end.
void grab_end_status_line_signal_safe()
{
    if (status_line_open)
        vorn_put_fd(VORN_STDERR, "\n");
}

void grab_flush_stdout()
{
    int r = fflush(stdout);
    // ferror catches a write that failed earlier, when the buffer filled up during a print; fflush
    // may then have nothing left to write and return 0.
    if ((r != 0 || ferror(stdout)) && stdout_errno == 0) {
        // errno belongs to this failure only if fflush itself failed; otherwise it may be left
        // from some other call, so EIO stands in.
        stdout_errno = r != 0 && errno != 0 ? errno : EIO;
        grab_warn(std::string("cannot write to standard output: ") + strerror(stdout_errno));
    }
}

bool grab_stdout_ok()
{
    grab_flush_stdout();
    return stdout_errno == 0;
}

int grab_stdout_status(int status)
{
    grab_flush_stdout();
    // An earlier failure keeps its own status: 0 becomes 15 when standard output failed, but 12
    // stays 12.
    return stdout_errno != 0 && status == VORN_EXIT_OK ? VORN_EXIT_STDOUT : status;
}
