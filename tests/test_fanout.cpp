// The stream's fan-out in-process: the server's HttpServer on 127.0.0.1:0
// over a FrameStore this test publishes into, read by real sockets. Beside
// test_serve, which runs the whole program, this says which frames each
// viewer gets when the test, not a board, decides when they come.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "frames.h"
#include "http.h"
#include "streamviewer.h"
#include "testsupport.h"

using vornserve::Frame;
using vornserve::FrameStore;
using vornserve::HttpServer;
using vorntest::StreamPart;
using vorntest::StreamViewer;
using vorntest::ViewerOptions;

namespace {

// Waits, bounded, until done() holds.
bool wait_until(const std::function<bool()>& done, double timeout_s = 10)
{
    const double until = vorntest::now_s() + timeout_s;
    while (!done()) {
        if (vorntest::now_s() > until)
            return false;
        usleep(5000);
    }
    return true;
}

std::vector<unsigned long> numbers(const std::vector<StreamPart>& parts)
{
    std::vector<unsigned long> n;
    for (const StreamPart& p : parts)
        n.push_back(p.number);
    return n;
}

std::vector<unsigned long> one_to(unsigned long last)
{
    std::vector<unsigned long> n;
    for (unsigned long k = 1; k <= last; ++k)
        n.push_back(k);
    return n;
}

// A server with no board: the capture is never started, and stands only
// for the figures, which these tests do not ask for.
struct FanOut : ::testing::Test {
    FrameStore store;
    vornserve::CaptureSettings capture_settings;
    vornserve::Capture capture{capture_settings, store};
    std::unique_ptr<HttpServer> server;
    unsigned port = 0;
    unsigned long published = 0;

    void SetUp() override
    {
        vornserve::ServerSettings s;
        s.listen = "127.0.0.1:0";
        s.max_clients = 64;
        s.verbosity = 0;
        server.reset(new HttpServer(s, store, capture));
        std::string why;
        ASSERT_TRUE(server->start(why)) << why;
        const std::string& url = server->url();  // http://127.0.0.1:PORT/
        port = (unsigned)strtoul(url.c_str() + url.rfind(':') + 1, nullptr, 10);
        ASSERT_NE(port, 0u) << url;
    }
    void TearDown() override
    {
        store.close();
        server->stop();
    }

    // The next frame, of bytes that tell its number and their place.
    std::shared_ptr<Frame> frame(size_t bytes)
    {
        auto f = std::make_shared<Frame>();
        f->number = ++published;
        f->jpeg.resize(bytes);
        for (size_t i = 0; i < bytes; ++i)
            f->jpeg[i] = (unsigned char)(f->number * 31 + i * 7 + i / 251);
        return f;
    }
    void publish(size_t bytes) { store.publish(frame(bytes)); }

