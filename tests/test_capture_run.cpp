// The capture run that grab and the server share, on the simulator.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/capture_run.h"
#include "simrig.h"
#include "testsupport.h"

namespace {

using vornsim::SimOptions;

// A capture that waits on a board sending nothing ends at once when another
// thread stops the run and closes the port: the read's own limit here is
// over 10 s (the time-out plus two byte times per byte), the first byte of
// the frame 30 s away.
TEST(CaptureRun, ClosingThePortEndsACaptureBlockedOnASilentBoard)
{
    SimOptions o = vorntest::quick_sim();
    o.drip_s = 30;
    vorntest::Sim sim(o);
    ASSERT_TRUE(sim.up());

    VornRunSettings r;
    r.type = COLOR_GRAY8;
    r.resolution = RES_SMALL;
    r.video = true;
    r.timeout_ms = 10000;
    r.port = sim.dev();
    VornCaptureRun run;
    VornFailure failure{};
    ASSERT_TRUE(run.begin(r, failure)) << failure.message;
    VornRunOutcome o1;
    do
        o1 = run.next();
    while (o1.step == VornRunStep::opened);
    ASSERT_EQ(o1.step, VornRunStep::up) << o1.failure.message;

    std::atomic<pid_t> capturer{0};
    VornRunOutcome last;
    std::thread t([&] {
        capturer = vorntest::this_thread_id();
        last = run.next();
    });
    while (capturer == 0)
        std::this_thread::yield();
    ASSERT_TRUE(vorntest::wait_thread_polling(capturer, 5)) << "the capture never waited on the line";

    const double t0 = vorntest::now_s();
    run.stop();
    run.cancel_transfer();
    t.join();
    const double took = vorntest::now_s() - t0;
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(last.step, VornRunStep::ended);
    EXPECT_EQ(last.failure.status, VORN_EXIT_OK) << "a stopped run is no failure: " << last.failure.message;
    run.close();
}

}  // namespace
