// What the board's faults do to vorn_cam_serve's figures: frames that do not
// decode or stop short, frames the library warned about, a stream without
// its end, a stalled board.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "jpegref.h"
#include "servetest.h"
#include "simrig.h"
#include "streamviewer.h"
#include "testsupport.h"

using vornsim::SimOptions;
using vorntest::Child;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- What the board's faults do to the figures ---------------------------------

// A frame that does not decode, or a raw frame that stops short (black past
// its end), is counted and skipped; the server goes on, and no such frame is
// ever served as the latest.
struct BadFrame {
    const char* name;
    const char* type;
    void (*fault)(SimOptions&);
};

void PrintTo(const BadFrame& c, std::ostream* os)
{
    *os << c.name;
}

class BadFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BadFrames, AreCountedAndSkipped)
{
    SimOptions o = paced(460800);
    GetParam().fault(o);
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    // A short raw frame ends on the interval time-out: 200 ms here, not 10 s.
    ASSERT_TRUE(s.start_on_loopback({"-t", GetParam().type, "--timeout", "200", sim.dev()})) << s.child.err();
    std::string j = wait_status(s, [](const std::string& j) { return json_number(j, "damaged") >= 3; });
    EXPECT_EQ(json_text(j, "board"), "up");
    EXPECT_EQ(json_number(j, "frames"), 0);
    EXPECT_GE(json_number(j, "errors"), 3);
    Reply snap = get(s("/snapshot.jpg"));
    EXPECT_EQ(snap.status, 503);
    EXPECT_EQ(snap.headers["retry-after"], "1");
    EXPECT_FALSE(s.child.exited());
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_EQ(s.child.status(), 0);
    EXPECT_EQ(s.child.err(), "") << "a skipped frame is no news without -v";
}