    std::unique_ptr<StreamViewer> viewer(const ViewerOptions& o = ViewerOptions())
    {
        std::unique_ptr<StreamViewer> v(new StreamViewer(port, vorntest::now_s, o));
        EXPECT_TRUE(v->ok());
        return v;
    }
    bool watching(unsigned n)
    {
        return wait_until([&] { return server->streams() == n; });
    }
};

// Viewers wait, suspended, for each frame; every one is resumed for it, on
// both of the library's threads (the capture resumes one of each, which
// resumes the others), and gets each part byte for byte, whatever its size
// against the library's blocks.
TEST_F(FanOut, EachFrameReachesEveryWaitingViewerWhole)
{
    const unsigned kViewers = 12;
    const size_t sizes[] = {1, 16 * 1024 - 60, 16 * 1024 + 7, 100003, 2, 65536};
    std::vector<std::unique_ptr<StreamViewer>> viewers;
    ViewerOptions keep;
    keep.keep_data = true;
    for (unsigned i = 0; i < kViewers; ++i)
        viewers.push_back(viewer(keep));
    ASSERT_TRUE(watching(kViewers));

    std::string parts;
    for (size_t bytes : sizes) {
        auto f = frame(bytes);
        store.publish(f);
        parts += f->part_head + std::string(f->jpeg.begin(), f->jpeg.end()) + "\r\n";
        for (unsigned i = 0; i < kViewers; ++i)
            ASSERT_TRUE(wait_until([&] { return viewers[i]->parts().size() == f->number; }))
                << "viewer " << i << " has " << viewers[i]->parts().size() << " of " << f->number << " frames";
    }
    for (unsigned i = 0; i < kViewers; ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_EQ(numbers(viewers[i]->parts()), one_to(published));
        const std::string data = viewers[i]->data();
        const size_t body = data.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(data.compare(0, 15, "HTTP/1.1 200 OK"), 0) << data.substr(0, body);
        EXPECT_NE(data.substr(0, body).find("multipart/x-mixed-replace; boundary=vornframe"), std::string::npos);
        EXPECT_TRUE(data.compare(body + 4, std::string::npos, parts) == 0) << "the parts differ from what was published";
    }
}

// A viewer that joins after frames were published gets the newest at once,
// none before it, then waits for the next.
TEST_F(FanOut, AViewerThatJoinsLateGetsTheNewestThenWaits)
{
    publish(1000);
    publish(1000);
    publish(1000);
    auto v = viewer();
    ASSERT_TRUE(wait_until([&] { return v->parts().size() == 1; }));
    publish(1000);
    ASSERT_TRUE(wait_until([&] { return v->parts().size() == 2; }));
    EXPECT_EQ(numbers(v->parts()), (std::vector<unsigned long>{3, 4}));
}

// A viewer that does not read holds up no other, and when it reads again
// gets the rest of the part it was sent, then the newest frame: none of
// those published in between.
TEST_F(FanOut, ASlowViewerSkipsToTheNewestWithoutHoldingUpOthers)
{
    // Far more than the socket buffers on both sides and the library's
    // block hold: the slow viewer stays within its first part.
    const size_t kFrame = 512 * 1024;
    const unsigned long kFrames = 6;
    auto fast = viewer();
    ViewerOptions paused;
    paused.receive_buffer = 4096;
    paused.read_now = false;
    auto slow = viewer(paused);
    ASSERT_TRUE(watching(2));
    for (unsigned long k = 1; k <= kFrames; ++k) {
        publish(kFrame);
        ASSERT_TRUE(wait_until([&] { return fast->parts().size() == k; })) << "frame " << k;
    }
    EXPECT_TRUE(slow->parts().empty());
    slow->read();
    ASSERT_TRUE(wait_until([&] { return !slow->parts().empty() && slow->parts().back().number == kFrames; }))
        << slow->parts().size() << " parts";
    const std::vector<unsigned long> got = numbers(slow->parts());
    EXPECT_LE(got.size(), 2u) << testing::PrintToString(got);
    EXPECT_TRUE(got.size() == 1 || got[0] < got[1]) << testing::PrintToString(got);
    EXPECT_EQ(numbers(fast->parts()), one_to(kFrames));
}

// Closing the store ends every stream, the viewers waiting for a frame
// too; and stop() ends them without it. Nothing stays suspended, or the
// library could not stop.
struct Ending : FanOut, ::testing::WithParamInterface<bool> {};

TEST_P(Ending, EndsTheWaitingStreams)
{
    std::vector<std::unique_ptr<StreamViewer>> viewers;
    for (int i = 0; i < 6; ++i)
        viewers.push_back(viewer());
    ASSERT_TRUE(watching(6));
    publish(5000);
    for (auto& v : viewers)
        ASSERT_TRUE(wait_until([&] { return v->parts().size() == 1; }));
    if (GetParam())
        store.close();
    else
        server->stop();
    for (size_t i = 0; i < viewers.size(); ++i)
        EXPECT_TRUE(wait_until([&] { return viewers[i]->ended(); })) << "viewer " << i << " still open";
    EXPECT_TRUE(watching(0));
}

INSTANTIATE_TEST_SUITE_P(FanOut, Ending, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "ClosingTheStore" : "Stopping");
                         });

// A viewer that leaves while it waits is forgotten: the others still get
// the next frames, and the count of viewers drops.
TEST_F(FanOut, AViewerThatLeavesWhileWaitingIsForgotten)
{
    std::vector<std::unique_ptr<StreamViewer>> viewers;
    for (int i = 0; i < 6; ++i)
        viewers.push_back(viewer());
    ASSERT_TRUE(watching(6));
    publish(1000);
    for (auto& v : viewers)
        ASSERT_TRUE(wait_until([&] { return v->parts().size() == 1; }));
    viewers[0]->stop();
    viewers[3]->stop();
    // The library sees a suspended viewer's close only once it is resumed,
    // and sending to it fails: frames larger than what a closed socket
    // takes before the reset.
    publish(200000);
    ASSERT_TRUE(watching(4));
    publish(200000);
    for (size_t i : {1, 2, 4, 5})
        ASSERT_TRUE(wait_until([&] { return viewers[i]->parts().size() == 3; })) << "viewer " << i;
}

// The store alone: the newest frame and its number, the part's head, and
// the listener told of each publish and of the close, and not once unset.
TEST(FrameStore, KeepsTheNewestAndTellsItsListener)
{
    FrameStore store;
    EXPECT_EQ(store.newest(), nullptr);
    EXPECT_EQ(store.newest_number(), 0u);
    int told = 0;
    store.set_listener([&] { ++told; });
    auto f = std::make_shared<Frame>();
    f->number = 7;
    f->jpeg.assign(1234, 0xab);
    store.publish(f);
    EXPECT_EQ(told, 1);
    ASSERT_EQ(store.newest().get(), f.get());
    EXPECT_EQ(store.newest_number(), 7u);
    EXPECT_EQ(store.newest()->part_head,
              "--vornframe\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\nX-Frame: 7\r\n\r\n");
    EXPECT_FALSE(store.closed());
    store.close();
    EXPECT_TRUE(store.closed());
    EXPECT_EQ(told, 2);
    store.set_listener(nullptr);
    store.publish(std::make_shared<Frame>());
    EXPECT_EQ(told, 2);
}

}  // namespace
