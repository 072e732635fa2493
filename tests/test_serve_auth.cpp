// vorn_cam_serve's passwords (--auth-file): every endpoint behind them, slow
// hashes checked beside the stream, wrong ones and floods of them, and the
// files it cannot use.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "servetest.h"
#include "simrig.h"
#include "streamviewer.h"
#include "testsupport.h"

using vorntest::Child;
using vorntest::connect_from;
using vorntest::Result;
using vorntest::send_when_connected;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- Passwords --------------------------------------------------------------

// The server's own CPU time so far, in seconds (/proc/PID/stat).
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = strtoul(f.c_str(), nullptr, 10);
        if (i == 15)
            stime = strtoul(f.c_str(), nullptr, 10);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Every endpoint, the unknown ones too, answers 401 with a Basic challenge
// until the request carries a user's password; bcrypt and SHA-512 crypt.
TEST(ServeAuth, EveryEndpointAsksForThePassword)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B"}, "alice", "apple pie");
    htpasswd_file(dir, "users", {"-5"}, "carol", "c0rn:flakes");  // SHA-512 crypt; a colon in the password
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-v", "--auth-file", file, sim.dev()})) << s.child.err();

    struct Endpoint {
        std::string path;
        int status;  // with a password
    } endpoints[] = {
        {"/", 200},         {"/stream", 200},      {"/snapshot.jpg", 200},   {"/snapshot.png", 200},
        {"/snapshot", 200}, {"/status.json", 200}, {"/?action=stream", 200}, {"/?action=snapshot", 200},
        {"/nothing", 404},
    };
    struct Who {
        std::vector<std::string> args;
        bool in;
    } whos[] = {
        {{}, false},
        {{"--user", "alice:apple pie"}, true},
        {{"--user", "carol:c0rn:flakes"}, true},
        {{"--user", "alice:apple"}, false},
        {{"--user", "alice:apple pie "}, false},
        {{"--user", "Alice:apple pie"}, false},
        {{"--user", "mallory:apple pie"}, false},
        {{"--user", "carol:apple pie"}, false},  // another user's password
        {{"-H", "Authorization: Basic !!!"}, false},
        {{"-H", "Authorization: Bearer YWxpY2U6YXBwbGUgcGll"}, false},
        // The scheme's name is not case-sensitive, and blanks may follow it.
        {{"-H", "Authorization: basic YWxpY2U6YXBwbGUgcGll"}, true},
        {{"-H", "Authorization: BASIC   YWxpY2U6YXBwbGUgcGll"}, true},
        {{"-H", "Authorization: Basically YWxpY2U6YXBwbGUgcGll"}, false},
        {{"-H", "Authorization: basic YWxpY2U6YXBwbGU="}, false},  // alice:apple
    };
    for (double end = vorntest::now_s() + 30; vorntest::now_s() < end;) {
        if (json_number(curl({"--user", "alice:apple pie"}, s("/status.json")).body, "frames") >= 2)
            break;
        usleep(100000);
    }
    for (const Who& w : whos) {
        for (const Endpoint& e : endpoints) {
            SCOPED_TRACE(e.path + " " + (w.args.empty() ? "(no credentials)" : w.args[1]));
            std::vector<std::string> args = {"--max-time", "1"};
            args.insert(args.end(), w.args.begin(), w.args.end());
            Reply r = curl(args, s(e.path));
            if (w.in) {
                EXPECT_EQ(r.status, e.status) << r.err;
                EXPECT_EQ(r.headers.count("www-authenticate"), 0u);
                continue;
            }
            EXPECT_EQ(r.status, 401) << r.err;
            EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"vorn_cam_serve\"");
            EXPECT_EQ(r.headers["cache-control"], "no-store");
            EXPECT_EQ(r.body, "this camera needs a user name and password\n");
        }
    }
    Reply head = curl({"-I"}, s("/status.json"));
    EXPECT_EQ(head.status, 401);

    // Polling with a password verified once costs no crypt_r each time. The
    // bound is a fifth of what the polls would cost unremembered (checked by
    // planting: the table never filled, every poll verified again).
    std::string slow = htpasswd_file(dir, "slow", {"-B", "-C", "11"}, "alice", "apple pie");
    Sim sim2(paced());
    ASSERT_TRUE(sim2.up());
    Server u;
    ASSERT_TRUE(u.start_on_loopback({"--auth-file", slow, sim2.dev()})) << u.child.err();
    double before = cpu_seconds(u.child.pid());
    ASSERT_EQ(curl({"--user", "alice:apple pie"}, u("/status.json")).status, 200);
    double one = cpu_seconds(u.child.pid()) - before;
    const int polls = 20;
    before = cpu_seconds(u.child.pid());
    for (int i = 0; i < polls; ++i)
        ASSERT_EQ(curl({"--user", "alice:apple pie"}, u("/status.json")).status, 200);
    double all = cpu_seconds(u.child.pid()) - before;
    EXPECT_LT(all, polls * one / 5) << "one verification " << one << " s, " << polls << " polls " << all << " s";
    EXPECT_EQ(curl({"--user", "alice:apple"}, u("/status.json")).status, 401) << "a wrong password after a right one";

    // No password, not even a wrong one, reaches the log.
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(20));
    for (const char* secret : {"apple", "c0rn", "YWxpY2"})
        EXPECT_EQ(s.child.err().find(secret), std::string::npos) << s.child.err();
    EXPECT_NE(s.child.err().find("wrong user name or password"), std::string::npos) << s.child.err();
}