INSTANTIATE_TEST_SUITE_P(Serve, BadFrames,
                         ::testing::Values(
                             // Every stream's header damaged: the library rejects each.
                             BadFrame{"DamagedJpeg", "jpeg", [](SimOptions& o) { o.corrupt_jpeg = true; }},
                             BadFrame{"ShortRawFrame", "gray8", [](SimOptions& o) { o.short_raw = 1000; }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under --keep-warned a stream the library decodes with warnings (damaged
// entropy data) is served, and counted as warned; a clean one never is.
TEST(ServeWarnings, FramesTheLibraryWarnedAboutAreServedAndCounted)
{
    struct Case {
        const char* name;
        bool corrupt_entropy;
        bool warned;
    } cases[] = {{"clean", false, false}, {"damaged entropy", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions o = paced(460800);
        o.corrupt_entropy = c.corrupt_entropy;
        Sim sim(o);
        ASSERT_TRUE(sim.up());
        Server s;
        ASSERT_TRUE(s.start_on_loopback({"--keep-warned", sim.dev()})) << s.child.err();
        std::string j = wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 3; });
        EXPECT_EQ(json_number(j, "damaged"), 0);
        if (c.warned)
            EXPECT_EQ(json_number(j, "warned"), json_number(j, "frames")) << j;
        else
            EXPECT_EQ(json_number(j, "warned"), 0) << j;
        EXPECT_EQ(get(s("/snapshot.jpg")).status, 200);
        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(10));
    }
}

// A board that sends a good picture and then three with corrupt entropy data
// (the library decodes them with warnings, gray smears): those are damaged,
// the good one stays on the stream and the snapshot; --keep-warned serves
// them all.
TEST(ServeWarnings, AWarnedFrameIsDamagedAndTheLastGoodOneStaysUnlessKept)
{
    std::vector<uint8_t> pixels(80 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7 + (i / 240) * 13 + (i * i) % 31);
    const std::vector<uint8_t> good = vorntest::reference_encode(pixels.data(), 80, 64, 3);
    std::vector<uint8_t> bad = good;
    vornsim::damage_entropy(bad);
    ASSERT_EQ(vorntest::reference_decode(good).warnings, 0);
    vorntest::Decoded warned = vorntest::reference_decode(bad);
    ASSERT_TRUE(warned.ok);
    ASSERT_GT(warned.warnings, 0);
    TempDir dir;
    const std::string good_file = dir.path() + "/good.jpg", bad_file = dir.path() + "/bad.jpg";
    auto save = [](const std::string& path, const std::vector<uint8_t>& bytes) {
        return (bool)std::ofstream(path, std::ios::binary)
            .write((const char*)bytes.data(), (std::streamsize)bytes.size());
    };
    ASSERT_TRUE(save(good_file, good));
    ASSERT_TRUE(save(bad_file, bad));
    const std::string good_bytes(good.begin(), good.end()), bad_bytes(bad.begin(), bad.end());

    struct Case {
        const char* name;
        bool keep;
    } cases[] = {{"skipped", false}, {"--keep-warned", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions o = paced(460800);
        o.jpeg_as_is = true;
        o.pictures = {good_file, bad_file, bad_file, bad_file};
        Sim sim(o);
        ASSERT_TRUE(sim.up());
        Server s;
        std::vector<std::string> args = {"--baud", "460800", sim.dev()};
        if (c.keep)
            args.insert(args.begin(), "--keep-warned");
        ASSERT_TRUE(s.start_on_loopback(args)) << s.child.err();
        Reply stream = curl({"--max-time", "2"}, s("/stream"));
        std::string j = wait_status(s, [](const std::string& j) { return json_number(j, "warned") >= 6; });
        Reply snap = get(s("/snapshot.jpg"));
        auto parts = parse_parts(stream.body, "vornframe");
        ASSERT_GE(parts.size(), 2u) << j;
        size_t good_parts = 0, bad_parts = 0;
        for (const Part& p : parts) {
            good_parts += p.body == good_bytes;
            bad_parts += p.body == bad_bytes;
        }
        EXPECT_EQ(good_parts + bad_parts, parts.size());
        EXPECT_GE(good_parts, 1u);
        ASSERT_EQ(snap.status, 200);
        if (c.keep) {
            EXPECT_GE(bad_parts, 1u);
            EXPECT_EQ(json_number(j, "damaged"), 0) << j;
            EXPECT_EQ(json_number(j, "errors"), 0) << j;
            EXPECT_GE(json_number(j, "frames"), json_number(j, "warned")) << j;
        } else {
            EXPECT_EQ(bad_parts, 0u);
            EXPECT_TRUE(snap.body == good_bytes);
            EXPECT_EQ(json_number(j, "damaged"), json_number(j, "warned")) << j;
            EXPECT_EQ(json_number(j, "errors"), json_number(j, "damaged")) << j;
            // One good frame in four.
            EXPECT_GE(json_number(j, "frames") * 3 + 3, json_number(j, "warned")) << j;
        }
        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(10));
        EXPECT_EQ(s.child.status(), 0) << s.child.err();
        EXPECT_EQ(s.child.err(), "") << "a skipped frame is no news without -v";
    }
}

// A stream whose end marker never comes is no frame: nothing is served, and
// the server ends as grab would.
TEST(ServeNoEnd, AStreamWithoutItsEndEndsTheServerAsGrabWould)
{
    SimOptions o = paced(460800);
    o.no_eoi = true;
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--timeout", "100", sim.dev()})) << s.child.err();
    ASSERT_TRUE(s.child.wait_exit(30));
    EXPECT_EQ(s.child.status(), 8);
    EXPECT_EQ(s.child.err(), "vorn_cam_serve: time-out while receiving frame 1 on " + sim.dev() +
                                 ": the board stopped sending\n");
}

// The board stops in the middle of sending (its process frozen) while the
// line's time-out is long: the rates in /status.json fall while the board
// is silent, though the board still counts as up.
TEST(ServeStall, AStalledBoardLowersFpsAndLineShareAndTheNewestFrameIsSentAgain)
{
    TempDir dir;
    struct Board {
        Child child;
        ~Board()
        {
            child.signal(SIGCONT);
            child.signal(SIGTERM);
            child.wait_exit(5);
        }
    } board;
    const std::string link = dir.path() + "/cam";
    ASSERT_TRUE(board.child.start({VORN_BOARD_SIM_BIN, "--quiet", "--link", link}, Child::STDIN_NULL));
    ASSERT_TRUE(board.child.wait_stdout("\n", 10)) << board.child.err();
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--timeout", "60000", link})) << s.child.err();
    const std::string before = wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 5; });
    const double fps = json_number(before, "fps"), share = json_number(before, "line_share");
    ASSERT_GT(fps, 0.5) << before;
    ASSERT_GT(share, 0.5) << before;

    auto viewer = watcher("127.0.0.1", s.port());
    for (double end = vorntest::now_s() + 10; viewer->parts().empty() && vorntest::now_s() < end;)
        usleep(20000);
    ASSERT_FALSE(viewer->parts().empty());

    board.child.signal(SIGSTOP);
    const std::string stalled = wait_status(s, [&](const std::string& j) {
        return json_number(j, "fps") < fps / 2 && json_number(j, "line_share") < share / 2;
    });
    EXPECT_EQ(json_text(stalled, "board"), "up");
    EXPECT_GE(json_number(stalled, "since_frame_s"), 1.0) << stalled;

    // The viewer, waiting for a frame that does not come, is sent the
    // newest again after 10 s, so that players keep the picture.
    std::vector<vorntest::StreamPart> parts;
    for (double end = vorntest::now_s() + 20; vorntest::now_s() < end; usleep(50000)) {
        parts = viewer->parts();
        if (parts.size() >= 2 && parts.back().number == parts[parts.size() - 2].number)
            break;
    }
    ASSERT_GE(parts.size(), 2u);
    const vorntest::StreamPart& last = parts.back();
    const vorntest::StreamPart& first = parts[parts.size() - 2];
    ASSERT_EQ(last.number, first.number) << "no frame sent again within 20 s of a stall";
    EXPECT_GE(last.head_s - first.head_s, 9.5);
    EXPECT_LE(last.head_s - first.head_s, 12.5);

    // Going on, the board is served again.
    board.child.signal(SIGCONT);
    const double frames = json_number(stalled, "frames");
    wait_status(s, [&](const std::string& j) { return json_number(j, "frames") > frames; });
}

}  // namespace
