// vorn_cam_grab's ports: comN names, what opening a port finds, --list-ports
// with and without --probe, and the port taken when none is named.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "simrig.h"
#include "testsupport.h"
#include "vornPorts.h"

using vornsim::EchoFault;
using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::Sim;

// --- Port names and states ------------------------------------------------

struct DeviceCase {
    const char* name;
    size_t size;
    bool ok;
    const char* path;
};

const DeviceCase DEVICE_CASES[] = {
    {"com1", 64, true, "/dev/ttyS0"},
    {"COM12", 64, true, "/dev/ttyS11"},
    {"com999999", 64, true, "/dev/ttyS999998"},
    {"com1000000", 64, true, "com1000000"},  // seven digits: a path
    {"com0", 64, true, "com0"},
    {"com01", 64, true, "com01"},
    {"Com1", 64, true, "Com1"},
    {"com", 64, true, "com"},
    {"com1x", 64, true, "com1x"},
    {"/dev/ttyUSB0", 64, true, "/dev/ttyUSB0"},
    {"com1", 11, true, "/dev/ttyS0"},  // just fits with its null
    {"com1", 10, false, ""},
    {"/dev/ttyUSB0", 12, false, ""},
    {nullptr, 64, false, ""},
};

TEST(PortNames, MapComNAndKeepEveryOtherName)
{
    for (const DeviceCase& c : DEVICE_CASES) {
        char path[64];
        memset(path, 'x', sizeof path);
        bool ok = vorn_port_device(c.name, path, c.size);
        EXPECT_EQ(ok, c.ok) << (c.name ? c.name : "null") << " in " << c.size;
        EXPECT_STREQ(path, c.path) << (c.name ? c.name : "null") << " in " << c.size;
    }
}

TEST(PortStates, TellWhatOpeningFinds)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string plain = dir.path() + "/plain";
    {
        std::ofstream(plain) << "x";
    }

    EXPECT_EQ(vorn_port_check(s.dev().c_str()).state, VORN_PORT_OPENS);
    EXPECT_EQ(vorn_port_check((dir.path() + "/none").c_str()).state, VORN_PORT_MISSING);
    EXPECT_EQ(vorn_port_check(plain.c_str()).state, VORN_PORT_NOT_TTY);
    {
        Held held(s.dev());
        ASSERT_TRUE(held.ok());
        VornPortReport r = vorn_port_check(s.dev().c_str());
        EXPECT_EQ(r.state, VORN_PORT_BUSY);
        // This process holds it, and a process never names itself.
        EXPECT_TRUE(r.holders.empty());
    }
    // Checking kept no lock: the port opens for exclusive use afterwards.
    Held again(s.dev());
    EXPECT_TRUE(again.ok());
}

// --- Listing ports ---------------------------------------------------------

std::string line_of(const std::string& out, const std::string& start)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, start.size() + 1, start + " ") == 0)
            return line;
    return "";
}

TEST(ListPorts, ShowsALinkItsTargetAndWhetherItOpensNow)
{
    TempDir dir;
    SimOptions o = quick();
    o.link = dir.path() + "/camera";
    Sim s(o);
    ASSERT_TRUE(s.up());
    char target[PATH_MAX];  // what realpath writes up to
    ASSERT_NE(realpath(o.link.c_str(), target), nullptr);
    std::string missing = dir.path() + "/gone";

    Result r = grab({"--list-ports", o.link, missing});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string link_line = line_of(r.out, o.link + " -> " + target);
    EXPECT_TRUE(ends_with(link_line, " can be opened")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, missing), " missing")) << r.out;

    // Listing took no lock that outlived it.
    {
        Held held(o.link);
        ASSERT_TRUE(held.ok()) << strerror(errno);
        r = grab({"--list-ports", o.link});
        link_line = line_of(r.out, o.link + " -> " + target);
        EXPECT_TRUE(ends_with(link_line, " busy, held by another program: " + my_comm() + " (pid " +
                                             std::to_string(getpid()) + ")"))
            << r.out;
    }
}

// --- Probing ---------------------------------------------------------------

