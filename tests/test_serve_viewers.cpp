// vorn_cam_serve's viewers of /stream: the limit on them, and slow ones that
// skip to the newest frame without holding up the others.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boardsim.h"
#include "servetest.h"
#include "simrig.h"
#include "streamviewer.h"
#include "testsupport.h"

using vornsim::SimOptions;
using vorntest::Child;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- Viewers ----------------------------------------------------------------

TEST(Serve, ViewersBeyondTheLimitGet503)
{
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();

    std::vector<std::unique_ptr<Child>> viewers;
    for (int i = 0; i < 16; ++i) {
        viewers.emplace_back(new Child());
        ASSERT_TRUE(viewers.back()->start({kCurl, "-s", "-N", "-o", "/dev/null", s("/stream")}, Child::STDIN_NULL));
    }
    wait_status(s,
                [](const std::string& j) { return json_number(j, "clients") == 16 && json_number(j, "frames") >= 1; });

    Reply seventeenth = curl({"--max-time", "5"}, s("/stream"));
    EXPECT_EQ(seventeenth.status, 503);
    EXPECT_EQ(seventeenth.headers["cache-control"], "no-store");
    // Figures and snapshots are no viewers: still answered.
    EXPECT_EQ(get(s("/status.json")).status, 200);
    Reply snap = get(s("/snapshot.jpg"));
    EXPECT_EQ(snap.status, 200) << snap.body;

    // A place that becomes free is taken again.
    viewers.back()->signal(SIGTERM);
    viewers.back()->wait_exit(10);
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 15; });
    Reply again = curl({"--max-time", "2"}, s("/stream"));
    EXPECT_EQ(again.status, 200);
}

// A viewer that takes the stream slowly: a small receive buffer and a
// bounded rate. curl --limit-rate reads slowly too, but the kernel grows its
// receive buffer as it pleases, so how long it takes to fall behind cannot
// be told; this stands in for it where the test needs that certain.
std::unique_ptr<vorntest::StreamViewer> slow_viewer(unsigned port, unsigned long bytes_per_s)
{
    vorntest::ViewerOptions o;
    o.receive_buffer = 4096;
    o.bytes_per_s = bytes_per_s;
    o.keep_data = true;
    return std::unique_ptr<vorntest::StreamViewer>(new vorntest::StreamViewer(port, vorntest::now_s, o));
}

// Fifty viewers, ten of them slow: the fast ones get every frame, the slow
// ones the newest frame whenever they are ready, and nobody slows anybody.
TEST(Serve, SlowViewersSkipFramesWithoutHoldingUpOthers)
{
    // Noise compresses badly: large frames of some 50 KB, so that what the
    // kernel buffers for a slow viewer holds only a few of them.
    TempDir dir;
    std::string noise = dir.path() + "/noise.ppm";
    {
        std::ofstream f(noise, std::ios::binary);
        f << "P6\n320 240\n255\n";
        uint32_t x = 12345;
        for (int i = 0; i < 320 * 240 * 3; ++i) {
            x = x * 1103515245 + 12345;
            f.put((char)(x >> 24));
        }
    }
    SimOptions o = paced(4000000);
    o.pictures = {noise};
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-r", "large", "--max-clients", "64", "--baud", "4000000", sim.dev()}))
        << s.child.err();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 5; });
    double alone = json_number(get(s("/status.json")).body, "fps");
    // Slow: a tenth of what the stream carries, whatever this build's rate.
    size_t frame_bytes = get(s("/snapshot.jpg")).body.size();
    unsigned long slow_rate = std::max(1000ul, (unsigned long)(alone * frame_bytes / 10));

    const int kViewers = 50, kSlow = 10;
    std::vector<std::unique_ptr<vorntest::StreamViewer>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(slow_viewer(s.port(), slow_rate));
        ASSERT_TRUE(slow.back()->ok());
    }
    std::vector<std::unique_ptr<Child>> viewers;
    for (int i = kSlow; i < kViewers; ++i) {
        viewers.emplace_back(new Child());
        ASSERT_TRUE(viewers.back()->start(
            {kCurl, "-s", "-N", "--max-time", "120", "-o", dir.path() + "/v" + std::to_string(i), s("/stream")},
            Child::STDIN_NULL));
    }
    double t0 = vorntest::now_s();
    wait_status(s, [&](const std::string& j) { return json_number(j, "clients") == kViewers; });
    usleep(2000000);
    std::string during = get(s("/status.json")).body;

    // What the kernel holds for a slow viewer must drain before it can show
    // a gap; wait, bounded, until every slow viewer shows one.
    auto frames_of = [&](int i) {
        return parse_parts(i < kSlow ? slow[i]->data() : read_file(dir.path() + "/v" + std::to_string(i)), "vornframe");
    };
    auto has_gap = [](const std::vector<Part>& parts) {
        for (size_t k = 1; k < parts.size(); ++k)
            if (parts[k].number > parts[k - 1].number + 1)
                return true;
        return false;
    };
    for (bool all = false; !all && vorntest::now_s() < t0 + 60;) {
        usleep(500000);
        all = vorntest::now_s() > t0 + 5;
        for (int i = 0; i < kSlow && all; ++i)
            all = has_gap(frames_of(i));
    }
    for (auto& v : viewers)
        v->signal(SIGTERM);
    for (auto& v : slow)
        v->stop();
    double watched = vorntest::now_s() - t0;
    for (auto& v : viewers)
        ASSERT_TRUE(v->wait_exit(30));
    unsigned long last = (unsigned long)json_number(get(s("/status.json")).body, "frame");

    // The capture goes on at its own rate with fifty viewers.
    EXPECT_GT(json_number(during, "fps"), alone * 0.7) << "alone " << alone << "; with viewers: " << during;

    for (int i = 0; i < kViewers; ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i) + (i < kSlow ? " (slow)" : ""));
        auto parts = frames_of(i);
        ASSERT_GE(parts.size(), 2u);
        size_t gaps = 0;
        for (size_t k = 1; k < parts.size(); ++k) {
            ASSERT_GT(parts[k].number, parts[k - 1].number);
            gaps += parts[k].number != parts[k - 1].number + 1;
        }
        if (i < kSlow) {
            EXPECT_GT(gaps, 0u) << parts.size() << " frames, " << parts.front().number << " to " << parts.back().number;
        } else {
            EXPECT_EQ(gaps, 0u);
            // Every frame of the time it watched, up to the newest.
            EXPECT_GT(parts.size(), alone * (watched - 1) * 0.6);
            EXPECT_GE(parts.back().number + alone * 2, last);
        }
    }
}

}  // namespace
