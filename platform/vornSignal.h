// SIGINT through sigaction on every system. POSIX has it; mingw-w64's
// <signal.h> has signal() and raise() only, so on Windows the same calls are
// provided here over SetConsoleCtrlHandler: Ctrl-C and Ctrl-Break run the
// handler on a thread of the system's, and the thread that installed it
// (the main flow) is suspended first, so the handler has the process to
// itself at every moment, as a POSIX handler has. The handler must not use
// what the suspended flow may hold: the C library's streams and heap; it
// writes with vorn_put_fd, releases with system calls and ends with
// vorn_exit_now. A second Ctrl-C while it runs waits, as SIGINT is blocked
// in its own handler.
#ifndef VORN_SIGNAL_H
#define VORN_SIGNAL_H

#include <signal.h>

#ifdef _WIN32
#include <sys/types.h>

typedef _sigset_t sigset_t;

struct sigaction {
    void (*sa_handler)(int);
    sigset_t sa_mask;  // nothing else is delivered to be blocked
    int sa_flags;      // 0 only
};

// Empties *set; 0.
int sigemptyset(sigset_t* set);

// Installs act->sa_handler (or SIG_DFL, SIG_IGN) for SIGINT, the old one in
// *old when old is not null; 0, or -1 with errno EINVAL for another signal
// or flags, or when the console-control handler cannot be installed.
int sigaction(int signo, const struct sigaction* act, struct sigaction* old);
#endif

#endif
