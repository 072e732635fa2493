// The capture run that grab and the server share, on the simulator.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vorncam/vorncam.h"
#include "simrig.h"
#include "testsupport.h"

namespace {

using vornsim::EchoFault;
using vornsim::SimOptions;

// Descriptors of the device at path this process holds (the simulator
// holds its own beside the run's).
int device_opens(const std::string& path)
{
    char want[PATH_MAX];
    if (!realpath(path.c_str(), want))
        return -1;
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], got[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t k = readlink(link, got, sizeof got - 1);
        if (k > 0 && std::string(got, (size_t)k) == want)
            ++n;
    }
    return n;
}

// A transfer that waits on a board sending nothing ends at once when another
// thread stops the run and cancels it: the read's own limit here is over
// 10 s (the time-out plus two byte times per byte), the first byte of the
// frame or the echo 30 s or for ever away. The run ends quietly, also while
// it would otherwise wait for the board (reconnect), and its own thread
// closes the port.
TEST(CaptureRun, CancellingEndsATransferBlockedOnASilentBoard)
{
    const struct {
        const char* name;
        bool silent_echo;  // blocked in the wait for the echo; else in a capture
        VornRunReconnect reconnect;
    } cases[] = {
        {"capture", false, VornRunReconnect::never},
        {"echo", true, VornRunReconnect::never},
        {"echo, reconnecting", true, VornRunReconnect::always},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions o = vorntest::quick_sim();
        o.drip_s = 30;
        if (c.silent_echo)
            o.echo = EchoFault::silent;
        vorntest::Sim sim(o);
        ASSERT_TRUE(sim.up());
        const int sims = device_opens(sim.dev());

        VornRunSettings r;
        r.type = VORN_TYPE_GRAY8;
        r.resolution = VORN_RES_SMALL;
        r.video = true;
        r.timeout_ms = 10000;
        r.reconnect = c.reconnect;
        r.port = sim.dev();
        VornCaptureRun run;
        VornFailure failure{};
        ASSERT_TRUE(run.begin(r, failure)) << failure.message;
        VornRunOutcome o1 = run.next();
        ASSERT_EQ(o1.step, VornRunStep::opened) << o1.failure.message;
        if (!c.silent_echo) {
            o1 = run.next();
            ASSERT_EQ(o1.step, VornRunStep::up) << o1.failure.message;
        }

        std::atomic<pid_t> runner{0};
        VornRunOutcome last;
        std::thread t([&] {
            runner = vorntest::this_thread_id();
            last = run.next();
        });
        while (runner == 0)
            std::this_thread::yield();
        // Stopped in any case, so that the thread ends.
        EXPECT_TRUE(vorntest::wait_thread_polling(runner, 5)) << "the run never waited on the line";

        const double t0 = vorntest::now_s();
        run.stop();
        run.cancel_transfer();
        t.join();
        const double took = vorntest::now_s() - t0;
        EXPECT_LT(took, 1.0);
        EXPECT_EQ(last.step, VornRunStep::ended) << last.failure.message;
        EXPECT_EQ(last.failure.status, VORN_EXIT_OK) << "a stopped run is no failure: " << last.failure.message;
        EXPECT_EQ(device_opens(sim.dev()), sims) << "the run's thread left the port open";
        run.close();
    }
}

// The port is its run's thread's to close: a cancel from another thread
// leaves it open, since a descriptor closed there, under a read about to
// begin, could be taken by a client's socket opened meanwhile, whose bytes
// the read would take for the board's. The run's next step, stopped, ends
// and closes it.
TEST(CaptureRun, ACancelLeavesThePortToTheRunsThread)
{
    vorntest::Sim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.up());
    const int sims = device_opens(sim.dev());
    VornRunSettings r;
    r.type = VORN_TYPE_GRAY8;
    r.resolution = VORN_RES_SMALL;
    r.port = sim.dev();
    VornCaptureRun run;
    VornFailure failure{};
    ASSERT_TRUE(run.begin(r, failure)) << failure.message;
    VornRunOutcome o;
    do
        o = run.next();
    while (o.step == VornRunStep::opened);
    ASSERT_EQ(o.step, VornRunStep::up) << o.failure.message;

    std::thread other([&] {
        run.stop();
        run.cancel_transfer();
    });
    other.join();
    EXPECT_EQ(device_opens(sim.dev()), sims + 1) << "closed by the cancelling thread";
    o = run.next();
    EXPECT_EQ(o.step, VornRunStep::ended) << o.failure.message;
    EXPECT_EQ(o.failure.status, VORN_EXIT_OK) << o.failure.message;
    EXPECT_EQ(device_opens(sim.dev()), sims);
}

}  // namespace
