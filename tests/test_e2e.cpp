// The whole reader: the real program in a private X server against the board
// simulator on a pseudo-terminal. Console transcripts byte for byte, and
// screenshots of the real window pixel for pixel.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "boardsim.h"
#include "simrig.h"
#include "jpegref.h"
#include "testsupport.h"
#include "transcript.h"

using vornsim::BoardSim;
using vornsim::SimOptions;
using vorntest::Child;

namespace {

using vorntest::BYE;
using vorntest::frame_line;
using vorntest::opening;
const std::string& P = vorntest::PREFIX;
const std::string BIN = VORN_CAM_SERIAL_BIN;

SimOptions quick()
{
    return vorntest::quick_sim();
}

struct TypeCase {
    const char* word;
    unsigned h;
    const char* text;
    unsigned mask[3];  // bits of each channel that survive the line
};

const TypeCase TYPES[] = {
    {"gray2", 60, "Gray scale", {0xC0, 0xC0, 0xC0}}, {"gray4", 60, "Gray scale", {0xF0, 0xF0, 0xF0}},
    {"gray8", 60, "Gray scale", {0xFF, 0xFF, 0xFF}}, {"rgb12", 60, "Color RGB", {0xF0, 0xF0, 0xF0}},
    {"rgb16", 60, "Color RGB", {0xF8, 0xFC, 0xF8}},  {"jpeg", 64, "Color JPEG", {0xFF, 0xFF, 0xFF}},
};

// The frame as the window must show it, as RGB.
std::vector<uint8_t> expected_frame(const BoardSim& sim, const TypeCase& t, size_t frame_index)
{
    if (std::string(t.word) == "jpeg") {
        std::vector<std::vector<uint8_t>> frames;
        for (auto& a : sim.answers())
            if (a.size() > 2)  // not the echo
                frames.push_back(a);
        return vorntest::reference_decode(frames.at(frame_index)).rgb;
    }
    auto pic = sim.pictures_sent().at(frame_index);
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < (size_t)pic.width * pic.height; i++)
        for (int ch = 0; ch < 3; ch++) {
            uint8_t v = pic.channels == 1 ? pic.pixels[i] : pic.pixels[i * 3 + ch];
            rgb.push_back((uint8_t)(v & t.mask[ch]));
        }
    return rgb;
}

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.word;
}

class EveryType : public ::testing::TestWithParam<TypeCase> {};

