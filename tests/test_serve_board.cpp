// vorn_cam_serve and the board: a board that goes away, comes back, is not
// there yet or sends no frame, and the end of a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boardsim.h"
#include "jpegref.h"
#include "servetest.h"
#include "simrig.h"
#include "testsupport.h"

using vornsim::EchoFault;
using vornsim::SimOptions;
using vorntest::Child;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- The board going away, and the end ----------------------------------------

TEST(Serve, WithoutReconnectAHangUpEndsTheServerAsGrabWould)
{
    SimOptions o = paced(460800);
    o.hangup_after = 3;
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
    Reply stream = curl({"--max-time", "20"}, s("/stream"));
    ASSERT_TRUE(s.child.wait_exit(30));
    EXPECT_EQ(s.child.status(), 9);
    EXPECT_EQ(s.child.err(), "vorn_cam_serve: read failed while receiving frame 4 on " + sim.dev() +
                                 ": the line hung up or reported an error; --reconnect waits for it to come back\n");
    EXPECT_EQ(stream.status, 200);
    auto parts = parse_parts(stream.body, "vornframe");
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts.back().number, 3u);
    // The port is closed with it.
    Reply after = get(s("/status.json"));
    EXPECT_EQ(after.status, 0);
}

TEST(Serve, WithReconnectTheStreamOutlivesTheBoard)
{
    // The simulator unplugs itself after every three frames and comes back a
    // second later as a new device behind the same link.
    TempDir dir;
    std::string link = dir.path() + "/cam";
    SimOptions o = paced(460800);
    o.link = link;
    o.replug_after = 3;
    o.replug_s = 1;
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--reconnect", link})) << s.child.err();
    Child viewer;
    std::string got = dir.path() + "/stream";
    ASSERT_TRUE(viewer.start({kCurl, "-s", "-N", "--max-time", "60", "-o", got, s("/stream")}, Child::STDIN_NULL));

    std::string gone = wait_status(s, [](const std::string& j) { return json_text(j, "board") == "gone"; });
    EXPECT_EQ(json_number(gone, "lost"), 1);
    EXPECT_EQ(json_number(gone, "frames"), 3);
    EXPECT_NE(gone.find("board gone, waiting for it"), std::string::npos) << gone;
    EXPECT_NE(get(s("/")).body.find("data-board=\"gone\""), std::string::npos);

    // Back after the replug, the same viewer on the same stream.
    wait_status(s, [](const std::string& j) { return json_text(j, "board") == "up" && json_number(j, "frames") >= 5; });
    EXPECT_GE(sim.sim.replugs(), 1u);

    // Ctrl-C: the viewer's stream ends, the server ends with status 0.
    s.child.signal(SIGINT);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_EQ(s.child.status(), 0) << s.child.err();
    EXPECT_NE(s.child.err().find("the board is back on " + link), std::string::npos) << s.child.err();
    ASSERT_TRUE(viewer.wait_exit(10));
    auto parts = parse_parts(read_file(got), "vornframe");
    ASSERT_GE(parts.size(), 5u);
    for (size_t k = 1; k < parts.size(); ++k)
        EXPECT_EQ(parts[k].number, parts[k - 1].number + 1) << "one capture, counted on across the hang-up";
    EXPECT_EQ(get(s("/status.json")).status, 0) << "still listening after the end";
}

