// Stop requests as POSIX signals.
#include "vornStop.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

namespace {

// Stop requests arrive in one of two ways: vorn_stop_catch gives these signals a handler, or
// vorn_stop_block holds SIGINT and SIGTERM back for vorn_stop_wait to collect, which needs the
// block first. VornStopHeld delays signals for the length of a scope.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

void waited(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
}

}  // namespace

static_assert(sizeof(sigset_t) <= 128, "VornStopHeld keeps a signal mask");

bool vorn_stop_catch(VornStopHandler handler)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // While the handler runs for one of them, the others wait.
    for (int signo : kStopSignals)
        sigaddset(&sa.sa_mask, signo);
    for (int signo : kStopSignals) {
        struct sigaction was;
        // A signal ignored from the start, as SIGHUP is under nohup, stays ignored.
        if (sigaction(signo, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signo, &sa, nullptr) != 0)
            return false;
    }
    return true;
}

// Every signal, not just the stop requests: the handler may be another
// program's (a test's) as well.
VornStopHeld::VornStopHeld()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, (sigset_t*)saved_);
}

VornStopHeld::~VornStopHeld()
{
    // Restores the earlier mask, so nested holds work.
    pthread_sigmask(SIG_SETMASK, (const sigset_t*)saved_, nullptr);
}

bool vorn_stop_block()
{
    sigset_t stop;
    waited(&stop);
    int err = pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (err != 0) {
        errno = err;
        return false;
    }
    return signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

int vorn_stop_wait(unsigned ms)
{
    sigset_t stop;
    waited(&stop);
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    int s = sigtimedwait(&stop, nullptr, &t);
    return s > 0 ? s : 0;
}

const char* vorn_stop_keys()
{
    return "Ctrl-C or SIGTERM";
}