// A stall before each answer holds the picture on the screen long enough to
// grab it: while frame n + 1 is awaited, the window shows frame n.
TEST_P(EveryType, VideoShowsEachFrameCentredAndTheTranscriptIsExact)
{
    const TypeCase& t = GetParam();
    SimOptions o = quick();
    o.stall_s = 1.5;
    BoardSim sim(o);
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", t.word, sim.device()}));
    c.write_stdin("\n");

    // From the second frame on: the first may be drawn before the server has
    // mapped the window, and is then shown only at the next frame's update.
    vorntest::Shot shots[3];
    for (int k = 1; k < 3; k++) {
        // Frame k + 1 is drawn once the request for frame k + 2 is written.
        ASSERT_TRUE(c.wait_stdout(frame_line(k + 2), 20)) << c.out() << c.err();
        auto want = expected_frame(sim, t, (size_t)k);
        ASSERT_EQ(want.size(), 80u * t.h * 3);
        // Bounded wait for the X server to show what the program drew.
        vorntest::wait_window(
            "Vorn-CAM",
            [&](const vorntest::Shot& s) {
                if (s.width != 120 || s.height != (int)t.h + 30)
                    return false;
                for (int y = 0; y < (int)t.h; y++)
                    if (memcmp(s.at(20, 15 + y), &want[(size_t)y * 80 * 3], 80 * 3) != 0)
                        return false;
                return true;
            },
            3.0, &shots[k]);
        ASSERT_EQ(sim.frames_sent(), (unsigned long)k + 1) << "the next frame came before the grab";
        ASSERT_EQ(shots[k].width, 120);
        ASSERT_EQ(shots[k].height, (int)t.h + 30);
        const unsigned char* bg = shots[k].at(0, 0);
        int wrong = 0, wrong_bg = 0;
        for (int y = 0; y < shots[k].height; y++)
            for (int x = 0; x < shots[k].width; x++) {
                const unsigned char* px = shots[k].at(x, y);
                bool inside = x >= 20 && x < 100 && y >= 15 && y < 15 + (int)t.h;
                if (inside)
                    wrong += memcmp(px, &want[((size_t)(y - 15) * 80 + (x - 20)) * 3], 3) != 0;
                else
                    wrong_bg += memcmp(px, bg, 3) != 0;
            }
        EXPECT_EQ(wrong, 0) << "frame pixels differ from what the board sent, frame " << k + 1;
        if (wrong) {
            vorntest::Shot w = shots[k];
            for (int y = 0; y < (int)t.h; y++)
                memcpy(&w.rgb[((size_t)(y + 15) * w.width + 20) * 3], &want[(size_t)y * 80 * 3], 80 * 3);
            vorntest::write_png(std::string("/tmp/vorn-e2e-") + t.word + "-got.png", shots[k]);
            vorntest::write_png(std::string("/tmp/vorn-e2e-") + t.word + "-want.png", w);
        }
        EXPECT_EQ(wrong_bg, 0) << "the margin is not all background";
    }
    EXPECT_NE(shots[1].rgb, shots[2].rgb) << "the window did not change with the moving pattern";

    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.err(), "");
    const std::string head = opening(80, t.h, t.text);
    ASSERT_EQ(c.out().substr(0, head.size()), head);
    std::string frames = c.out().substr(head.size());
    // Whole frame lines, then perhaps one cut short by Ctrl-C, then goodbye.
    std::string want;
    unsigned long k = 1;
    while (frames.compare(want.size(), frame_line(k).size() + 5, frame_line(k) + "Done!") == 0)
        want += frame_line(k++) + "Done!";
    if (frames.compare(want.size(), frame_line(k).size(), frame_line(k)) == 0)
        want += frame_line(k);
    EXPECT_GE(k, 4u);
    EXPECT_EQ(frames, want + BYE);
}

INSTANTIATE_TEST_SUITE_P(Video, EveryType, ::testing::ValuesIn(TYPES),
                         [](const auto& info) { return std::string(info.param.word); });

std::string snap_prompt()
{
    return "\n" + P + "Press Enter for another snap ";
}

TEST(Snap, PromptFollowsEveryFrameAndEachCharacterReleasesOne)
{
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(c.start({BIN, "snap", "gray8", sim.device()}));
    c.write_stdin("\n");
    const std::string first = opening(80, 60, "Gray scale") + frame_line(1) + "Done!" + snap_prompt();
    ASSERT_TRUE(c.wait_stdout(first, 20)) << c.out();
    usleep(500000);
    EXPECT_EQ(c.out(), first) << "a frame was taken without a key";
    EXPECT_EQ(sim.frames_sent(), 1u);

    c.write_stdin("abc\n");
    std::string more = first;
    for (unsigned long k = 2; k <= 5; k++)
        more += frame_line(k) + "Done!" + snap_prompt();
    ASSERT_TRUE(c.wait_stdout(more, 20)) << c.out();
    usleep(500000);
    EXPECT_EQ(c.out(), more);
    EXPECT_EQ(sim.frames_sent(), 5u);

    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.out(), more + BYE);
}

TEST(Snap, EndOfInputStreamsWithAPromptPerFrame)
{
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(c.start({BIN, "snap", "rgb16", sim.device()}, Child::STDIN_NULL));
    std::string want = opening(80, 60, "Color RGB");
    for (unsigned long k = 1; k <= 4; k++)
        want += frame_line(k) + "Done!" + snap_prompt();
    ASSERT_TRUE(c.wait_stdout(want, 20)) << c.out();
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.out().substr(0, want.size()), want);
    EXPECT_EQ(c.out().substr(c.out().size() - BYE.size()), BYE);
}

// Ctrl-C wherever it lands: status 0, the goodbye last, nothing lost before.
struct InterruptCase {
    const char* name;
    const char* mode;
    std::string wait_for;  // stdout text after which SIGINT is sent
    double delay_s;        // and this much later
};

void PrintTo(const InterruptCase& c, std::ostream* os)
{
    *os << c.name;
}

