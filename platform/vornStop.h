// The process's own stop requests: what a user or the system sends to end
// a program (POSIX: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,
// SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ; Windows: Ctrl-C, Ctrl-Break and the
// console closing). A program either handles them (vorn_stop_catch: grab,
// which must clean up at any moment) or waits for them in its main loop
// (vorn_stop_block and vorn_stop_wait: the server, whose threads must never
// be interrupted). The reader keeps its own Ctrl-C handler.
#ifndef VORN_STOP_H
#define VORN_STOP_H

// The request's number, as the exit status 128 + number tells it: the
// signal's number (SIGINT for Ctrl-C on Windows too).
typedef void (*VornStopHandler)(int number);

// Installs handler for every stop request. The others wait while it runs;
// it must be async-signal-safe and should end the process (vorn_exit_now).
// A request ignored when the process started stays ignored (nohup's
// SIGHUP). Faults (SIGSEGV and the like) keep their default action. False,
// with errno, when one cannot be installed.
bool vorn_stop_catch(VornStopHandler handler);

// While one lives, the handler of vorn_stop_catch waits, so that what it
// reads changes together; it runs as soon as the guard ends. Nests.
// Threads made while one lives keep the requests held for good (POSIX
// masks are per thread, and so the handler runs on the flow that guards).
class VornStopHeld {
public:
    VornStopHeld();
    ~VornStopHeld();
    VornStopHeld(const VornStopHeld&) = delete;
    VornStopHeld& operator=(const VornStopHeld&) = delete;

private:
    alignas(8) unsigned char saved_[128];  // what the guard puts back
};

// Holds interrupt and terminate requests (SIGINT, SIGTERM; Ctrl-C,
// Ctrl-Break, the console closing) for vorn_stop_wait, in this thread and
// every thread made after it, and ignores broken pipes (a client that went
// away is an error of the write, not a stop). Call first, before any thread
// is made. False, with errno, when it cannot.
bool vorn_stop_block();

// Waits up to ms for a request held by vorn_stop_block; its number, or 0
// when none came (0 ms: only a look).
int vorn_stop_wait(unsigned ms);

// The stop requests a user sends, as a help text names them: "Ctrl-C or
// SIGTERM" (Windows: "Ctrl-C or Ctrl-Break"; closing the console is one
// too, but no key).
const char* vorn_stop_keys();

#endif
