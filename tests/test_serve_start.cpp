// vorn_cam_serve at the start: usage, the options it refuses in grab's
// words, the hints in the words that end a run, and the port it takes when
// none is named.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "boardsim.h"
#include "servetest.h"
#include "simrig.h"
#include "testsupport.h"

using vornsim::EchoFault;
using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- Usage, and failures at the start ---------------------------------------

// The options both programs take are refused by the server in grab's words,
// whole, with the server's name.
TEST(Serve, SharedOptionsAreRefusedInGrabsWords)
{
    const std::vector<std::vector<std::string>> misuses = {
        {"-t", "png"}, {"--resolution", "huge"}, {"--baud", "0"}, {"--flow", "xon"}, {"--timeout", "600001"},
        {"--rotate", "45"}, {"--flip", "hv"}, {"--flip"}, {"-r"}, {"--bogus"}, {"-x"}, {"--re"}, {"a", "b"}};
    for (const std::vector<std::string>& args : misuses) {
        std::vector<std::string> grab_argv = {VORN_CAM_GRAB_BIN}, serve_argv = {kServe};
        grab_argv.insert(grab_argv.end(), args.begin(), args.end());
        serve_argv.insert(serve_argv.end(), args.begin(), args.end());
        Result grab = vorntest::run(grab_argv), serve = vorntest::run(serve_argv);
        const std::string said = args[0] + " ...";
        ASSERT_EQ(grab.err.compare(0, 15, "vorn_cam_grab: "), 0) << said << grab.err;
        std::string words = grab.err.substr(15, grab.err.find('\n') - 15);
        EXPECT_EQ(serve.status, 64) << said;
        EXPECT_EQ(serve.err, "vorn_cam_serve: " + words + "\nTry 'vorn_cam_serve --help'.\n") << said;
        EXPECT_EQ(serve.out, "") << said;
    }
}

