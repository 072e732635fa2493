// sigaction for SIGINT over the console-control handler.
#include "vornSignal.h"

#include <errno.h>

#include <atomic>

#include "vornPlatform.h"

namespace {

std::atomic<void (*)(int)> handler{SIG_DFL};
std::atomic<bool> running{false};
HANDLE main_flow;  // the installing thread, suspended while the handler runs
bool installed;

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    void (*h)(int) = handler.load();
    if (h == SIG_DFL)
        return FALSE;  // the system's default: the process ends
    if (h == SIG_IGN)
        return TRUE;
    if (running.exchange(true)) {
        // Held back, like a second SIGINT: the first handler ends the process.
        for (;;)
            Sleep(INFINITE);
    }
    // SuspendThread only asks; reading the thread's context waits until the
    // thread has stopped, so not one more byte of its output can follow.
    if (SuspendThread(main_flow) != (DWORD)-1) {
        alignas(16) CONTEXT ctx;
        ctx.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(main_flow, &ctx);
    }
    h(SIGINT);
    ResumeThread(main_flow);
    running.store(false);
    return TRUE;
}

}  // namespace

int sigemptyset(sigset_t* set)
{
    *set = 0;
    return 0;
}

int sigaction(int signo, const struct sigaction* act, struct sigaction* old)
{
    if (signo != SIGINT || (act && act->sa_flags != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (old) {
        old->sa_handler = handler.load();
        old->sa_mask = 0;
        old->sa_flags = 0;
    }
    if (!act)
        return 0;
    if (!installed) {
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_flow,
                             THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0) ||
            !SetConsoleCtrlHandler(on_console_event, TRUE)) {
            errno = EINVAL;
            return -1;
        }
        installed = true;
    }
    handler.store(act->sa_handler);
    return 0;
}