// Checking a password costs a slow hash; wrong ones, however many, are
// checked beside the stream, never in its way: a viewer's frames go on
// coming while they are checked, and a right password is still let in.
TEST(ServeAuth, SlowHashesHoldUpNoViewer)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "13"}, "alice", "apple pie");
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--auth-file", file, sim.dev()})) << s.child.err();
    double t = vorntest::now_s();
    ASSERT_EQ(curl({"--user", "mallory:guess"}, s("/status.json")).status, 401);
    const double one_check = vorntest::now_s() - t;

    vorntest::ViewerOptions o;
    o.headers = "Authorization: Basic YWxpY2U6YXBwbGUgcGll\r\n";  // alice:apple pie
    vorntest::StreamViewer viewer(s.port(), vorntest::now_s, o);
    ASSERT_TRUE(viewer.ok());
    for (double end = vorntest::now_s() + 30; viewer.parts().size() < 3 && vorntest::now_s() < end;)
        usleep(20000);
    ASSERT_GE(viewer.parts().size(), 3u);

    const int wrong = 6;
    std::vector<std::unique_ptr<Child>> guesses;
    const double t0 = vorntest::now_s();
    for (int i = 0; i < wrong; ++i) {
        guesses.emplace_back(new Child());
        ASSERT_TRUE(guesses.back()->start({kCurl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--user",
                                           "alice:guess" + std::to_string(i), s("/status.json")},
                                          Child::STDIN_NULL));
    }
    Reply right = curl({"--user", "alice:apple pie", "--max-time", "60"}, s("/snapshot.jpg"));
    for (auto& g : guesses) {
        ASSERT_TRUE(g->wait_exit(60));
        EXPECT_EQ(g->out(), "401");
    }
    const double t1 = vorntest::now_s();
    EXPECT_EQ(right.status, 200) << right.err;
    ASSERT_GT(t1 - t0, 2 * one_check) << "the checks were not slow enough to show anything";

    // While they were checked, one after the other, no gap in the stream
    // came near the time of one check.
    double longest = 0, last = t0;
    for (const auto& p : viewer.parts()) {
        if (p.end_s < t0 || p.end_s > t1)
            continue;
        longest = std::max(longest, p.end_s - last);
        last = p.end_s;
    }
    longest = std::max(longest, t1 - last);
    EXPECT_LT(longest, one_check / 2) << "one check takes " << one_check << " s; " << wrong << " took " << t1 - t0
                                      << " s";
}

// A whole answer on a raw connection: what came, and whether the server
// closed the connection after it (within timeout_s of the request).
struct RawAnswer {
    std::string text;
    int status = 0;
    bool closed = false;
    double answered_s = -1;  // when the status line was in, on vorntest::now_s
};

