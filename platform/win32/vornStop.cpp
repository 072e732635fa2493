// Stop requests as console-control events: Ctrl-C and Ctrl-Break are
// SIGINT, the console closing, the user logging off and the system shutting
// down are SIGTERM. Windows runs the handler on a thread of its own.
#include "vornStop.h"

#include <errno.h>
#include <signal.h>

#include <atomic>

#include "vornPlatform.h"

namespace {

int number_of(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return SIGINT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return SIGTERM;
    default:
        return 0;
    }
}

// vorn_stop_catch: held sections and the handler exclude each other through
// one recursive lock, as a blocked signal waits for its mask to open.
CRITICAL_SECTION held_lock;
INIT_ONCE held_once = INIT_ONCE_STATIC_INIT;
std::atomic<VornStopHandler> caught{nullptr};
std::atomic<bool> handling{false};
HANDLE main_flow;  // the installing thread, stopped while the handler runs

BOOL CALLBACK init_held(PINIT_ONCE, void*, void**)
{
    InitializeCriticalSection(&held_lock);
    return TRUE;
}

void held_init()
{
    InitOnceExecuteOnce(&held_once, init_held, nullptr, nullptr);
}

BOOL WINAPI on_caught(DWORD event)
{
    int number = number_of(event);
    VornStopHandler h = caught.load();
    if (number == 0 || h == nullptr)
        return FALSE;
    if (handling.exchange(true)) {
        // The others wait while one runs; it ends the process.
        for (;;)
            Sleep(INFINITE);
    }
    EnterCriticalSection(&held_lock);
    // As a signal stops the flow it lands on: nothing of the main flow's
    // output can follow the handler's. Reading the context waits until the
    // thread has really stopped.
    if (main_flow && SuspendThread(main_flow) != (DWORD)-1) {
        alignas(16) CONTEXT ctx;
        ctx.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(main_flow, &ctx);
    }
    h(number);
    ResumeThread(main_flow);
    LeaveCriticalSection(&held_lock);
    handling.store(false);
    return TRUE;
}

// vorn_stop_block and vorn_stop_wait: the handler only records the request.
HANDLE requested;  // a manual-reset event, set while a request waits
std::atomic<int> pending{0};

BOOL WINAPI on_blocked(DWORD event)
{
    int number = number_of(event);
    if (number == 0)
        return FALSE;
    int none = 0;
    pending.compare_exchange_strong(none, number);
    SetEvent(requested);
    if (number == SIGTERM) {
        // The system ends the process when this returns: leave the main
        // loop the time it has (about 5 s) to close down.
        Sleep(5000);
    }
    return TRUE;
}

}  // namespace

bool vorn_stop_catch(VornStopHandler handler)
{
    held_init();
    if (!main_flow && !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_flow,
                                       THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0)) {
        errno = EINVAL;
        return false;
    }
    caught.store(handler);
    if (!SetConsoleCtrlHandler(on_caught, TRUE)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The lock is all a guard holds here: nothing is saved to put back.
VornStopHeld::VornStopHeld() : saved_()
{
    held_init();
    EnterCriticalSection(&held_lock);
}

VornStopHeld::~VornStopHeld()
{
    LeaveCriticalSection(&held_lock);
}

bool vorn_stop_block()
{
    if (!requested)
        requested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!requested || !SetConsoleCtrlHandler(on_blocked, TRUE)) {
        errno = EINVAL;
        return false;
    }
    // No broken-pipe signal on Windows: a failed send is an error of the send.
    return true;
}

int vorn_stop_wait(unsigned ms)
{
    if (!requested || WaitForSingleObject(requested, ms) != WAIT_OBJECT_0)
        return 0;
    return pending.load();
}

const char* vorn_stop_keys()
{
    return "Ctrl-C or Ctrl-Break";
}
