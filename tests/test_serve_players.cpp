// vorn_cam_serve's stream and page in real players: ffmpeg and headless
// Chromium.
#include <gtest/gtest.h>

#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boardsim.h"
#include "jpegref.h"
#include "servetest.h"
#include "simrig.h"
#include "testsupport.h"

using vornsim::Picture;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

const std::string kFfmpeg = "/usr/bin/ffmpeg";
const std::string kChromium = "/usr/bin/chromium";

// --- Players -----------------------------------------------------------------

struct PlayerCase {
    const char* type;
    unsigned width, height;
    int tolerance;                 // mean difference per sample against the board's picture
    const char* path = "/stream";  // or the URL dashboards ask for
};

std::string player_name(const PlayerCase& c)
{
    return std::string(c.type) + (std::string(c.path) == "/stream" ? "" : "_by_action");
}

void PrintTo(const PlayerCase& c, std::ostream* os)
{
    *os << player_name(c);
}

class Ffmpeg : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(Ffmpeg, DecodesFiveFramesOfTheBoardsPicture)
{
    const PlayerCase& c = GetParam();
    Sim sim(paced(230400));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-t", c.type, "--quality", "90", sim.dev()})) << s.child.err();

    Result r = vorntest::run({kFfmpeg, "-nostdin", "-v", "error", "-i", s(c.path), "-frames:v", "5", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"},
                             60);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t frame_bytes = (size_t)c.width * c.height * 3;
    ASSERT_EQ(r.out.size(), 5 * frame_bytes);
    sim.sim.stop();
    auto pictures = sim.sim.pictures_sent();

    // Each decoded frame is one of the board's pictures, in the order sent.
    int previous = -1;
    for (int f = 0; f < 5; ++f) {
        const uint8_t* got = (const uint8_t*)r.out.data() + f * frame_bytes;
        int best = -1;
        double best_diff = 1e9;
        for (size_t k = 0; k < pictures.size(); ++k) {
            const Picture& p = pictures[k];
            if (p.width != c.width || p.height != c.height)
                continue;
            double sum = 0;
            for (size_t i = 0; i < (size_t)c.width * c.height; ++i)
                for (int ch = 0; ch < 3; ++ch)
                    sum += abs((int)got[i * 3 + ch] - (int)p.pixels[i * p.channels + (p.channels == 3 ? ch : 0)]);
            double mean = sum / frame_bytes;
            if (mean < best_diff) {
                best_diff = mean;
                best = (int)k;
            }
        }
        EXPECT_LT(best_diff, c.tolerance) << "frame " << f;
        EXPECT_GT(best, previous) << "frame " << f;
        previous = best;
    }
}

const PlayerCase PLAYER_CASES[] = {
    {"jpeg", 80, 64, 6},
    {"rgb16", 80, 60, 8},
    {"gray4", 80, 60, 12},  // 4-bit samples, compared with the 8-bit picture
    {"jpeg", 80, 64, 6, "/?action=stream"},
};

INSTANTIATE_TEST_SUITE_P(Types, Ffmpeg, ::testing::ValuesIn(PLAYER_CASES),
                         [](const ::testing::TestParamInfo<PlayerCase>& i) { return player_name(i.param); });

std::vector<std::string> chromium(const std::string& profile)
{
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    return argv;
}

struct Shot {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(unsigned x, unsigned y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

bool read_shot(const std::string& path, Shot& shot)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    shot.width = image.width;
    shot.height = image.height;
    shot.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, shot.rgb.data(), 0, nullptr) != 0;
}

VORN_SLOW("Chromium.PageShowsTheLiveFiguresAndTheScaledPicture");
TEST(Chromium, PageShowsTheLiveFiguresAndTheScaledPicture)
{
    TempDir dir;
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-t", "rgb16", "--quality", "95", sim.dev()})) << s.child.err();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });

    // 1. The DOM once the page's script has fetched the figures.
    std::vector<std::string> dump = chromium(dir.path() + "/p1");
    dump.insert(dump.end(), {"--virtual-time-budget=3000", "--dump-dom", s("/")});
    Result d = vorntest::run(dump, 90);
    ASSERT_EQ(d.status, 0) << d.err;
    std::string dom = d.out;
    EXPECT_NE(dom.find("data-board=\"up\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-updates=\""), std::string::npos) << "the script never showed /status.json";
    EXPECT_NE(dom.find("<dd id=\"type\">rgb16</dd>"), std::string::npos);
    EXPECT_NE(dom.find("<dd id=\"size\">80 x 60 (small)</dd>"), std::string::npos);
    EXPECT_NE(dom.find("<dd id=\"errors\">0</dd>"), std::string::npos);
    size_t at = dom.find("<dd id=\"frames\">");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(atoi(dom.c_str() + at + 16), 2);
    at = dom.find("<dd id=\"fps\">");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(atof(dom.c_str() + at + 13), 0.1);
    EXPECT_NE(dom.find(" fps</dd>"), std::string::npos);
    EXPECT_NE(dom.find("<dd id=\"line\">"), std::string::npos);
    EXPECT_NE(dom.find("href=\"/snapshot.png\""), std::string::npos);

    // 2. A screenshot: the frame fills what the side bar leaves, in
    // proportion, each board pixel a uniform square.
    const unsigned W = 1000, H = 700;
    std::string png = dir.path() + "/shot.png";
    std::vector<std::string> shoot = chromium(dir.path() + "/p2");
    shoot.insert(shoot.end(), {"--window-size=" + std::to_string(W) + "," + std::to_string(H), "--hide-scrollbars",
                               "--screenshot=" + png, s("/")});
    Result r = vorntest::run(shoot, 90);
    ASSERT_EQ(r.status, 0) << r.err;
    Shot shot;
    ASSERT_TRUE(read_shot(png, shot));
    ASSERT_EQ(shot.width, W);
    ASSERT_EQ(shot.height, H);

    // The side bar begins where the bottom row turns from the page's black
    // to the bar's grey.
    unsigned view = 0;
    while (view < W && shot.at(view, H - 1)[0] < 16)
        ++view;
    ASSERT_GT(view, W / 2);
    ASSERT_LT(view, W);
    double scale = std::min(view / 80.0, H / 60.0);
    ASSERT_GT(scale, 4);
    double x0 = (view - 80 * scale) / 2, y0 = (H - 60 * scale) / 2;

    // The colour bars above the moving square are the same in every frame,
    // down to the JPEG's first row of blocks: compare them with the stream's
    // own picture.
    Reply jpg = get(s("/snapshot.jpg"));
    vorntest::Decoded sent = vorntest::reference_decode(std::vector<uint8_t>(jpg.body.begin(), jpg.body.end()));
    ASSERT_TRUE(sent.ok);
    ASSERT_EQ(sent.width, 80);
    size_t off = 0;
    for (unsigned bx = 0; bx < 80; bx += 5) {
        for (unsigned by : {3u, 10u}) {
            SCOPED_TRACE("board pixel " + std::to_string(bx) + "," + std::to_string(by));
            const uint8_t* want = &sent.rgb[((size_t)by * 80 + bx) * 3];
            // The block of the board pixel, one screen pixel in from its edges.
            unsigned left = (unsigned)(x0 + bx * scale) + 1, right = (unsigned)(x0 + (bx + 1) * scale) - 1;
            unsigned top = (unsigned)(y0 + by * scale) + 1, bottom = (unsigned)(y0 + (by + 1) * scale) - 1;
            const uint8_t* first = shot.at(left, top);
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(first[ch], want[ch], 12) << "channel " << ch;
            for (unsigned y = top; y < bottom; ++y)
                for (unsigned x = left; x < right; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        off += abs((int)shot.at(x, y)[ch] - (int)first[ch]) > 2;
        }
    }
    EXPECT_EQ(off, 0u) << "board pixels are not uniform squares on the screen (smoothed scaling?)";
}

// The page opened as http://user:password@host/ (the base its fetches
// would be resolved against carries credentials, which the browser refuses)
// still keeps its figures current; while the board is not up yet, the view
// says why, in the words of /status.json, rather than staying black.
VORN_SLOW("Chromium.PageKeepsItsFiguresWithCredentialsInTheUrlAndSaysWhyItWaits");
TEST(Chromium, PageKeepsItsFiguresWithCredentialsInTheUrlAndSaysWhyItWaits)
{
    struct Case {
        const char* name;
        bool password;  // --auth-file, and the credentials in the page's URL
        bool board;     // a board that sends; else --reconnect on a port that is not there
    } cases[] = {
        {"credentials in the URL", true, true},
        {"connecting", false, false},
        {"connecting, credentials in the URL", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args;
        std::vector<std::string> who;
        if (c.password) {
            args.insert(args.end(),
                        {"--auth-file", htpasswd_file(dir, "users", {"-B", "-C", "5"}, "alice", "apple pie")});
            who = {"--user", "alice:apple pie"};
        }
        std::unique_ptr<Sim> sim;
        if (c.board) {
            sim.reset(new Sim(paced()));
            ASSERT_TRUE(sim->up());
            args.push_back(sim->dev());
        } else {
            args.insert(args.end(), {"--reconnect", dir.path() + "/ttyVORN"});
        }
        Server s;
        ASSERT_TRUE(s.start_on_loopback(args)) << s.child.err();
        std::string status;
        for (double end = vorntest::now_s() + 30; vorntest::now_s() < end; usleep(100000)) {
            status = curl(who, s("/status.json")).body;
            if (c.board ? json_number(status, "frames") >= 1 : !json_text(status, "problem").empty())
                break;
        }
        const std::string board = json_text(status, "board"), problem = json_text(status, "problem");
        ASSERT_EQ(board, c.board ? "up" : "connecting") << status;
        std::string url = s("/");
        if (c.password)
            url.insert(7, "alice:apple%20pie@");

        // The stream of a board not there yet never ends loading: the DOM
        // and the picture are taken after a bounded wait, not at the end
        // of the load.
        std::vector<std::string> dump = chromium(dir.path() + "/p1");
        dump.insert(dump.end(), {"--timeout=5000", "--dump-dom", url});
        Result d = vorntest::run(dump, 90);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_NE(d.out.find("<body data-board=\"" + board + "\" data-updates=\""), std::string::npos)
            << "the script never showed /status.json: " << d.out.substr(d.out.find("<body"), 300);
        EXPECT_EQ(d.out.find("<dd id=\"board\">server not answering</dd>"), std::string::npos);
        if (c.board)
            continue;
        ASSERT_FALSE(problem.empty());
        EXPECT_NE(d.out.find("<div id=\"waiting\">" + problem + "</div>"), std::string::npos)
            << d.out.substr(d.out.find("<div id=\"view\">"), 400);

        // Drawn in the middle of the view, light on the black.
        const unsigned W = 1000, H = 700;
        std::string png = dir.path() + "/shot.png";
        std::vector<std::string> shoot = chromium(dir.path() + "/p2");
        shoot.insert(shoot.end(), {"--window-size=" + std::to_string(W) + "," + std::to_string(H), "--hide-scrollbars",
                                   "--timeout=5000", "--screenshot=" + png, url});
        Result r = vorntest::run(shoot, 90);
        ASSERT_EQ(r.status, 0) << r.err;
        Shot shot;
        ASSERT_TRUE(read_shot(png, shot));
        ASSERT_EQ(shot.width, W);
        unsigned view = 0;
        while (view < W && shot.at(view, H - 1)[0] < 16)
            ++view;
        unsigned light = 0;
        for (unsigned y = H * 2 / 5; y < H * 3 / 5; ++y)
            for (unsigned x = 0; x < view; ++x)
                light += shot.at(x, y)[0] > 200 && shot.at(x, y)[1] > 200 && shot.at(x, y)[2] > 200;
        EXPECT_GT(light, 200u) << "no text in the view";
    }
}

}  // namespace