// The answers on many connections at once, each read as it comes.
std::vector<RawAnswer> read_answers(const std::vector<int>& fds, double timeout_s)
{
    std::vector<RawAnswer> answers(fds.size());
    std::vector<pollfd> open;
    for (int fd : fds)
        open.push_back(pollfd{fd, POLLIN, 0});
    char buf[4096];
    size_t left = fds.size();
    for (double end = vorntest::now_s() + timeout_s; left > 0 && vorntest::now_s() < end;) {
        if (poll(open.data(), open.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || !open[i].revents)
                continue;
            RawAnswer& a = answers[i];
            ssize_t n = recv(open[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                a.closed = true;
                open[i].fd = -1;
                --left;
                continue;
            }
            a.text.append(buf, (size_t)n);
            if (a.answered_s < 0 && a.text.find("\r\n") != std::string::npos)
                a.answered_s = vorntest::now_s();
        }
    }
    for (RawAnswer& a : answers)
        sscanf(a.text.c_str(), "HTTP/1.%*d %d", &a.status);
    return answers;
}

RawAnswer read_answer(int fd, double timeout_s)
{
    return read_answers({fd}, timeout_s)[0];
}

std::string basic(const std::string& user_password)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < user_password.size(); i += 3) {
        unsigned v = (unsigned char)user_password[i] << 16;
        if (i + 1 < user_password.size())
            v |= (unsigned char)user_password[i + 1] << 8;
        if (i + 2 < user_password.size())
            v |= (unsigned char)user_password[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < user_password.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < user_password.size() ? digits[v & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}

std::string status_request(const std::string& headers)
{
    return "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// A wrong password ends its connection with the 401, so that every guess
// costs a new one; a request without credentials (a browser's first) and a
// right password keep theirs.
TEST(ServeAuth, AWrongPasswordClosesTheConnection)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "5"}, "alice", "apple pie");
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--auth-file", file, sim.dev()})) << s.child.err();
    struct Case {
        const char* name;
        std::string headers;
        int status;
        bool closed;
    } cases[] = {
        {"no credentials", "", 401, false},
        {"right password", basic("alice:apple pie"), 200, false},
        {"wrong password", basic("alice:apple"), 401, true},
        {"unknown user", basic("mallory:apple pie"), 401, true},
        {"no base64", "Authorization: Basic !!!\r\n", 401, true},
        {"another scheme", "Authorization: Bearer abc\r\n", 401, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from("127.0.0.1", s.port());
        ASSERT_TRUE(send_when_connected(fd, status_request(c.headers)));
        // A kept connection is closed by the server only after its 30 s of
        // idling: 3 s tell the two apart.
        RawAnswer a = read_answer(fd, 3);
        close(fd);
        EXPECT_EQ(a.status, c.status) << a.text.substr(0, 200);
        EXPECT_EQ(a.closed, c.closed) << a.text.substr(0, 200);
    }
}

// 200 wrong passwords from one address at once: a few are checked, the rest
// are answered 429 at once, unhashed; a first login from another address is
// checked within a check or two of its coming, and the server spends no more
// than the few checks' CPU.
TEST(ServeAuth, AFloodOfWrongPasswordsDelaysNoFirstLogin)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "12"}, "alice", "apple pie");
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--auth-file", file, sim.dev()})) << s.child.err();
    const unsigned port = s.port();
    double c0 = cpu_seconds(s.child.pid()), t = vorntest::now_s();
    ASSERT_EQ(curl({"--user", "mallory:guess"}, s("/status.json")).status, 401);
    const double one_check = vorntest::now_s() - t, one_cpu = cpu_seconds(s.child.pid()) - c0;

    const int flood = 200;
    std::vector<int> guesses;
    c0 = cpu_seconds(s.child.pid());
    const double t0 = vorntest::now_s();
    unsigned unsent = 0;  // refused at accept before the request went out
    for (int i = 0; i < flood; ++i) {
        guesses.push_back(connect_from("127.0.0.2", port));
        ASSERT_GE(guesses.back(), 0);
        unsent += !send_when_connected(guesses.back(), status_request(basic("alice:guess" + std::to_string(i))));
    }
    int login = connect_from("127.0.0.3", port);
    ASSERT_TRUE(send_when_connected(login, status_request(basic("alice:apple pie"))));
    const double asked = vorntest::now_s();
    guesses.push_back(login);
    std::vector<RawAnswer> answers = read_answers(guesses, 8 * one_check + 2);
    for (int fd : guesses)
        close(fd);
    const RawAnswer first = answers.back();
    answers.pop_back();
    // The check under way, one of each address ahead in the turns, and its
    // own; and a second for a busy machine.
    EXPECT_EQ(first.status, 200) << first.text.substr(0, 200);
    EXPECT_LT(first.answered_s - asked, 3 * one_check + 1) << "one check takes " << one_check << " s";

    // Every guess is answered (or refused at accept, under its address's
    // share of pending connections) once the few checks are done.
    unsigned wrong = 0, busy = 0, refused = 0, open = 0;
    double last_busy = t0;
    for (const RawAnswer& a : answers) {
        open += !a.closed;
        if (a.status == 401) {
            ++wrong;
        } else if (a.status == 429) {
            ++busy;
            EXPECT_NE(a.text.find("\r\nRetry-After: "), std::string::npos) << a.text;
            last_busy = std::max(last_busy, a.answered_s);
        } else {
            EXPECT_EQ(a.text, "") << "neither answered nor refused";
            ++refused;
        }
    }
    const double cpu = cpu_seconds(s.child.pid()) - c0;
    EXPECT_EQ(open, 0u) << "connections still open after their answer";
    EXPECT_GE(wrong, 1u);
    EXPECT_LE(wrong, 10u) << busy << " answered 429, " << refused << " refused";
    EXPECT_GE(busy, (unsigned)flood / 2) << wrong << " answered 401, " << refused << " refused, " << unsent
                                         << " not sent";
    EXPECT_LT(last_busy - t0, one_check) << "a 429 waited for a check";
    EXPECT_LT(cpu, (wrong + 2) * one_cpu + 0.5)
        << "one check " << one_cpu << " s of CPU; " << wrong << " checked; the flood took " << cpu << " s";
}

