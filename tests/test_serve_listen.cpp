// Where vorn_cam_serve listens and what the network is told: the Host a
// request must name, dual-stack listeners, the listening lines and notes,
// and a busy port's holder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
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
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- Listeners, and what the network is told --------------------------------

// The Host a request names must reach this server: the listen address,
// this machine's names and addresses, loopback names where loopback reaches
// it, or a name given with --allow-host; anything else is a page elsewhere
// reading the camera through a browser (DNS rebinding).
TEST(Serve, HostMustNameThisServer)
{
    char name[256] = "";
    gethostname(name, sizeof name);
    std::string lan;  // a non-loopback address of this machine, named in Host only
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i && lan.empty(); i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof text);
                if (strncmp(text, "127.", 4) != 0)
                    lan = text;
            }
        freeifaddrs(list);
    }

    // A machine of its own name (a UTS namespace) whose hosts file gives it
    // a domain, so that its fully qualified name is not its host name.
    TempDir dir;
    std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n127.0.1.1 cam1.example.lan cam1\n";
    const std::vector<std::string> cam1 = {
        "/usr/bin/unshare",
        "--uts",
        "--mount",
        "/bin/sh",
        "-c",
        "hostname cam1 && mount --bind \"$0\" /etc/hosts 2>/dev/null || exit 77; exec \"$@\"",
        dir.path() + "/hosts"};

    struct Case {
        std::string host;  // "-" for none, "A|B" for two Host headers; PORT for the bound port
        int status;
        bool http10 = false;
    };
    struct Listener {
        const char* listen;
        std::vector<Case> cases;
        std::vector<std::string> launcher = {};  // the server's own namespace
    };
    std::vector<Listener> listeners = {
        {"0.0.0.0:0",
         {{"rebind.evil.example", 403},
          {"127.0.0.1:PORT", 200},
          {"localhost.:PORT", 200},
          {"LOCALHOST", 200},
          {name, 200},
          {std::string(name) + ".local", 200},
          {std::string(name) + ".local.:PORT", 200},
          {lan.empty() ? std::string("127.0.0.1") : lan + ":PORT", 200},
          {"camera.example", 200},
          {"camera.example.:PORT", 200},
          {"-", 400},
          {"-", 200, true},
          {"127.0.0.1|rebind.evil.example", 400},
          {"127.0.0.1|127.0.0.1", 400}}},
        {"[::]:0",
         {{"rebind.evil.example", 403}, {"[0:0:0:0:0:0:0:1]:PORT", 200}, {"[::1]", 200}, {"127.0.0.1:PORT", 200}}},
        {"127.0.0.1:0",
         {{"rebind.evil.example", 403},
          {"localhost.:PORT", 200},
          {"[0:0:0:0:0:0:0:1]:PORT", 200},
          {"camera.example", 200},
          {"-", 400}}},
        {"0.0.0.0:0",
         {{"cam1", 200},
          {"cam1.local", 200},
          {"CAM1.Local.:PORT", 200},
          {"cam1.example.lan:PORT", 200},
          {"Cam1.Example.Lan.", 200},
          {"cam1.example.lan.local", 403},
          {"cam2.local", 403},
          {"example.lan", 403},
          {"local", 403},
          {"cam1.example", 403}},
         cam1},
    };
    for (auto& l : listeners) {
        SCOPED_TRACE(std::string(l.listen) + (l.launcher.empty() ? "" : " as cam1"));
        Sim sim(paced());
        ASSERT_TRUE(sim.up());
        Server s;
        s.launcher = l.launcher;
        if (!s.start({"--listen", l.listen, "--allow-host", "Camera.Example", sim.dev()})) {
            ASSERT_TRUE(s.child.wait_exit(10));
            if (s.child.status() == 77) {
                GTEST_SKIP() << "no UTS and mount namespace of our own here (needs root)";
            }
            FAIL() << s.child.err();
        }
        // Whatever the listener, the request goes to loopback.
        unsigned port = s.port();
        for (Case& c : l.cases) {
            SCOPED_TRACE(c.host);
            std::string host = c.host;
            size_t at = host.find("PORT");
            if (at != std::string::npos)
                host.replace(at, 4, std::to_string(port));
            std::string head = "GET /status.json HTTP/1." + std::string(c.http10 ? "0" : "1") + "\r\n";
            if (host != "-") {
                size_t bar = host.find('|');
                if (bar == std::string::npos)
                    head += "Host: " + host + "\r\n";
                else
                    head += "Host: " + host.substr(0, bar) + "\r\nHost: " + host.substr(bar + 1) + "\r\n";
            }
            head += "Connection: close\r\n\r\n";
            int fd = connect_from("127.0.0.1", port);
            ASSERT_TRUE(send_when_connected(fd, head));
            std::string answer;
            char buf[4096];
            for (double end = vorntest::now_s() + 10; vorntest::now_s() < end;) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 200) != 1)
                    continue;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                answer.append(buf, (size_t)n);
            }
            close(fd);
            int status = 0;
            sscanf(answer.c_str(), "HTTP/1.%*d %d", &status);
            EXPECT_EQ(status, c.status) << answer.substr(0, 300);
            if (c.status == 403) {
                EXPECT_NE(answer.find("--allow-host NAME"), std::string::npos) << answer;
            }
        }
    }
}

