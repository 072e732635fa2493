// The recording commands the README and the man pages give, run as given
// with real ffmpeg and ffprobe against the paced simulator: the recorded
// file lasts as long as the wall time it covers. ffmpeg takes a stream of
// JPEG frames without timestamps as 25 frames a second; the board sends
// about 2.2, so without wall-clock timestamps a recording plays 11 times
// too fast.
#include <gtest/gtest.h>

#include <math.h>
#include <signal.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "boardsim.h"
#include "simrig.h"
#include "testsupport.h"

#ifndef VORN_CAM_SERVE_BIN
#error "VORN_CAM_SERVE_BIN is defined by tests/CMakeLists.txt"
#endif

using vorntest::Child;
using vorntest::Result;
using vorntest::TempDir;

namespace {

const std::string kServe = VORN_CAM_SERVE_BIN;
const std::string kGrab = VORN_CAM_GRAB_BIN;
const std::string kFfmpeg = "/usr/bin/ffmpeg";
const std::string kFfprobe = "/usr/bin/ffprobe";

// Seconds of output that each recording asks ffmpeg for (-t): with the
// right timestamps about as many seconds of wall time; with 25 fps assumed
// eleven times as many, which the bound below cuts short.
const double kRecordS = 9;
const double kBoundS = 45;

// The board at its real pace: 38400 bit/s, about 2.2 JPEG frames a second.
vornsim::SimOptions paced()
{
    vornsim::SimOptions o;
    o.quiet = true;
    return o;
}

struct Probed {
    double duration_s = -1;
    long frames = -1;
    std::string err;
};

// The file's duration as its container states it, and its frames counted.
Probed probe(const std::string& file)
{
    Probed p;
    Result d =
        vorntest::run({kFfprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file});
    Result n = vorntest::run({kFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file});
    p.err = d.err + n.err;
    if (d.status == 0 && !d.out.empty())
        p.duration_s = atof(d.out.c_str());
    if (n.status == 0 && !n.out.empty())
        p.frames = atol(n.out.c_str());
    return p;
}

void expect_duration_near(const Probed& p, double wall_s)
{
    ASSERT_GT(p.duration_s, 0) << p.err;
    ASSERT_GT(p.frames, 5) << p.err;
    EXPECT_NEAR(p.duration_s, wall_s, 0.2 * wall_s)
        << p.frames << " frames recorded over " << wall_s << " s of wall time";
}

// The server's documented command: ffmpeg -use_wallclock_as_timestamps 1
// -i http://.../stream out.mkv.
TEST(Recording, FromTheServersStreamLastsTheWallTime)
{
    TempDir dir;
    vorntest::Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Child serve;
    ASSERT_TRUE(serve.start({kServe, "--listen", "127.0.0.1:0", sim.dev()}, Child::STDIN_NULL));
    const std::string mark = "vorn_cam_serve: listening on ";
    ASSERT_TRUE(serve.wait_stdout("/\n", 30)) << serve.err();
    size_t at = serve.out().find(mark);
    ASSERT_NE(at, std::string::npos) << serve.out();
    std::string url = serve.out().substr(at + mark.size(), serve.out().find('\n', at) - at - mark.size());

    // The wall time runs from the first frame to ffmpeg's end. ffmpeg's
    // progress report (every 0.1 s on its standard output) counts the
    // frames it has taken: the first report of a frame marks the first one,
    // 0.1 s late at most; ffmpeg ends at the frame that reaches its seconds.
    const std::string out = dir.path() + "/out.mkv";
    Child ffmpeg;
    ASSERT_TRUE(ffmpeg.start({kFfmpeg, "-nostdin", "-v", "error", "-progress", "pipe:1", "-stats_period", "0.1",
                              "-use_wallclock_as_timestamps", "1", "-i", url + "stream", "-t", std::to_string(kRecordS),
                              "-y", out},
                             Child::STDIN_NULL));
    const std::regex taken("(^|\n)frame=[1-9]");
    double first = -1, end = vorntest::now_s() + kBoundS;
    while (!ffmpeg.exited() && vorntest::now_s() < end) {
        ffmpeg.wait_exit(0.02);
        if (first < 0 && std::regex_search(ffmpeg.out(), taken))
            first = vorntest::now_s();
    }
    ASSERT_TRUE(ffmpeg.exited()) << "ffmpeg took over " << kBoundS << " s to record " << kRecordS
                                 << " s: the file's clock runs fast";
    double wall = vorntest::now_s() - first;
    ASSERT_GE(first, 0) << ffmpeg.out() << ffmpeg.err();
    ASSERT_EQ(ffmpeg.status(), 0) << ffmpeg.err();
    expect_duration_near(probe(out), wall);
}

// The pipe recipe of the grab documentation: vorn_cam_grab -n 0 --video -o -
// --format jpg PORT | ffmpeg -f mjpeg -use_wallclock_as_timestamps 1 -i - out.mkv.
TEST(Recording, FromGrabThroughAPipeLastsTheWallTime)
{
    TempDir dir;
    vorntest::Sim sim(paced());
    ASSERT_TRUE(sim.up());
    const std::string out = dir.path() + "/out.mkv";
    // ffmpeg ends the pipeline: once it has its seconds it exits, and grab
    // ends at its next frame on the broken pipe.
    const std::string script = "\"$0\" -n 0 --video -o - --format jpg \"$1\" | " + kFfmpeg +
                               " -nostdin -v error -f mjpeg -use_wallclock_as_timestamps 1 -i - -t " +
                               std::to_string(kRecordS) + " -y \"$2\"";
    Child pipeline;
    ASSERT_TRUE(pipeline.start({"/bin/sh", "-c", script, kGrab, sim.dev(), out}, Child::STDIN_NULL));

    // grab writes a line on standard error as each frame has gone into the
    // pipe: the wall time from the first frame to the last one the file
    // holds is read off those lines, polled every 20 ms.
    std::vector<double> frame_at;
    double end = vorntest::now_s() + kBoundS;
    while (!pipeline.exited() && vorntest::now_s() < end) {
        pipeline.wait_exit(0.02);
        const std::string& err = pipeline.err();
        while (err.find("frame " + std::to_string(frame_at.size() + 1) + " (standard output)") != std::string::npos)
            frame_at.push_back(vorntest::now_s());
    }
    ASSERT_TRUE(pipeline.exited()) << "the pipeline took over " << kBoundS << " s to record " << kRecordS
                                   << " s: the file's clock runs fast";
    ASSERT_EQ(pipeline.status(), 0) << pipeline.err();
    Probed p = probe(out);
    ASSERT_GT(p.frames, 5) << pipeline.err() << p.err;
    ASSERT_GE((long)frame_at.size(), p.frames) << pipeline.err();
    // The file's duration runs from its first frame's time to its last
    // frame's end, one interval more than the span between the two.
    double interval = (frame_at[p.frames - 1] - frame_at[0]) / (double)(p.frames - 1);
    expect_duration_near(p, frame_at[p.frames - 1] - frame_at[0] + interval);
}

}  // namespace