// Connections waiting for their password's check are still sending their
// request as far as their address's share goes: past the grace, an address
// with its share of them waiting gets no new connection, while another
// address is served at once.
TEST(ServeAuth, ConnectionsWaitingForACheckCountAgainstTheirAddressesShare)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "15"}, "alice", "apple pie");
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--auth-file", file, sim.dev()})) << s.child.err();
    const unsigned port = s.port();
    double t = vorntest::now_s();
    ASSERT_EQ(curl({"--user", "mallory:guess"}, s("/status.json")).status, 401);
    const double one_check = vorntest::now_s() - t;
    // Past the grace, at most one check is done.
    ASSERT_GT(one_check, 1.0) << "the checks are too fast to be still waiting";

    // One more guess than an address may have pending, checked one after
    // the other.
    std::vector<int> guesses;
    for (int i = 0; i < 9; ++i) {
        guesses.push_back(connect_from("127.0.0.2", port));
        ASSERT_TRUE(send_when_connected(guesses.back(), status_request(basic("alice:guess" + std::to_string(i)))));
    }
    usleep(1500000);
    struct Case {
        const char* from;
        bool answered;
    } cases[] = {{"127.0.0.2", false}, {"127.0.0.3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        int fd = connect_from(c.from, port);
        send_when_connected(fd, status_request(""));
        RawAnswer a = read_answer(fd, 1);
        close(fd);
        EXPECT_EQ(a.status, c.answered ? 401 : 0) << a.text.substr(0, 200);
        if (!c.answered) {
            EXPECT_TRUE(a.closed) << "neither refused nor answered";
        }
    }
    for (int fd : guesses)
        close(fd);
}

// An unknown name is checked against a hash as slow as the file's costliest,
// wherever that stands in the file and whatever its kind: telling the names
// apart by the server's work takes no less than the slowest user's check.
TEST(ServeAuth, UnknownNamesCostAsMuchAsTheCostliestUser)
{
    struct User {
        const char* name;
        std::vector<std::string> options;
    };
    struct Case {
        const char* name;
        std::vector<User> users;
        const char* slowest;
    } cases[] = {
        {"cheap bcrypt first", {{"guest", {"-B", "-C", "5"}}, {"admin", {"-B", "-C", "12"}}}, "admin"},
        {"SHA-512 crypt first", {{"carol", {"-5"}}, {"admin", {"-B", "-C", "12"}}}, "admin"},
        {"costliest first", {{"admin", {"-B", "-C", "12"}}, {"guest", {"-B", "-C", "5"}}}, "admin"},
    };
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file;
        for (const User& u : c.users)
            file = htpasswd_file(dir, "users", u.options, u.name, "right");
        Server s;
        ASSERT_TRUE(s.start_on_loopback({"--auth-file", file, sim.dev()})) << s.child.err();
        // The server's CPU for three wrong passwords of a name, one after
        // the other.
        auto cost = [&](const std::string& user) {
            double before = cpu_seconds(s.child.pid());
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(curl({"--user", user + ":wrong" + std::to_string(i)}, s("/status.json")).status, 401);
            return cpu_seconds(s.child.pid()) - before;
        };
        double known = cost(c.slowest), unknown = cost("mallory");
        EXPECT_GT(unknown, known / 2) << "a wrong password of " << c.slowest << " costs " << known
                                      << " s of CPU, one of an unknown name " << unknown << " s";
        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(20));
    }
}

