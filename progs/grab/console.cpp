// What vorn_cam_grab says on its standard output and error.
#include "console.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vornProcess.h"

namespace {

int stdout_errno = 0;  // why the first write to standard output failed
volatile sig_atomic_t status_line_open = 0;
int terminal = -1;  // whether standard output is a terminal; -1 before the first look

}  // namespace

void grab_flush_stdout()
{
    int r = fflush(stdout);
    if ((r != 0 || ferror(stdout)) && stdout_errno == 0) {
        stdout_errno = r != 0 && errno != 0 ? errno : EIO;
        fprintf(stderr, "%s: cannot write to standard output: %s\n", GRAB_PROGRAM, strerror(stdout_errno));
    }
}

int grab_stdout_status(int status)
{
    grab_flush_stdout();
    return stdout_errno != 0 && status == GRAB_OK ? GRAB_STDOUT : status;
}

void grab_end_status_line()
{
    if (status_line_open) {
        fputs("\n", stdout);
        grab_flush_stdout();
        status_line_open = 0;
    }
}

void grab_end_status_line_signal_safe()
{
    if (status_line_open)
        vorn_put_fd(STDOUT_FILENO, "\n");
}

int grab_fail(int status, const std::string& message)
{
    grab_end_status_line();
    fprintf(stderr, "%s: %s\n", GRAB_PROGRAM, message.c_str());
    return status;
}

int grab_usage_error(const std::string& message)
{
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", GRAB_PROGRAM, message.c_str(), GRAB_PROGRAM);
    return GRAB_USAGE;
}

void grab_progress(const std::string& terminal_line, const std::string& plain_line)
{
    if (terminal < 0)
        terminal = isatty(STDOUT_FILENO);
    if (terminal) {
        fprintf(stdout, "\r%s\033[K", terminal_line.c_str());
        status_line_open = 1;
    } else {
        fprintf(stdout, "%s\n", plain_line.c_str());
    }
    grab_flush_stdout();
}