// With --reconnect a board that is not there yet is waited for, not a reason
// to end: the server listens at once, shows the board as connecting and why,
// says so once however many tries it takes, and takes the board up when it
// appears.
TEST(Serve, WithReconnectABoardNotThereYetIsWaitedFor)
{
    TempDir dir;
    const std::string link = dir.path() + "/cam";
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--reconnect", link})) << s.child.err();
    std::string waiting = wait_status(s, [](const std::string& j) { return !json_text(j, "problem").empty(); });
    EXPECT_EQ(json_text(waiting, "board"), "connecting");
    EXPECT_NE(json_text(waiting, "problem").find("no such device"), std::string::npos) << waiting;

    SimOptions o = paced(460800);
    o.link = link;
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    wait_status(s, [](const std::string& j) { return json_text(j, "board") == "up" && json_number(j, "frames") >= 2; });
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_EQ(s.child.status(), 0) << s.child.err();
    const std::string err = s.child.err();
    size_t told = 0;
    for (size_t at = err.find("; waiting for the board\n"); at != std::string::npos;
         at = err.find("; waiting for the board\n", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << err;
}

// A stop request while the server waits for the board's echo ends the run
// quietly, also with --reconnect: the read it cut short is no failure of
// the board's (every `systemctl stop` would leave one in the journal).
TEST(Serve, AStopWhileWaitingForTheEchoEndsQuietly)
{
    for (int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        SimOptions o = paced(460800);
        o.echo = EchoFault::silent;
        Sim sim(o);
        ASSERT_TRUE(sim.up());
        Server s;
        ASSERT_TRUE(s.start_on_loopback({"--reconnect", sim.dev()})) << s.child.err();
        const double until = vorntest::now_s() + 10;
        while (sim.sim.received().empty() && vorntest::now_s() < until)
            usleep(10000);
        ASSERT_FALSE(sim.sim.received().empty()) << "the configuration was never sent";
        const double t0 = vorntest::now_s();
        s.child.signal(number);
        ASSERT_TRUE(s.child.wait_exit(10));
        EXPECT_LT(vorntest::now_s() - t0, 5);
        EXPECT_EQ(s.child.status(), 0);
        EXPECT_EQ(s.child.err(), "");
    }
}

// A board that sends bytes but never a frame is a lost board, not a run of
// damaged frames: without --reconnect the server ends as grab would, with
// it the board shows as lost (and gone meanwhile) and a good board that
// takes its place is served.
TEST(Serve, ABoardThatSendsNoFrameIsLost)
{
    const std::string why = "15360 bytes came without a start marker (is the board set to another type or line rate?)";
    {
        SimOptions o = paced(460800);
        o.babble = true;
        Sim sim(o);
        ASSERT_TRUE(sim.up());
        Server s;
        ASSERT_TRUE(s.start_on_loopback({"--baud", "460800", sim.dev()})) << s.child.err();
        ASSERT_TRUE(s.child.wait_exit(30));
        EXPECT_EQ(s.child.status(), 19);
        EXPECT_EQ(s.child.err(), "vorn_cam_serve: no JPEG frame from the board on " + sim.dev() + " for frame 1: " +
                                     why + "\n");
    }

    TempDir dir;
    std::string link = dir.path() + "/cam";
    SimOptions o = paced(460800);
    o.babble = true;
    o.link = link;
    auto babbling = std::make_unique<Sim>(o);
    ASSERT_TRUE(babbling->up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--reconnect", "--baud", "460800", link})) << s.child.err();
    std::string lost = wait_status(s, [](const std::string& j) { return json_number(j, "lost") >= 2; });
    EXPECT_EQ(json_number(lost, "frames"), 0);

    // The babbling board goes; a good one takes its link. Meanwhile the
    // server shows the board gone, with the reason.
    babbling.reset();
    std::string gone = wait_status(s, [](const std::string& j) { return json_text(j, "board") == "gone"; });
    EXPECT_FALSE(json_text(gone, "problem").empty()) << gone;
    SimOptions good = paced(460800);
    good.link = link;
    Sim fine(good);
    ASSERT_TRUE(fine.up());
    wait_status(s, [](const std::string& j) { return json_text(j, "board") == "up" && json_number(j, "frames") >= 2; });
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_EQ(s.child.status(), 0) << s.child.err();
    EXPECT_NE(s.child.err().find("for frame 1: " + why + "; waiting for the board to come back"), std::string::npos)
        << s.child.err();
    EXPECT_NE(s.child.err().find("the board is back on " + link), std::string::npos) << s.child.err();
}

// A CMYK picture is whole, only not shown: the words say so.
TEST(Serve, CmykPictureIsNamedAndSkipped)
{
    TempDir dir;
    std::string file = dir.path() + "/cmyk.jpg";
    ASSERT_TRUE(vorntest::write_cmyk_jpeg(file, 80, 64));
    SimOptions o = paced(460800);
    o.jpeg_as_is = true;
    o.pictures = {file};
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-v", "--baud", "460800", sim.dev()})) << s.child.err();
    std::string j = wait_status(s, [](const std::string& j) { return json_number(j, "damaged") >= 2; });
    EXPECT_EQ(json_text(j, "board"), "up");
    EXPECT_EQ(json_number(j, "frames"), 0);
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_NE(s.child.err().find("vorn_cam_serve: frame 1 is a CMYK picture: the board sent a colour space that "
                                 "these programs do not show; skipped\n"),
              std::string::npos)
        << s.child.err();
    EXPECT_EQ(s.child.err().find("Unsupported color conversion"), std::string::npos) << s.child.err();
}

// A board JPEG of a chroma sampling TurboJPEG cannot classify (1x4 luma) is
// turned from the picture the driver decoded: served, not counted damaged.
TEST(Serve, AnOddSamplingIsTurnedNotCountedDamaged)
{
    TempDir dir;
    const int w = 84, h = 60;
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = (uint8_t)(i * 5 / 3);
    vorntest::Encoding enc;
    enc.h_samp = 1;
    enc.v_samp = 4;
    std::vector<uint8_t> jpeg = vorntest::reference_encode(rgb.data(), w, h, 3, enc);
    const std::string file = dir.path() + "/odd.jpg";
    std::ofstream(file, std::ios::binary).write((const char*)jpeg.data(), (std::streamsize)jpeg.size());
    SimOptions o = paced(460800);
    o.jpeg_as_is = true;
    o.pictures = {file};
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-r", "medium", "--baud", "460800", "--rotate", "90", sim.dev()}))
        << s.child.err();
    std::string j = wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });
    EXPECT_EQ(json_number(j, "damaged"), 0) << j;
    Reply shot = get(s("/snapshot.jpg"));
    ASSERT_EQ(shot.status, 200) << shot.err;
    vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(shot.body.begin(), shot.body.end()));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, h);
    EXPECT_EQ(d.height, w);
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_NE(s.child.err().find("vorn_cam_serve: the board's JPEG picture of 84x60 has a chroma sampling that the "
                                 "JPEG library cannot turn without loss: turned by encoding it again at quality"),
              std::string::npos)
        << s.child.err();
}

TEST(Serve, SigtermWhileTheBoardSendsEndsWithStatusZero)
{
    // A raw large frame takes 40 s at 38400 bit/s: the capture is in the
    // middle of a read when the signal comes.
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-t", "rgb16", "-r", "large", sim.dev()})) << s.child.err();
    Child viewer;
    ASSERT_TRUE(viewer.start({kCurl, "-s", "-N", "-o", "/dev/null", s("/stream")}, Child::STDIN_NULL));
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 1; });
    double t0 = vorntest::now_s();
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(10));
    EXPECT_LT(vorntest::now_s() - t0, 5);
    EXPECT_EQ(s.child.status(), 0) << s.child.err();
    EXPECT_TRUE(viewer.wait_exit(10));
}

}  // namespace
