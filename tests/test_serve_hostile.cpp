// vorn_cam_serve against hostile clients: requests that never end, many
// viewers from one address, requests not in within the deadline, a flood
// under a low descriptor limit.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "servetest.h"
#include "simrig.h"
#include "streamviewer.h"
#include "testsupport.h"

using vorntest::connect_from;
using vorntest::send_when_connected;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- Hostile clients ------------------------------------------------------------

// Connections that send the first byte of a request and then nothing more
// (or a byte every few seconds, which restarts an idle timer): they must
// not keep out a new client, nor stop a viewer that is watching.
struct SlowLoad {
    const char* name;
    unsigned first, last;  // the last byte of their source addresses, 127.0.0.first to 127.0.0.last
    unsigned each;         // connections from each; more than one address may hold
    const char* newcomer;  // the new client's address
    unsigned held;         // connections still open at the server when the newcomer asks, at least
};

void PrintTo(const SlowLoad& c, std::ostream* os)
{
    *os << c.name;
}

class SlowClients : public ::testing::TestWithParam<SlowLoad> {};

TEST_P(SlowClients, DoNotKeepOutANewClientNorStopAViewer)
{
    const SlowLoad& c = GetParam();
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
    unsigned port = s.port();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });
    auto viewer = watcher("127.0.0.252", port);
    ASSERT_TRUE(viewer->ok());
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 1; });

    double t0 = vorntest::now_s();
    std::vector<int> slow;
    for (unsigned a = c.first; a <= c.last; ++a)
        for (unsigned k = 0; k < c.each; ++k) {
            int fd = connect_from("127.0.0." + std::to_string(a), port);
            ASSERT_GE(fd, 0) << strerror(errno);
            slow.push_back(fd);
        }
    for (int fd : slow)
        send_when_connected(fd, "G", 0.01);
    unsigned open = 0;
    for (int fd : slow)
        open += still_open(fd);

    Reply r = curl({"--interface", c.newcomer, "--max-time", "1"}, s("/status.json"));
    double t1 = vorntest::now_s();
    EXPECT_EQ(r.status, 200) << r.err << " with " << open << " slow connections open";
    EXPECT_GE(open, c.held) << "the load was lighter than meant";
    // Soon no address holds more than its share, well before the deadline
    // would close them all.
    std::map<std::string, unsigned> open_from;
    for (double end = t0 + 6; vorntest::now_s() < end;) {
        open_from.clear();
        unsigned most = 0;
        for (size_t i = 0; i < slow.size(); ++i)
            if (still_open(slow[i]))
                most = std::max(most, ++open_from[std::to_string(c.first + i / c.each)]);
        if (most <= kShare)
            break;
        usleep(100000);
    }
    for (auto& o : open_from)
        EXPECT_LE(o.second, kShare) << "from 127.0.0." << o.first;
    // The viewer over the time of the load and a little after.
    expect_frames_flowed(viewer->parts(), t0, std::max(t1, vorntest::now_s()));
    for (int fd : slow)
        close(fd);
    EXPECT_FALSE(s.child.exited()) << s.child.err();
}

INSTANTIATE_TEST_SUITE_P(Serve, SlowClients,
                         ::testing::Values(SlowLoad{"FiveHundredFromOneAddress", 1, 1, 500, "127.0.0.2", 1},
                                           SlowLoad{"SpreadOverMany", 2, 250, 12, "127.0.0.1", 2 * 249}),
                         [](const auto& info) { return std::string(info.param.name); });

// Viewers that are watching do not count against their address's share:
// many viewers behind one proxy or NAT are all served, and so is the page.
// Threads of the process (/proc/PID/status), 0 when it cannot be read.
unsigned threads_of(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nThreads:");
    return at == std::string::npos ? 0 : (unsigned)strtoul(status.c_str() + at + 9, nullptr, 10);
}

TEST(Serve, ManyViewersFromOneAddressAreServed)
{
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
    unsigned port = s.port();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 1; });
    const unsigned threads = threads_of(s.child.pid());
    ASSERT_GT(threads, 0u);
    // All at once, as when the viewers behind a NAT come back after a
    // restart: every connection is made before any request is sent.
    std::vector<std::unique_ptr<vorntest::StreamViewer>> viewers;
    for (int i = 0; i < 16; ++i)
        viewers.push_back(watcher("127.0.0.7", port, false));
    // Until the server has taken them all, while none has asked yet. Counted
    // by their address: the connection of the last status request may still
    // be closing, so the server's sockets as a whole are no measure.
    size_t taken = 0;
    for (double end = vorntest::now_s() + 10;
         (taken = connections_from(s.child.pid(), "127.0.0.7")) < 16 && vorntest::now_s() < end;)
        usleep(10000);
    ASSERT_EQ(taken, 16u) << "the server did not take every viewer";
    for (auto& v : viewers) {
        v->ask();
        ASSERT_TRUE(v->ok());
    }
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 16; });
    for (int i = 0; i < 4; ++i) {
        Reply r = curl({"--interface", "127.0.0.7", "--max-time", "5"}, s("/status.json"));
        EXPECT_EQ(r.status, 200) << r.err;
    }
    double t = vorntest::now_s();
    for (double end = t + 10; vorntest::now_s() < end;) {
        bool all = true;
        for (auto& v : viewers)
            all = all && v->parts().size() >= 2;
        if (all)
            break;
        usleep(100000);
    }
    for (size_t i = 0; i < viewers.size(); ++i)
        EXPECT_GE(viewers[i]->parts().size(), 2u) << "viewer " << i;
    // Viewers are served by events: none costs a thread.
    EXPECT_EQ(threads_of(s.child.pid()), threads);
}

