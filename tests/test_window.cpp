// The window on screen when the user looks: the first frame drawn before
// the next capture, the snapshot kept while the snap prompt waits, and
// repainted after the window was covered. The real program in a private X
// server against the simulator.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boardsim.h"
#include "simrig.h"
#include "testsupport.h"
#include "transcript.h"

using vornsim::BoardSim;
using vornsim::SimOptions;
using vorntest::Child;
using vorntest::frame_line;
using vorntest::opening;
using vorntest::Shot;

namespace {

const std::string BIN = VORN_CAM_SERIAL_BIN;
const std::string TITLE = "Vorn-CAM";
const std::string SNAP_PROMPT = "\n" + vorntest::PREFIX + "Press Enter for another snap ";

// True when the window shows this picture at (20, 15), each channel cut to
// the bits of it that survive the line (gray8: all; rgb16: 5, 6, 5).
bool shows(const Shot& s, const vornsim::Picture& pic, const uint8_t (&mask)[3] = {0xFF, 0xFF, 0xFF})
{
    if (s.width != 120 || s.height != 90)
        return false;
    for (unsigned y = 0; y < pic.height; y++)
        for (unsigned x = 0; x < pic.width; x++) {
            const unsigned char* px = s.at(20 + (int)x, 15 + (int)y);
            const size_t i = (size_t)y * pic.width + x;
            for (int ch = 0; ch < 3; ch++) {
                uint8_t v = pic.channels == 1 ? pic.pixels[i] : pic.pixels[i * 3 + ch];
                if (px[ch] != (v & mask[ch]))
                    return false;
            }
        }
    return true;
}

SimOptions quick()
{
    return vorntest::quick_sim();
}

// Several runs, since whether the server has mapped the window in time
// depends on the machine's load.
class FirstSnapshot : public ::testing::TestWithParam<int> {};

TEST_P(FirstSnapshot, IsOnScreenWhileThePromptWaitsAndAfterTheWindowWasCovered)
{
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    Child c;
    ASSERT_TRUE(c.start({BIN, "snap", "gray8", sim.device()}));
    c.write_stdin("\n");
    const std::string first = opening(80, 60, "Gray scale") + frame_line(1) + "Done!" + SNAP_PROMPT;
    ASSERT_TRUE(c.wait_stdout(first, 20)) << c.out();
    auto pic = sim.pictures_sent().at(0);

    Shot last;
    EXPECT_TRUE(vorntest::wait_window(
        TITLE, [&](const Shot& s) { return shows(s, pic); }, 2.0, &last))
        << "the first snapshot is not on screen 2 s after its Done!";

    // Covered and uncovered while the prompt still waits: repainted.
    ASSERT_TRUE(vorntest::unmap_and_map_window(TITLE));
    EXPECT_TRUE(vorntest::wait_window(
        TITLE, [&](const Shot& s) { return shows(s, pic); }, 2.0, &last))
        << "the snapshot was not repainted after the window was mapped again";
    if (!shows(last, pic))
        vorntest::write_png("/tmp/vorn-window-snap-got.png", last);
    EXPECT_EQ(c.out(), first) << "a frame was taken without a key";
    EXPECT_EQ(sim.frames_sent(), 1u);

    // The keyboard still releases one frame per character.
    c.write_stdin("x\n");
    const std::string more = first + frame_line(2) + "Done!" + SNAP_PROMPT + frame_line(3) + "Done!" + SNAP_PROMPT;
    ASSERT_TRUE(c.wait_stdout(more, 20)) << c.out();
    auto third = sim.pictures_sent().at(2);
    EXPECT_TRUE(vorntest::wait_window(
        TITLE, [&](const Shot& s) { return shows(s, third); }, 2.0));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.out(), more + vorntest::BYE);
}

INSTANTIATE_TEST_SUITE_P(Runs, FirstSnapshot, ::testing::Range(1, 5));

// At the real line rate an rgb16 frame takes 2.5 s: the first one must be
// on screen before the second has arrived.
TEST(FirstVideoFrame, IsOnScreenBeforeTheSecondArrives)
{
    SimOptions o = quick();
    o.pace = true;
    BoardSim sim(o);
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "rgb16", sim.device()}));
    c.write_stdin("\n");
    ASSERT_TRUE(c.wait_stdout(opening(80, 60, "Color RGB") + frame_line(1) + "Done!", 30)) << c.out();
    auto pic = sim.pictures_sent().at(0);
    const uint8_t rgb16[3] = {0xF8, 0xFC, 0xF8};
    Shot last;
    bool seen = vorntest::wait_window(
        TITLE, [&](const Shot& s) { return shows(s, pic, rgb16); }, 2.0, &last);
    bool second_done = c.wait_stdout(frame_line(2) + "Done!", 0);
    EXPECT_TRUE(seen) << "the first frame was not on screen within 2 s";
    EXPECT_FALSE(second_done) << "the check came too late to tell";
    if (!seen)
        vorntest::write_png("/tmp/vorn-window-video-got.png", last);
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vorntest::use_private_display();
    return RUN_ALL_TESTS();
}