class CtrlC : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(CtrlC, EndsWithStatus0AndTheHandlersLinesLast)
{
    SimOptions o = quick();
    o.pace = true;  // frames take their line time, so a transfer is under way
    BoardSim sim(o);
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(c.start({BIN, GetParam().mode, "jpeg", sim.device()}));
    c.write_stdin("\n");
    ASSERT_TRUE(c.wait_stdout(GetParam().wait_for, 30)) << c.out();
    usleep((useconds_t)(GetParam().delay_s * 1e6));
    std::string before = c.out();
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.err(), "");
    ASSERT_GE(c.out().size(), before.size() + BYE.size());
    EXPECT_EQ(c.out().substr(0, before.size()), before);
    EXPECT_EQ(c.out().substr(c.out().size() - BYE.size()), BYE);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CtrlC,
    ::testing::Values(InterruptCase{"ThePauseBeforeConnecting", "video", "Connecting to port ... ", 0.3},
                      InterruptCase{"ThePauseBeforeConfiguring", "video", "Configuring Vorn: ", 0.5},
                      InterruptCase{"ThePauseInsideConfigure", "video", "Loading image settings ... ", 0.2},
                      InterruptCase{"ThePauseAfterConfiguring", "video", "Loading image settings ... Done!", 1.0},
                      InterruptCase{"ATransfer", "video", "Get image : frame n. 2 ... ", 0.2},
                      InterruptCase{"ASnapPrompt", "snap", "Press Enter for another snap ", 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

// Errors end the run with status 1 and the report last.
struct ErrorCase {
    const char* name;
    SimOptions sim;
    std::string report;
    double within_s;  // from the start prompt
};

SimOptions with(void (*f)(SimOptions&))
{
    SimOptions o = quick();
    f(o);
    return o;
}

void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, EndTheRunWithTheReport)
{
    BoardSim sim(GetParam().sim);
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "rgb12", sim.device()}));
    c.write_stdin("\n");
    double t0 = vorntest::now_s();
    ASSERT_TRUE(c.wait_exit(GetParam().within_s + 5)) << c.out();
    EXPECT_LT(vorntest::now_s() - t0, GetParam().within_s);
    EXPECT_EQ(c.status(), 1);
    EXPECT_EQ(c.err(), "");
    const std::string& r = GetParam().report;
    ASSERT_GE(c.out().size(), r.size());
    EXPECT_EQ(c.out().substr(c.out().size() - r.size()), r) << c.out();
}

VORN_SLOW("Board/Errors.EndTheRunWithTheReport/NoEcho");
VORN_SLOW("Board/Errors.EndTheRunWithTheReport/SilentAfterTheEcho");
INSTANTIATE_TEST_SUITE_P(
    Board, Errors,
    ::testing::Values(ErrorCase{"SwappedEcho", with([](SimOptions& o) { o.echo = vornsim::EchoFault::swapped; }),
                                "Loading image settings ... " + P + "Configuration Error : ErrorCode=4\n", 8},
                      // The real time-outs: a 2-byte read gives up after 30 s.
                      ErrorCase{"NoEcho", with([](SimOptions& o) { o.echo = vornsim::EchoFault::silent; }),
                                "Loading image settings ... " + P + "Configuration Error : ErrorCode=9\n", 40},
                      // A board silent after its echo: the raw read gives up after 10 s and
                      // two byte times per byte (7200 bytes of rgb12: 3.75 s), not hours.
                      ErrorCase{"SilentAfterTheEcho", with([](SimOptions& o) { o.stall_s = 20; }),
                                frame_line(1) + P + "Get Image Error : ErrorCode=9\n", 45},
                      // A hang-up in the middle of a frame is noticed at once, not after a time-out.
                      ErrorCase{"HangUpMidFrame", with([](SimOptions& o) {
                                    o.hangup_mid = 2;
                                    o.pace = true;
                                }),
                                frame_line(3) + P + "Get Image Error : ErrorCode=2\n", 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Errors, MissingPortReportsCode1AfterThePause)
{
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "gray2", "/dev/vorn-test-no-such-port"}));
    c.write_stdin("\n");
    ASSERT_TRUE(c.wait_exit(10));
    EXPECT_EQ(c.status(), 1);
    const std::string tail = P + "Connecting to port ... " + P + "Connection Error : ErrorCode=1\n";
    EXPECT_EQ(c.out().substr(c.out().size() - tail.size()), tail);
}