// A request not in within a deadline is dropped, however its bytes come:
// the library's time-out restarts with each byte.
TEST(Serve, RequestsNotInWithinTheDeadlineAreDropped)
{
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
    unsigned port = s.port();

    struct Case {
        const char* name;
        double byte_every_s;  // 0: nothing after the first bytes
        const char* first;
    } cases[] = {
        {"connects and says nothing", 0, ""},
        {"a byte a second", 1, "G"},
        {"a kept connection idle after its answer", 0, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    int fds[n];
    double closed_at[n];
    double t0 = vorntest::now_s();
    for (size_t i = 0; i < n; ++i) {
        fds[i] = connect_from("127.0.0.1", port);
        ASSERT_GE(fds[i], 0);
        ASSERT_TRUE(send_when_connected(fds[i], cases[i].first));
        closed_at[i] = 0;
    }
    const char more[] = "ET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    size_t sent = 0;
    double next_byte = t0 + 1;
    std::string answers[n];
    while (vorntest::now_s() < t0 + 40) {
        bool all = true;
        for (size_t i = 0; i < n; ++i) {
            if (closed_at[i])
                continue;
            all = false;
            char buf[4096];
            ssize_t got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0)
                answers[i].append(buf, (size_t)got);
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closed_at[i] = vorntest::now_s();
        }
        if (all)
            break;
        if (vorntest::now_s() >= next_byte) {
            char b = sent < sizeof more - 1 ? more[sent] : 'x';
            ++sent;
            for (size_t i = 0; i < n; ++i)
                if (cases[i].byte_every_s > 0 && !closed_at[i])
                    send(fds[i], &b, 1, MSG_NOSIGNAL);
            next_byte += 1;
        }
        usleep(20000);
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_NE(closed_at[i], 0) << "still open after 40 s";
        EXPECT_LT(closed_at[i] - t0, 15);
        EXPECT_GT(closed_at[i] - t0, 5) << "dropped before a slow client could send its request";
        close(fds[i]);
    }
    EXPECT_EQ(answers[2].compare(0, 15, "HTTP/1.1 200 OK"), 0) << answers[2];
    EXPECT_EQ(get(s("/status.json")).status, 200);
}

// A descriptor limit below what --max-clients needs, and a flood of
// requests whose answers are never read: the server refuses to start with
// a reason, or it serves on without spinning or filling its log.
TEST(Serve, ALowDescriptorLimitIsMetAtStartAndAFloodDoesNotSpin)
{
    struct Case {
        const char* name;
        const char* max_clients;
    } cases[] = {
        {"--max-clients above the limit", "1000"},
        {"--max-clients within the limit", "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(paced(460800));
        ASSERT_TRUE(sim.up());
        Server s;
        s.launcher = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"};
        bool listening = s.start_on_loopback({"-v", "--max-clients", c.max_clients, sim.dev()}, 15);
        if (!listening) {
            ASSERT_TRUE(s.child.wait_exit(10)) << s.child.err();
            EXPECT_EQ(s.child.status(), 18);
            EXPECT_NE(s.child.err().find("--max-clients " + std::string(c.max_clients) + " needs "), std::string::npos)
                << s.child.err();
            EXPECT_NE(s.child.err().find("(ulimit -n)"), std::string::npos) << s.child.err();
            continue;
        }
        unsigned port = s.port();
        wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 1; });

        // 183 GETs, the stream and the snapshot in turn, that never read.
        std::vector<int> flood;
        for (int i = 0; i < 183; ++i) {
            int fd = connect_from("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            int small = 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            send_when_connected(fd,
                                std::string("GET ") + (i % 2 ? "/stream" : "/snapshot.jpg") +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                0.01);
            flood.push_back(fd);
        }
        auto cpu_s = [&] {
            std::ifstream f("/proc/" + std::to_string(s.child.pid()) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string skip;
            for (int k = 0; k < 11; ++k)
                fields >> skip;
            unsigned long utime = 0, stime = 0;
            fields >> utime >> stime;
            return (utime + stime) / (double)sysconf(_SC_CLK_TCK);
        };
        double c0 = cpu_s(), t0 = vorntest::now_s();
        while (vorntest::now_s() < t0 + 5)
            s.child.wait_exit(0.2);  // reads its standard error as it comes
        double share = (cpu_s() - c0) / (vorntest::now_s() - t0);
        Reply r = curl({"--interface", "127.0.0.2", "--max-time", "1"}, s("/status.json"));
        EXPECT_EQ(r.status, 200) << r.err;
        EXPECT_LT(share, 0.3) << "of one core during the flood";
        EXPECT_LT(s.child.err().size(), 16000u) << s.child.err().substr(0, 2000);
        for (int fd : flood)
            close(fd);
    }
}

}  // namespace