TEST(ListPorts, ProbeFindsTheBoardAmongPortsThatDoNotAnswer)
{
    // The probe also writes to every USB serial port present: on a machine
    // with real adapters it would send their devices a command.
    for (const std::string& port : vorn_port_list(true))
        GTEST_SKIP() << "a USB serial port is attached (" << port << "); the probe would write to it";
    TempDir dir;
    SimOptions good = quick(), silent = quick(), wrong = quick();
    silent.echo = EchoFault::silent;
    wrong.echo = EchoFault::swapped;
    Sim a(good), b(silent), c(wrong);
    ASSERT_TRUE(a.up() && b.up() && c.up());
    std::string missing = dir.path() + "/gone";
    Result r = grab({"--list-ports", "--probe", b.dev(), a.dev(), c.dev(), missing});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ends_with(line_of(r.out, a.dev()), " answers like a board")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, b.dev()), " can be opened; no answer within 1 s")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, c.dev()), " answers, but not like a board")) << r.out;
    EXPECT_TRUE(ends_with(line_of(r.out, missing), " missing")) << r.out;
    // Only the configuration command was sent, once to each port named.
    a.sim.stop();
    b.sim.stop();
    EXPECT_EQ(a.sim.received(), (std::vector<uint8_t>{0xAA, 0xCC, 0x7A, 0x4F}));
    EXPECT_EQ(b.sim.received(), (std::vector<uint8_t>{0xAA, 0xCC, 0x7A, 0x4F}));

    // Without --probe nothing is sent.
    r = grab({"--list-ports", c.dev()});
    EXPECT_TRUE(ends_with(line_of(r.out, c.dev()), " can be opened")) << r.out;
    c.sim.stop();
    EXPECT_EQ(c.sim.received(), (std::vector<uint8_t>{0xAA, 0xCC, 0x7A, 0x4F}));
}

// --- The default port --------------------------------------------------------

// Three boards: com1 (bound over /dev/ttyS0 in a namespace of the run's
// own), the one VORN_CAM_PORT names, and the one the command line names.
struct DefaultPortCase {
    const char* name;
    const char* env;  // nullptr: unset; "SET": the second board's device; else the value itself
    bool named;       // the third board on the command line
    int used;         // which board is configured: 0, 1 or 2
};

const DefaultPortCase DEFAULT_PORT_CASES[] = {
    {"Unset", nullptr, false, 0},
    {"Empty", "", false, 0},
    {"Set", "SET", false, 1},
    {"SetAndNamed", "SET", true, 2},
    {"UnsetAndNamed", nullptr, true, 2},
};

void PrintTo(const DefaultPortCase& c, std::ostream* os)
{
    *os << c.name;
}

class DefaultPort : public ::testing::TestWithParam<DefaultPortCase> {};

TEST_P(DefaultPort, CommandLineThenEnvironmentThenCom1)
{
    const DefaultPortCase& c = GetParam();
    TempDir dir;
    Sim com1(quick()), env(quick()), named(quick());
    ASSERT_TRUE(com1.up() && env.up() && named.up());
    Sim* boards[3] = {&com1, &env, &named};
    const std::string labels[3] = {"/dev/ttyS0 (com1)", env.dev(), named.dev()};

    std::vector<std::string> argv = vorntest::with_com1_as(com1.dev());
    argv.push_back("/usr/bin/env");
    if (!c.env)
        argv.insert(argv.end(), {"-u", "VORN_CAM_PORT"});
    else
        argv.push_back(std::string("VORN_CAM_PORT=") + (strcmp(c.env, "SET") == 0 ? env.dev() : c.env));
    argv.insert(argv.end(), {kGrab, "-o", dir.path() + "/f%d.png"});
    if (c.named)
        argv.push_back(named.dev());
    Result r = vorntest::run(argv, 30);
    if (r.status == 77)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "jpeg 80x64 snap on " + labels[c.used]);
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    for (int k = 0; k < 3; ++k) {
        boards[k]->sim.stop();
        EXPECT_EQ(boards[k]->sim.received().empty(), k != c.used) << "board " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Grab, DefaultPort, ::testing::ValuesIn(DEFAULT_PORT_CASES),
                         [](const ::testing::TestParamInfo<DefaultPortCase>& i) { return i.param.name; });

}  // namespace