// [::] takes IPv4 too; an IPv4-mapped address is served as the IPv4 one.
TEST(Serve, DualStackListeners)
{
    struct Case {
        const char* listen;
        const char* via;  // where the client connects, with the bound port
    } cases[] = {
        {"[::]:0", "127.0.0.1"},
        {"[::]:0", "[::1]"},
        {"[::ffff:127.0.0.1]:0", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " via " + c.via);
        Sim sim(paced());
        ASSERT_TRUE(sim.up());
        Server s;
        ASSERT_TRUE(s.start({"--listen", c.listen, sim.dev()})) << s.child.err();
        std::string url = std::string("http://") + c.via + ":" + std::to_string(s.port()) + "/status.json";
        Reply r = get(url);
        EXPECT_EQ(r.status, 200) << r.err;
    }
}

// The machine's addresses, as the test finds them: URLs a listener on every
// IPv4 (and with ipv6, IPv6) address can be opened by.
std::vector<std::string> own_urls(bool ipv6, unsigned port)
{
    std::vector<std::string> urls;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return urls;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN];
        std::string url;
        if (i->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof text);
            url = std::string("http://") + text;
        } else if (ipv6 && i->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& a = ((sockaddr_in6*)i->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&a))
                continue;
            inet_ntop(AF_INET6, &a, text, sizeof text);
            url = std::string("http://[") + text + "]";
        } else {
            continue;
        }
        url += ":" + std::to_string(port) + "/";
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(url);
    }
    freeifaddrs(list);
    return urls;
}

bool loopback_url(const std::string& url)
{
    return url.compare(0, 11, "http://127.") == 0 || url.compare(0, 12, "http://[::1]") == 0;
}

