// vorn_cam_serve crowded: clients counted by their address (an IPv6 one by
// its /64), the longest pending making room for a new client, kept
// connections from one address.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "hosts.h"
#include "servetest.h"
#include "simrig.h"
#include "streamviewer.h"
#include "testsupport.h"

using vorntest::connect_from;
using vorntest::Result;
using vorntest::send_when_connected;

namespace {

using namespace servetest;
using vorntest::Sim;

const std::string kWrk = "/usr/bin/wrk";

// --- Crowding -------------------------------------------------------------------

// An IPv6 client is counted by its /64, the block a site is given, so that
// it cannot take more places by changing its address within it; an IPv4
// client by its address. Loopback has only ::1 here, and adding addresses
// needs privileges the tests lack, so the grouping is tested through its
// function: a stand-in for clients from many addresses of one /64.
TEST(ServeShare, AnIPv6ClientCountsByItsSlash64)
{
    using vornserve::client_group;
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"2001:db8:1:2::5", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
        {"fd00::1", "fd00:0:0:0:1234::1", true},
        {"2001:db8::1", "2001:db9::1", false},
        {"127.0.0.1", "127.0.0.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // not one ::/64
    };
    for (const Case& c : cases)
        EXPECT_EQ(client_group(c.a) == client_group(c.b), c.same)
            << c.a << " counts as " << client_group(c.a) << ", " << c.b << " as " << client_group(c.b);
    // What the log names.
    EXPECT_EQ(client_group("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(client_group("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(client_group("camera.example"), "");
}

// Connections that a thread keeps open from the given source addresses,
// opening again each one the server closes: a slow one sends its request a
// byte every 2 s, so that it never ends; else the request goes at once and
// the connection stays, idle, once its answer is read.
struct Holders {
    std::vector<std::string> from;  // one source address per connection
    std::string request;
    bool slow = false;
    std::atomic<unsigned> opened{0};

    void start(unsigned port)
    {
        thread_ = std::thread([this, port] { run(port); });
    }
    ~Holders()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run(unsigned port)
    {
        struct Slot {
            int fd = -1;
            size_t sent = 0;
            double next = 0;
        };
        std::vector<Slot> slots(from.size());
        while (!stop_) {
            const double now = vorntest::now_s();
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot& s = slots[i];
                if (s.fd >= 0) {
                    char buf[4096];
                    ssize_t n;
                    while ((n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                        close(s.fd);
                        s.fd = -1;
                    }
                }
                if (s.fd < 0) {
                    s.fd = connect_from(from[i], port);
                    s.sent = 0;
                    s.next = now;
                    opened += s.fd >= 0;
                }
                if (s.fd >= 0 && s.sent < request.size() && now >= s.next) {
                    ssize_t w = send(s.fd, request.data() + s.sent, slow ? 1 : request.size() - s.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) {
                        s.sent += (size_t)w;
                        s.next = now + 2;
                    }
                }
            }
            usleep(20000);
        }
        for (Slot& s : slots)
            if (s.fd >= 0)
                close(s.fd);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct CrowdLoad {
    const char* name;
    const char* request;
    bool slow;  // a byte every 2 s; else whole, then idle
};

void PrintTo(const CrowdLoad& c, std::ostream* os)
{
    *os << c.name;
}

class Crowding : public ::testing::TestWithParam<CrowdLoad> {};

// Slow clients from many addresses, each within its address's share, more
// than the server has places, and each connection the server closes
// opened again: those pending the longest make room, so that a new client
// is served, and the viewer that is watching is never closed for it.
TEST_P(Crowding, TheLongestPendingMakeRoomForANewClient)
{
    const CrowdLoad& c = GetParam();
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    // 268 connections at most.
    s.launcher = {"/bin/sh", "-c", "ulimit -n 300 && exec \"$@\"", "sh"};
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
    unsigned port = s.port();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });
    auto viewer = watcher("127.0.0.252", port);
    ASSERT_TRUE(viewer->ok());
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 1; });

    double t0 = vorntest::now_s();
    Holders load;
    for (unsigned a = 10; a < 70; ++a)
        for (unsigned k = 0; k + 1 < kShare; ++k)
            load.from.push_back("127.0.0." + std::to_string(a));
    load.request = c.request;
    load.slow = c.slow;
    load.start(port);
    size_t held = 0;
    for (double end = t0 + 15; vorntest::now_s() < end && held < 220; usleep(100000))
        held = std::max(held, sockets_of(s.child.pid()));
    EXPECT_GE(held, 220u) << "the load was lighter than meant";

    unsigned asked = 0, served = 0;
    std::string errors;
    for (; asked < 8; ++asked) {
        Reply r = curl({"--interface", "127.0.0.253", "--max-time", "1"}, s("/status.json"));
        served += r.status == 200;
        if (r.status != 200)
            errors += r.err;
        usleep(250000);
    }
    EXPECT_EQ(served, asked) << errors;
    expect_frames_flowed(viewer->parts(), t0, vorntest::now_s());
    EXPECT_FALSE(s.child.exited()) << s.child.err();
}

INSTANTIATE_TEST_SUITE_P(Serve, Crowding,
                         ::testing::Values(CrowdLoad{"SlowRequestsFromSixtyAddresses",
                                                     "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", true},
                                           CrowdLoad{"IdleKeptConnectionsFromSixtyAddresses",
                                                     "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One answer on a kept connection: its head and body (by Content-Length),
// or what came before the server closed or timeout_s passed.
std::string read_kept_answer(int fd, double timeout_s)
{
    std::string got;
    for (double end = vorntest::now_s() + timeout_s; vorntest::now_s() < end;) {
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t at = got.find("Content-Length: ");
            if (at != std::string::npos && got.size() >= head + 4 + strtoul(got.c_str() + at + 16, nullptr, 10))
                return got;
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// A reverse proxy or a load tester keeps many connections from one
// address, each idle for a moment, or longer, between two requests: none is
// closed for its address's share, only when the places run short.
TEST(Serve, KeptConnectionsFromOneAddressAreNotCutByItsShare)
{
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
    unsigned port = s.port();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 1; });

    // wrk tells of every connection that ended under it ("Socket errors")
    // and of every answer but 2xx and 3xx.
    struct Case {
        const char* path;
        const char* connections;
    } cases[] = {{"/status.json", "100"}, {"/snapshot.jpg", "200"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result r = vorntest::run({kWrk, "-t", "2", "-c", c.connections, "-d", "2s", s(c.path)}, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(" requests in "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Socket errors"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Non-2xx"), std::string::npos) << r.out;
    }

    // Idle past the grace time, well within the deadline: all stay, and
    // each takes its next request. Opened twenty at a time, each answered
    // before the next twenty, as a proxy opens them when it gets busy.
    const std::string ask = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> kept;
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 20; ++i) {
            int fd = connect_from("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_when_connected(fd, ask));
            kept.push_back(fd);
        }
        for (size_t i = kept.size() - 20; i < kept.size(); ++i)
            ASSERT_EQ(read_kept_answer(kept[i], 5).compare(0, 15, "HTTP/1.1 200 OK"), 0);
    }
    unsigned open = (unsigned)kept.size();
    for (double end = vorntest::now_s() + 3; vorntest::now_s() < end && open == kept.size(); usleep(100000)) {
        open = 0;
        for (int fd : kept)
            open += still_open(fd);
    }
    EXPECT_EQ(open, kept.size()) << "closed while idle";
    unsigned answered = 0;
    for (int fd : kept)
        answered += send_when_connected(fd, ask) && read_kept_answer(fd, 5).compare(0, 15, "HTTP/1.1 200 OK") == 0;
    EXPECT_EQ(answered, kept.size());
    for (int fd : kept)
        close(fd);
}

}  // namespace
