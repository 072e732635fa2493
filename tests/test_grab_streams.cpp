// vorn_cam_grab with its standard streams closed, or standard output on a
// full device.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "simrig.h"
#include "testsupport.h"

using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::Sim;

// --- Standard streams ------------------------------------------------------

struct ClosedCase {
    const char* name;
    Stream out, err;
    bool to_stdout;  // -o - -n 2, else -n 0 into files until the third exists
};

const ClosedCase CLOSED_CASES[] = {
    {"Output", Stream::closed, Stream::pipe, true},
    {"Error", Stream::pipe, Stream::closed, false},
    {"Both", Stream::closed, Stream::closed, false},
};

void PrintTo(const ClosedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClosedStreams : public ::testing::TestWithParam<ClosedCase> {};

// A closed descriptor 1 or 2 would be the next open's: the port would then
// receive the frames (-o -), the progress or the diagnostics. Each run
// writes its stream while the port is open: two frames to standard output,
// or progress for two frames and then the refusal to replace the third file.
TEST_P(ClosedStreams, AreNotTakenByThePortOrAFile)
{
    const ClosedCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string third = dir.path() + "/f3.png";
    {
        std::ofstream(third) << "keep me";
    }
    Spawn how;
    how.out = c.out;
    how.err = c.err;
    Ran r = c.to_stdout ? run_special({kGrab, "-n", "2", "-o", "-", s.dev()}, how)
                        : run_special({kGrab, "-n", "0", "-o", dir.path() + "/f%d.png", s.dev()}, how);
    EXPECT_EQ(r.status, c.to_stdout ? 0 : 12) << r.err;
    if (how.err == Stream::pipe && !c.to_stdout) {
        EXPECT_TRUE(ends_with(r.err, "vorn_cam_grab: " + third + " exists; not overwritten (use --force)\n")) << r.err;
    }
    s.sim.stop();
    // jpeg 80x64 snapshots: the configuration command, then one capture command a frame.
    const std::vector<uint8_t> capture = {0xAA, 0x01, 0x00, 0x00};
    std::vector<uint8_t> protocol = {0xAA, 0xCC, 0x7A, 0x4F};
    for (int k = 0; k < (c.to_stdout ? 2 : 3); ++k)
        protocol.insert(protocol.end(), capture.begin(), capture.end());
    EXPECT_EQ(s.sim.received(), protocol);
    if (c.to_stdout)
        return;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f1.png", "f2.png", "f3.png"}));
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    EXPECT_TRUE(read_png(dir.path() + "/f2.png").ok);
    EXPECT_EQ(read_file(third), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStreams, ::testing::ValuesIn(CLOSED_CASES),
                         [](const ::testing::TestParamInfo<ClosedCase>& i) { return i.param.name; });

// Standard output on a full device: every write to it fails.
struct FullCase {
    const char* name;
    bool capture;  // a run against the simulator, else the words alone
    std::vector<std::string> args;
};

const FullCase FULL_CASES[] = {
    {"Help", false, {"--help"}},
    {"Version", false, {"--version"}},
    {"ListPorts", false, {"--list-ports"}},
    {"Frames", true, {"-q", "-n", "2", "-o", "-"}},
};

void PrintTo(const FullCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullOutput : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullOutput, IsReportedAndFailsTheRun)
{
    const FullCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::vector<std::string> argv = {kGrab};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.capture)
        argv.push_back(s.dev());
    Spawn how;
    how.out = Stream::full;
    Ran r = run_special(argv, how);
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.err, "vorn_cam_grab: cannot write to standard output: No space left on device\n");
    // Frames that cannot be delivered end the run at the first.
    if (c.capture) {
        s.sim.stop();
        EXPECT_EQ(s.sim.received().size(), 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(Full, FullOutput, ::testing::ValuesIn(FULL_CASES),
                         [](const ::testing::TestParamInfo<FullCase>& i) { return i.param.name; });

}  // namespace