TEST(Errors, FatalJpegErrorEndsWithTheLibrarysMessage)
{
    SimOptions o = quick();
    o.corrupt_jpeg = true;
    BoardSim sim(o);
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "jpeg", sim.device()}));
    c.write_stdin("\n");
    ASSERT_TRUE(c.wait_exit(15));
    EXPECT_EQ(c.status(), 1);
    EXPECT_NE(c.err(), "");
    EXPECT_EQ(c.err().back(), '\n');
    EXPECT_EQ(c.out().substr(c.out().size() - frame_line(1).size()), frame_line(1));
}

// Closing the window through the window system hides it; the run goes on.
TEST(Window, ClosedByTheUserStaysHiddenWhileFramesGoOn)
{
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "gray4", sim.device()}));
    c.write_stdin("\n");
    ASSERT_TRUE(c.wait_stdout(frame_line(3), 20));
    ASSERT_TRUE(vorntest::window_mapped("Vorn-CAM"));
    ASSERT_TRUE(vorntest::close_window("Vorn-CAM"));
    double end = vorntest::now_s() + 5;
    while (vorntest::window_mapped("Vorn-CAM") && vorntest::now_s() < end)
        usleep(20000);
    EXPECT_FALSE(vorntest::window_mapped("Vorn-CAM"));
    unsigned long seen = sim.frames_sent();
    ASSERT_TRUE(c.wait_stdout(frame_line(seen + 20), 20));
    EXPECT_FALSE(vorntest::window_mapped("Vorn-CAM"));
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
}

// A closed standard stream is not handed to the port or the X connection:
// the board receives only the commands, and the run goes on.
class ClosedStream : public ::testing::TestWithParam<const char*> {};

TEST_P(ClosedStream, ReachesNeitherTheBoardNorTheWindow)
{
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(
        c.start({"/bin/sh", "-c", std::string("exec \"$0\" video gray2 \"$1\" ") + GetParam(), BIN, sim.device()}));
    c.write_stdin("\n");
    double end = vorntest::now_s() + 30;
    while (sim.frames_sent() < 4 && !c.exited() && vorntest::now_s() < end)
        c.wait_exit(0.1);
    ASSERT_GE(sim.frames_sent(), 4u) << c.out() << c.err();
    ASSERT_FALSE(c.exited()) << c.status() << c.out() << c.err();
    EXPECT_TRUE(vorntest::window_mapped("Vorn-CAM"));
    auto got = sim.received();
    std::vector<uint8_t> want = {0xAA, 0xCC, 0xFC, 0x49};
    while (want.size() < got.size())
        want.insert(want.end(), {0xAA, 0x01, 0x00, 0x00});
    EXPECT_EQ(got, want) << "console text reached the board";
    c.signal(SIGINT);
    ASSERT_TRUE(c.wait_exit(5));
    EXPECT_EQ(c.status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, ClosedStream, ::testing::Values(">&-", "2>&-", "<&-", ">&- 2>&-"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n == ">&-" ? "Stdout" : n == "2>&-" ? "Stderr" : n == "<&-" ? "Stdin" : "Both";
                         });

// Hundreds of frames, then the board hangs up and main returns: in the
// sanitizer build the leak check runs at that exit and would report on
// standard error.
TEST(Leaks, NoneAfterHundredsOfFrames)
{
    SimOptions o = quick();
    o.hangup_after = 300;
    BoardSim sim(o);
    ASSERT_TRUE(sim.open() && sim.start());
    Child c;
    ASSERT_TRUE(c.start({BIN, "video", "rgb16", sim.device()}));
    c.write_stdin("\n");
    ASSERT_TRUE(c.wait_exit(120)) << c.out().substr(c.out().size() > 300 ? c.out().size() - 300 : 0);
    EXPECT_EQ(c.status(), 1);
    EXPECT_NE(c.out().find(frame_line(300) + "Done!"), std::string::npos);
    EXPECT_EQ(c.err(), "");
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vorntest::use_private_display();
    return RUN_ALL_TESTS();
}
