// vorn_cam_grab --reconnect against the simulator program: a device that goes
// away and comes back, or is waited for at the start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "testsupport.h"

using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;

// --- The device going away (--reconnect) ------------------------------------

TEST(Reconnect, WaitsForTheDeviceAndTakesTheFrameAgain)
{
    TempDir dir;
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {"--replug", "1", "--replug-after", "2"}));
    Result r = grab({"-q", "--reconnect", "-n", "4", "-o", dir.path() + "/f%d.png", sim.link});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vorn_cam_grab: " + sim.link + " went away during frame 3; waiting for it to come back\n" +
                         "vorn_cam_grab: " + sim.link + " is back; taking frame 3 again\n");
    for (const char* name : {"f1.png", "f2.png", "f3.png", "f4.png"})
        EXPECT_TRUE(read_png(dir.path() + "/" + name).ok) << name;
}

TEST(Reconnect, GivesUpAfterItsTimeOut)
{
    TempDir dir;
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {"--replug", "5", "--replug-after", "1"}));
    double t0 = vorntest::now_s();
    Result r =
        grab({"-q", "--reconnect", "--reconnect-timeout", "1", "-n", "3", "-o", dir.path() + "/f%d.png", sim.link});
    double took = vorntest::now_s() - t0;
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + sim.link + " went away during frame 2; waiting for it to come back\n" +
                         "vorn_cam_grab: " + sim.link + " did not come back within 1 s\n");
    EXPECT_LE(took, 4.5);
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    EXPECT_NE(access((dir.path() + "/f2.png").c_str(), F_OK), 0);
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

// --- Waiting for the adapter at the start --------------------------------

// Boot-time runs start before USB has named the adapter: with --reconnect
// the port is waited for, said once, and the run takes its frames when the
// device appears.
TEST(ReconnectAtStart, WaitsForAPortThatIsNotThereYet)
{
    TempDir dir;
    const std::string link = dir.path() + "/cam";
    vorntest::Child g;
    ASSERT_TRUE(g.start({kGrab, "-q", "--reconnect", "-n", "2", "-o", dir.path() + "/f%d.png", link},
                        vorntest::Child::STDIN_NULL));
    const std::string waiting = "vorn_cam_grab: " + link +
                                ": no such device (is it plugged in? see vorn_cam_grab --list-ports); waiting for it\n";
    ASSERT_TRUE(wait_stderr(g, waiting, 10)) << g.err();
    SimProgram sim;
    ASSERT_TRUE(sim.start(dir.path(), {}));
    ASSERT_TRUE(g.wait_exit(30)) << g.err();
    EXPECT_EQ(g.status(), 0) << g.err();
    EXPECT_EQ(g.err(), waiting);
    for (const char* name : {"f1.png", "f2.png"})
        EXPECT_TRUE(read_png(dir.path() + "/" + name).ok) << name;
}

// What is waited for at the start, up to --reconnect-timeout: then the run
// ends with status 17 about that time later, having said once why.
struct AtStartCase {
    const char* name;
    std::vector<std::string> sim;  // the simulator's options; empty: no simulator
    std::vector<std::string> args;
    std::string why;  // LINK stands for the port
};

const AtStartCase AT_START_CASES[] = {
    {"NoDevice", {}, {}, "LINK: no such device (is it plugged in? see vorn_cam_grab --list-ports)"},
    {"SilentBoard",
     {"--no-echo"},
     {"--timeout", "100"},
     "no echo from the board on LINK (check the cable, the board's power and the port; vorn_cam_grab --list-ports "
     "--probe tells which port answers)"},
};

void PrintTo(const AtStartCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReconnectAtStart : public ::testing::TestWithParam<AtStartCase> {};

TEST_P(ReconnectAtStart, GivesUpAfterItsTimeOut)
{
    const AtStartCase& c = GetParam();
    TempDir dir;
    SimProgram sim;
    std::string link = dir.path() + "/cam";
    if (!c.sim.empty()) {
        ASSERT_TRUE(sim.start(dir.path(), c.sim));
    }
    std::vector<std::string> args = {"-q", "--reconnect", "--reconnect-timeout", "1.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir.path() + "/f%d.png", link});
    const double t0 = vorntest::now_s();
    Result r = grab(args, 15);
    const double took = vorntest::now_s() - t0;
    std::string why = c.why;
    why.replace(why.find("LINK"), 4, link);
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + why + "; waiting for it\n" + "vorn_cam_grab: " + link +
                         " did not come up within 1.5 s\n");
    EXPECT_GE(took, 1.5);
    EXPECT_LE(took, 4.5);
    for (const std::string& name : list_dir(dir.path()))
        EXPECT_FALSE(ends_with(name, ".png")) << name;
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Grab, ReconnectAtStart, ::testing::ValuesIn(AT_START_CASES),
                         [](const ::testing::TestParamInfo<AtStartCase>& i) { return i.param.name; });

}  // namespace
