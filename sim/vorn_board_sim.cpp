// vorn_board_sim: the Vorn-CAM board's side of the serial link on a
// pseudo-terminal, for working without hardware. Prints the PC-side device
// (or the link) as its first line, then serves until a stop signal.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "boardsim.h"
#include "options.h"
#include "vornProcess.h"

namespace {

using vornsim::kProgram;

// The handler gets nothing but the signal number, so it reaches the simulator through this
// pointer. main sets it once open() has succeeded and clears it before the object goes out of
// scope.
vornsim::BoardSim* the_sim;

// Only passes the request on; the clean-up happens in main after serve() returns. The null test
// matters at the end of main, where the handlers are still installed although the pointer has been
// cleared.
void on_signal(int)
{
    if (the_sim)
        the_sim->request_stop();
}

// Each of these ends the simulator cleanly, its link removed. SIGHUP: the
// terminal it ran in is gone. SIGPIPE: also what a write to a closed log or
// output pipe raises, so a reader of its output that goes away stops it the
// same way instead of killing it.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// A stop signal held back until the handler can act on it, so the link
// is never left behind; old is the mask to set again then.
void hold_stop_signals(sigset_t& old)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : kStopSignals)
        sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &old);
}

// From here on a stop signal asks sim to stop.
void catch_stop_signals(vornsim::BoardSim& sim)
{
    the_sim = &sim;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals)
        sigaction(s, &sa, nullptr);
}

// The device on a line of its own, at once: a reader waits for it.
void print_device(const std::string& device)
{
    printf("%s\n", device.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    vorn_guard_std_streams();  // or the line could become standard output
    vornsim::SimOptions opt;
    int status;
    if (!vornsim::parse_options(argc, argv, opt, status))
        return status;
    opt.record = false;  // a long run would keep every observation
    opt.on_replug = print_device;

    sigset_t old;
    hold_stop_signals(old);
    vornsim::BoardSim sim(opt);
    if (!sim.open()) {
        fprintf(stderr, "%s: %s\n", kProgram, sim.error().c_str());
        return 1;
    }
    catch_stop_signals(sim);
    print_device(sim.device());
    sigprocmask(SIG_SETMASK, &old, nullptr);

    sim.serve();
    bool failed = !sim.error().empty();
    if (failed)
        fprintf(stderr, "%s: %s\n", kProgram, sim.error().c_str());
    sim.stop();
    the_sim = nullptr;
    return failed ? 1 : 0;
}