// A password file that others may read gives its hashes away to guess at
// leisure: the start says so, with the remedy, once; not with -q.
TEST(ServeAuth, APasswordFileOthersCanReadIsNamedAtStart)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "5"}, "alice", "pw");
    struct Case {
        mode_t mode;
        bool quiet;
        bool warned;
    } cases[] = {
        {0600, false, false}, {0400, false, false}, {0640, false, true},
        {0604, false, true},  {0644, false, true},  {0644, true, false},
    };
    const std::string warning = "vorn_cam_serve: other users of this machine can read the password file " + file +
                                "; chmod 600 " + file + " keeps it to its owner\n";
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    for (const Case& c : cases) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", (unsigned)c.mode);
        SCOPED_TRACE(std::string(mode) + (c.quiet ? " -q" : ""));
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        Server s;
        std::vector<std::string> args = {"--auth-file", file, sim.dev()};
        if (c.quiet)
            args.insert(args.begin(), "-q");
        ASSERT_TRUE(s.start_on_loopback(args)) << s.child.err();
        // The notes of the start are all out once the server answers.
        EXPECT_EQ(curl({}, s("/status.json")).status, 401);
        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(20));
        const std::string err = s.child.err();
        size_t at = err.find(warning);
        EXPECT_EQ(at != std::string::npos, c.warned) << err;
        if (at != std::string::npos) {
            EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "said twice: " << err;
        }
    }
}

// A file the server cannot check is refused before anything starts, with
// the file, the line and the remedy named, and never the hash.
TEST(ServeAuth, FilesItCannotUseAreRefusedAtStart)
{
    TempDir dir;
    std::string good = htpasswd_file(dir, "good", {"-B"}, "alice", "pw");
    std::string good_line = read_file(good);
    good_line.pop_back();
    struct Case {
        std::string name;
        std::vector<std::string> options;  // htpasswd's, or {} for text of our own
        std::string text;
        std::string message;  // after "vorn_cam_serve: " and the file's path
    } cases[] = {
        {"apr1", {"-m"}, "", ", line 1: user bob has a hash of the kind $apr1$ (htpasswd's default, Apache MD5)"},
        {"default", {}, "", ", line 1: user bob has a hash of the kind $apr1$"},
        {"sha1", {"-s"}, "", ", line 1: user bob has a hash of the kind {SHA} (htpasswd -s)"},
        {"plain", {"-p"}, "", ", line 1: user bob has a hash of the kind plain text or DES crypt"},
        {"third",
         {},
         "# the camera's users\n\n" + good_line + "\nbob:$1$abc$def\n",
         ", line 4: user bob has a hash of the kind $1$ (MD5 crypt)"},
        {"cut", {}, good_line.substr(0, good_line.size() - 20) + "\n", ", line 1: user alice has a damaged hash"},
        {"nocolon", {}, "alice\n", ", line 1: not user:hash; make the file with htpasswd -B -c "},
        {"empty", {}, "# nobody yet\n", ""},
    };
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path() + "/" + c.name;
        if (c.text.empty() && c.name != "empty")
            htpasswd_file(dir, c.name, c.options, "bob", "secret");
        else
            std::ofstream(path) << c.text;
        Result r = vorntest::run({kServe, "--auth-file", path, "--listen", "127.0.0.1:0", sim.dev()});
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        std::string want = c.name == "empty" ? "vorn_cam_serve: the password file " + path +
                                                   " names no user; add one with htpasswd -B " + path + " USER\n"
                                             : "vorn_cam_serve: " + path + c.message;
        EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
        EXPECT_NE(r.err.find("htpasswd -B"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        std::string file = read_file(path);
        size_t colon = file.find(':');
        if (colon != std::string::npos) {
            EXPECT_EQ(r.err.find(file.substr(colon + 1, 12)), std::string::npos) << "the hash is shown: " << r.err;
        }
    }
    Result missing = vorntest::run({kServe, "--auth-file", dir.path() + "/none", sim.dev()});
    EXPECT_EQ(missing.status, 64);
    EXPECT_EQ(missing.err,
              "vorn_cam_serve: cannot read the password file " + dir.path() + "/none: No such file or directory\n");
}

}  // namespace
