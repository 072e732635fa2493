// vorn_cam_serve and requests with a body: a GET or HEAD that says one
// follows is answered at once and closed, none of it read.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "boardsim.h"
#include "jpegref.h"
#include "servetest.h"
#include "simrig.h"
#include "streamviewer.h"
#include "testsupport.h"

using vorntest::connect_from;
using vorntest::send_when_connected;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- Requests with a body ------------------------------------------------------

// What a raw connection received while drip went out every 0.2 s, until the
// server closed it or timeout_s passed.
struct Exchange {
    std::string got;
    bool closed = false;
    int status() const { return got.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(got.c_str() + 9) : 0; }
};
Exchange exchange(int fd, const std::string& drip, double timeout_s)
{
    Exchange e;
    double next = vorntest::now_s(), end = next + timeout_s;
    while (!e.closed && vorntest::now_s() < end) {
        if (!drip.empty() && vorntest::now_s() >= next) {
            send(fd, drip.data(), drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            next += 0.2;
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            e.got.append(buf, (size_t)n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            e.closed = true;
    }
    return e;
}

// A GET or HEAD that says a body follows is answered at once and closed,
// none of its body read: a body sent a byte at a time would hold its
// connection past every deadline, and a flood of them every place. The
// Host and the password are checked first, so that a client without them
// has nothing read either.
TEST(ServeBodies, AGetOrHeadWithABodyIsAnsweredAtOnceAndClosed)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "5"}, "alice", "apple pie");
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    s.launcher = {"/bin/sh", "-c", "ulimit -n 300 && exec \"$@\"", "sh"};
    ASSERT_TRUE(s.start_on_loopback({"--auth-file", file, sim.dev()})) << s.child.err();
    unsigned port = s.port();
    const std::string alice = "Authorization: Basic YWxpY2U6YXBwbGUgcGll\r\n";  // alice:apple pie
    const std::string forever = "Content-Length: 999999999\r\n";

    struct Case {
        const char* name;
        std::string head;  // request line and headers but the password, without the empty line
        bool password;     // alice's added
        const char* drip;  // body bytes sent every 0.2 s
        int status;
        bool closed;  // by the server, at once
    } cases[] = {
        {"Content-Length", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forever, true, "x", 400, true},
        {"chunked", "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n", true, "1\r\nx\r\n",
         400, true},
        {"any other Transfer-Encoding",
         "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n", true, "", 400, true},
        {"HEAD", "HEAD /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n", true, "x", 400, true},
        {"without the password", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forever, false, "x", 401, true},
        {"another Host", "GET /status.json HTTP/1.1\r\nHost: camera.example\r\n" + forever, true, "x", 403, true},
        {"Content-Length 0: no body", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n", true, "",
         200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_when_connected(fd, c.head + (c.password ? alice : "") + "\r\n"));
        Exchange e = exchange(fd, c.drip, 3);
        EXPECT_EQ(e.status(), c.status) << e.got;
        EXPECT_EQ(e.closed, c.closed) << e.got;
        close(fd);
    }

    // More of them from one address than the server has descriptors, each
    // sending a body byte a second: a client from elsewhere is served.
    std::vector<int> flood;
    for (int i = 0; i < 400; ++i) {
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        send_when_connected(fd, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice + forever + "\r\nx", 0.01);
        flood.push_back(fd);
    }
    for (double end = vorntest::now_s() + 2, next = 0; vorntest::now_s() < end; usleep(50000))
        if (vorntest::now_s() >= next) {
            for (int fd : flood)
                send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            next = vorntest::now_s() + 1;
        }
    Reply r = curl({"--interface", "127.0.0.2", "--max-time", "1", "-u", "alice:apple pie"}, s("/status.json"));
    EXPECT_EQ(r.status, 200) << r.err;
    for (int fd : flood)
        close(fd);
}

}  // namespace