// On 0.0.0.0 and [::] the server prints the machine's own addresses, each
// of which serves, loopback last; on one address, that address. Standard
// error says once that anyone on the network can watch, or that the
// password travels readably, and nothing of it on loopback or with -q.
TEST(Serve, ListeningLinesAndNotesSayWhereAndWhoCanWatch)
{
    TempDir dir;
    std::string users = htpasswd_file(dir, "users", {"-B"}, "alice", "pw");
    chmod(users.c_str(), 0600);  // as it should be: no note on its mode
    std::string lan;             // a non-loopback IPv4 address of this machine
    for (const std::string& u : own_urls(false, 1))
        if (!loopback_url(u) && lan.empty())
            lan = u.substr(7, u.rfind(':') - 7);
    const std::string anyone = "vorn_cam_serve: anyone who can reach ", readable = "plain HTTP carries it readably";
    struct Case {
        std::string listen;
        std::vector<std::string> extra;
        bool wildcard, ipv6;
        std::string note;  // what standard error holds, once; "" for nothing
    } cases[] = {
        {"0.0.0.0:0", {}, true, false, anyone + "any address of this machine at port PORT can watch"},
        {"[::]:0", {}, true, true, anyone + "any address of this machine at port PORT can watch"},
        {"0.0.0.0:0", {"--auth-file", users}, true, false, readable},
        {"0.0.0.0:0", {"-q"}, true, false, ""},
        {"127.0.0.1:0", {}, false, false, ""},
        {"127.0.0.1:0", {"--auth-file", users}, false, false, readable},
        {lan.empty() ? "127.0.0.2:0" : lan + ":0",
         {},
         false,
         false,
         lan.empty() ? "" : anyone + lan + ":PORT can watch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen + (c.extra.empty() ? "" : " " + c.extra[0]));
        Sim sim(paced());
        ASSERT_TRUE(sim.up());
        Server s;
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {"--listen", c.listen, sim.dev()});
        ASSERT_TRUE(s.start(args)) << s.child.err();
        unsigned port = s.port();
        std::vector<std::string> want = c.wildcard ? own_urls(c.ipv6, port) : std::vector<std::string>{s.url};
        ASSERT_FALSE(want.empty());
        std::string expected;
        for (const std::string& u : want)
            expected += "vorn_cam_serve: listening on " + u + "\n";
        for (double end = vorntest::now_s() + 10; vorntest::now_s() < end && s.child.out().size() < expected.size();)
            s.child.wait_stdout(expected, 0.2);
        std::vector<std::string> printed;
        std::istringstream lines(s.child.out());
        for (std::string line; std::getline(lines, line);)
            printed.push_back(line.substr(line.find("http://")));
        std::vector<std::string> sorted_printed = printed, sorted_want = want;
        std::sort(sorted_printed.begin(), sorted_printed.end());
        std::sort(sorted_want.begin(), sorted_want.end());
        EXPECT_EQ(sorted_printed, sorted_want) << s.child.out();
        // Loopback last: the first line is the one to give to another machine.
        auto first_loop = std::find_if(printed.begin(), printed.end(), loopback_url);
        EXPECT_TRUE(std::all_of(first_loop, printed.end(), loopback_url)) << s.child.out();
        for (const std::string& u : printed) {
            EXPECT_EQ(u.find("0.0.0.0"), std::string::npos);
            EXPECT_EQ(u.find("[::]"), std::string::npos);
            Reply r =
                curl(c.extra.empty() || c.extra[0] != "--auth-file" ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"--user", "alice:pw"},
                     u + "status.json");
            EXPECT_EQ(r.status, 200) << u << " " << r.err;
        }

        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(20));
        std::string note = c.note;
        size_t at = note.find("PORT");
        if (at != std::string::npos)
            note.replace(at, 4, std::to_string(port));
        if (note.empty()) {
            EXPECT_EQ(s.child.err(), "");
            continue;
        }
        size_t first = s.child.err().find(note);
        EXPECT_NE(first, std::string::npos) << s.child.err();
        EXPECT_EQ(s.child.err().find(note, first + 1), std::string::npos) << "said more than once";
        EXPECT_EQ(std::count(s.child.err().begin(), s.child.err().end(), '\n'), 1) << s.child.err();
    }
}

// Which program holds a busy port, and its pid, is told on loopback and to
// those with a password, not to anyone on the network.
TEST(Serve, ABusyPortsHolderIsNotToldToTheNetwork)
{
    TempDir dir;
    std::string users = htpasswd_file(dir, "users", {"-B"}, "alice", "pw");
    std::string comm = read_file("/proc/self/comm");
    comm.pop_back();
    std::string holder = comm + " (pid " + std::to_string(getpid()) + ")";
    struct Case {
        std::string listen;
        bool password;
        bool told;
    } cases[] = {
        {"127.0.0.1:0", false, true},
        {"0.0.0.0:0", false, false},
        {"0.0.0.0:0", true, true},
    };
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    int held = open(sim.dev().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen + (c.password ? " with a password" : ""));
        Server s;
        std::vector<std::string> args = {"--reconnect", "--listen", c.listen, sim.dev()};
        if (c.password)
            args.insert(args.begin(), {"--auth-file", users});
        ASSERT_TRUE(s.start(args)) << s.child.err();
        std::vector<std::string> who;
        if (c.password)
            who = {"--user", "alice:pw"};
        std::string j;
        for (double end = vorntest::now_s() + 30; vorntest::now_s() < end; usleep(100000)) {
            j = curl(who, s("/status.json")).body;
            if (json_text(j, "problem").find("busy") != std::string::npos)
                break;
        }
        EXPECT_NE(json_text(j, "problem").find("busy, held by another program"), std::string::npos) << j;
        EXPECT_EQ(j.find(holder) != std::string::npos, c.told) << j;
        if (!c.told) {
            Reply page = curl(who, s("/"));
            for (const std::string& text : {j, page.body}) {
                EXPECT_EQ(text.find(comm), std::string::npos) << text;
                // The pid as a number of its own: 384 stands inside "baud":38400.
                const std::regex pid("(^|[^0-9])" + std::to_string(getpid()) + "([^0-9]|$)");
                EXPECT_FALSE(std::regex_search(text, pid)) << text;
            }
        }
    }
    close(held);
}

}  // namespace