TEST(Serve, UsageVersionAndStartupFailures)
{
    Result help = vorntest::run({kServe, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.compare(0, 39, "Usage: vorn_cam_serve [options] [port]\n"), 0) << help.out;
    Result version = vorntest::run({kServe, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.compare(0, 15, "vorn_cam_serve "), 0);

    struct Bad {
        std::vector<std::string> args;
        std::string message;
    } bad[] = {
        {{"-t", "png"}, "unknown image type \"png\""},
        {{"-r", "huge"}, "unknown resolution \"huge\""},
        {{"--flow", "xon"}, "unknown flow control \"xon\""},
        {{"--quality", "0"}, "bad quality \"0\""},
        {{"--rotate", "45"}, "bad rotation \"45\""},
        {{"--flip", "x"}, "unknown flip \"x\""},
        {{"--listen", "8080"}, "\"8080\" is not ADDR:PORT"},
        {{"--listen", "example.com:80"}, "is not a numeric IPv4 or IPv6 address"},
        {{"--max-clients", "0"}, "bad client count \"0\""},
        {{"a", "b"}, "more than one port given"},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> argv = {kServe};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        Result r = vorntest::run(argv);
        EXPECT_EQ(r.status, 64) << b.message;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }

    // Without a board the server ends before it listens, as grab would.
    TempDir dir;
    Result none = vorntest::run({kServe, "--listen", "127.0.0.1:0", dir.path() + "/nothing"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "vorn_cam_serve: " + dir.path() +
                            "/nothing: no such device (is it plugged in? see "
                            "vorn_cam_grab --list-ports)\n");
    EXPECT_EQ(none.out.find("listening"), std::string::npos);

    // An address already taken, and the default address: loopback only.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Result busy = vorntest::run({kServe, "--listen", taken, sim.dev()});
    close(fd);
    EXPECT_EQ(busy.status, 18);
    EXPECT_EQ(busy.err, "vorn_cam_serve: " + taken + " is in use by another program\n");

    Server plain;
    bool listening = plain.start({sim.dev()});
    if (listening) {
        EXPECT_EQ(plain.url, "http://127.0.0.1:8080/");
    } else {
        // Something else of this machine has the port; the words say which.
        ASSERT_TRUE(plain.child.wait_exit(10));
        EXPECT_EQ(plain.child.status(), 18);
        EXPECT_TRUE(plain.child.err().find("cannot listen on 127.0.0.1:8080: ") != std::string::npos ||
                    plain.child.err().find("127.0.0.1:8080 is in use by another program") != std::string::npos)
            << plain.child.err();
    }
}

// --- Hints in the words that end a run ------------------------------------------

// A failure at the start that a user can do something about says what: the
// server ends before it listens, in grab's words.
struct HintCase {
    const char* name;
    std::function<void(SimOptions&)> fault;  // null: no simulator, path names the port
    std::function<std::string(const std::string& dir)> path;
    std::vector<std::string> args;
    int status;
    std::string message;  // DEV stands for the port
};

const HintCase HINT_CASES[] = {
    {"NoEcho",
     [](SimOptions& o) { o.echo = EchoFault::silent; },
     nullptr,
     {"--timeout", "100"},
     6,
     "no echo from the board on DEV (check the cable, the board's power and the port; vorn_cam_grab --list-ports "
     "--probe tells which port answers)"},
    {"HangUpAtTheEcho",
     [](SimOptions& o) { o.hangup_after = 0; },
     nullptr,
     {},
     9,
     "read failed while waiting for the board's echo on DEV: the line hung up or reported an error; --reconnect "
     "waits for it to come back"},
    {"DevNull",
     nullptr,
     [](const std::string&) { return std::string("/dev/null"); },
     {},
     5,
     "DEV: not a serial port (see vorn_cam_grab --list-ports for the ports there are)"},
    {"Folder",
     nullptr,
     [](const std::string& dir) { return dir; },
     {},
     5,
     "DEV: not a serial port (see vorn_cam_grab --list-ports for the ports there are)"},
};

void PrintTo(const HintCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServeHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(ServeHints, SayWhatToTry)
{
    const HintCase& c = GetParam();
    TempDir dir;
    SimOptions o = paced(460800);
    if (c.fault)
        c.fault(o);
    Sim sim(o);
    std::string port;
    if (c.fault) {
        ASSERT_TRUE(sim.up());
        port = sim.dev();
    } else {
        port = c.path(dir.path());
    }
    std::vector<std::string> argv = {kServe, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(port);
    Result r = vorntest::run(argv);
    std::string message = c.message;
    message.replace(message.find("DEV"), 3, port);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "vorn_cam_serve: " + message + "\n");
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Serve, ServeHints, ::testing::ValuesIn(HINT_CASES),
                         [](const ::testing::TestParamInfo<HintCase>& i) { return std::string(i.param.name); });

// A board that has not answered after 3 s: the server says so, with how
// long it waits for the echo, in grab's words (not under -q).
struct SlowAnswerCase {
    const char* name;
    std::function<void(SimOptions&)> fault;
    std::vector<std::string> args;
    int status;        // 0: the server comes up, and is stopped
    std::string hint;  // the line on standard error; empty: none. DEV stands for the port
};

const SlowAnswerCase SLOW_ANSWER_CASES[] = {
    {"SlowEcho",
     [](SimOptions& o) { o.stall_s = 4; },
     {},
     0,
     "vorn_cam_serve: no answer from the board on DEV yet; waiting up to 30 s for its echo\n"},
    {"NoEcho",
     [](SimOptions& o) { o.echo = EchoFault::silent; },
     {"--timeout", "2000"},
     6,
     "vorn_cam_serve: no answer from the board on DEV yet; waiting up to 6 s for its echo\n"},
    {"NoEchoReconnecting",
     [](SimOptions& o) { o.echo = EchoFault::silent; },
     {"--timeout", "2000", "--reconnect"},
     0,
     "vorn_cam_serve: no answer from the board on DEV yet; waiting up to 6 s for its echo, then trying again "
     "until it answers\n"},
    {"Quiet", [](SimOptions& o) { o.stall_s = 4; }, {"-q"}, 0, ""},
};

void PrintTo(const SlowAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServeSlowAnswer : public ::testing::TestWithParam<SlowAnswerCase> {};

VORN_SLOW("Serve/ServeSlowAnswer.*");
TEST_P(ServeSlowAnswer, IsToldAfter3sWithTheWaitLeft)
{
    const SlowAnswerCase& c = GetParam();
    SimOptions o = paced(460800);
    c.fault(o);
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--baud", "460800"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(sim.dev());
    std::string err;
    if (c.status == 0) {
        Server s;
        ASSERT_TRUE(s.start(args)) << s.child.err();
        // With --reconnect the server listens before the board answers.
        const double until = vorntest::now_s() + 20;
        while (!c.hint.empty() && s.child.err().find('\n') == std::string::npos && vorntest::now_s() < until &&
               !s.child.wait_exit(0.05)) {
        }
        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(20));
        EXPECT_EQ(s.child.status(), 0) << s.child.err();
        err = s.child.err();
    } else {
        args.insert(args.begin(), kServe);
        Result r = vorntest::run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        err = r.err;
    }
    const std::string hint = std::regex_replace(c.hint, std::regex("DEV"), sim.dev());
    if (hint.empty()) {
        EXPECT_EQ(err.find("no answer from the board"), std::string::npos) << err;
    } else {
        EXPECT_EQ(err.compare(0, hint.size(), hint), 0) << err;
        EXPECT_EQ(err.find("no answer from the board", hint.size()), std::string::npos) << "told twice:\n" << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Serve, ServeSlowAnswer, ::testing::ValuesIn(SLOW_ANSWER_CASES),
                         [](const ::testing::TestParamInfo<SlowAnswerCase>& i) { return std::string(i.param.name); });

// --- The default port -------------------------------------------------------------

// Three boards: com1 (bound over /dev/ttyS0 in a namespace of the server's
// own), the one VORN_CAM_PORT names, and the one the command line names.
struct ServePortCase {
    const char* name;
    const char* env;  // nullptr: unset; "SET": the second board's device; else the value itself
    bool named;       // the third board on the command line
    int used;         // which board is configured: 0, 1 or 2
};

const ServePortCase SERVE_PORT_CASES[] = {
    {"Unset", nullptr, false, 0},
    {"Empty", "", false, 0},
    {"Set", "SET", false, 1},
    {"SetAndNamed", "SET", true, 2},
};

void PrintTo(const ServePortCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServeDefaultPort : public ::testing::TestWithParam<ServePortCase> {};

TEST_P(ServeDefaultPort, CommandLineThenEnvironmentThenCom1)
{
    const ServePortCase& c = GetParam();
    Sim com1(paced(460800)), env(paced(460800)), named(paced(460800));
    ASSERT_TRUE(com1.up() && env.up() && named.up());
    Sim* boards[3] = {&com1, &env, &named};

    Server s;
    s.launcher = vorntest::with_com1_as(com1.dev());
    s.launcher.push_back("/usr/bin/env");
    if (!c.env)
        s.launcher.insert(s.launcher.end(), {"-u", "VORN_CAM_PORT"});
    else
        s.launcher.push_back(std::string("VORN_CAM_PORT=") + (strcmp(c.env, "SET") == 0 ? env.dev() : c.env));
    std::vector<std::string> args;
    if (c.named)
        args.push_back(named.dev());
    if (!s.start_on_loopback(args)) {
        ASSERT_TRUE(s.child.wait_exit(10));
        if (s.child.status() == 77)
            GTEST_SKIP() << "no private mount namespace here (needs root)";
        FAIL() << "status " << s.child.status() << ": " << s.child.err();
    }
    // Without --reconnect the board is configured before the server listens.
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_EQ(s.child.status(), 0) << s.child.err();
    for (int k = 0; k < 3; ++k) {
        boards[k]->sim.stop();
        EXPECT_EQ(boards[k]->sim.received().empty(), k != c.used) << "board " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Serve, ServeDefaultPort, ::testing::ValuesIn(SERVE_PORT_CASES),
                         [](const ::testing::TestParamInfo<ServePortCase>& i) { return std::string(i.param.name); });

}  // namespace
