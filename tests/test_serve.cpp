// vorn_cam_serve against the board simulator on a real pseudo-terminal, with
// real clients: curl, ffmpeg and headless Chromium.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "hosts.h"
#include "jpegref.h"
#include "pngread.h"
#include "simrig.h"
#include "streamviewer.h"
#include "testsupport.h"
#include "turns.h"

using vornsim::BoardSim;
using vornsim::EchoFault;
using vornsim::Picture;
using vornsim::SimOptions;
using vorntest::Child;
using vorntest::connect_from;
using vorntest::Result;
using vorntest::send_when_connected;
using vorntest::TempDir;

#ifndef VORN_CAM_SERVE_BIN
#error "VORN_CAM_SERVE_BIN is defined once progs/vorn_cam_serve.cpp exists (re-run cmake)"
#endif

namespace {

const std::string kServe = VORN_CAM_SERVE_BIN;
const std::string kCurl = "/usr/bin/curl";
const std::string kFfmpeg = "/usr/bin/ffmpeg";
const std::string kChromium = "/usr/bin/chromium";
const std::string kWrk = "/usr/bin/wrk";

SimOptions paced(unsigned baud = 38400)
{
    SimOptions o;
    o.baud = baud;
    o.quiet = true;
    return o;
}

using vorntest::Sim;

using vorntest::framed_stream;
using vorntest::jpeg_streams;

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A running server; its URL once it said where it listens.
struct Server {
    Child child;
    std::string url;
    std::vector<std::string> launcher;  // a command that runs the server, such as a shell with a ulimit
    bool start(std::vector<std::string> args, double timeout_s = 30)
    {
        args.insert(args.begin(), kServe);
        args.insert(args.begin(), launcher.begin(), launcher.end());
        if (!child.start(args, Child::STDIN_NULL))
            return false;
        const std::string mark = "vorn_cam_serve: listening on ";
        if (!child.wait_stdout("/\n", timeout_s))
            return false;
        size_t at = child.out().find(mark);
        if (at == std::string::npos)
            return false;
        size_t end = child.out().find('\n', at);
        url = child.out().substr(at + mark.size(), end - at - mark.size());
        return true;
    }
    std::string operator()(const std::string& path) const { return url + path.substr(1); }
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string err;
};

// One request with curl; headers and body as received.
Reply curl(const std::vector<std::string>& extra, const std::string& url, double timeout_s = 30)
{
    std::vector<std::string> argv = {kCurl, "-s", "-S", "-D", "-", "--max-time", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Result r = vorntest::run(argv, timeout_s);
    Reply reply;
    reply.err = r.err;
    size_t end = r.out.find("\r\n\r\n");
    if (end == std::string::npos)
        return reply;
    std::istringstream head(r.out.substr(0, end));
    std::string line;
    std::getline(head, line);
    sscanf(line.c_str(), "HTTP/%*s %d", &reply.status);
    while (std::getline(head, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        reply.headers[name] = value;
    }
    reply.body = r.out.substr(end + 4);
    return reply;
}

Reply get(const std::string& url)
{
    return curl({}, url);
}

// A number field of the flat status object, -1 when absent.
double json_number(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos)
        return -1;
    return atof(json.c_str() + at + key.size() + 3);
}

std::string json_text(const std::string& json, const std::string& key)
{
    std::string k = "\"" + key + "\":\"";
    size_t at = json.find(k);
    if (at == std::string::npos)
        return "";
    size_t end = json.find('"', at + k.size());
    return json.substr(at + k.size(), end - at - k.size());
}

// Polls /status.json until pred holds; the last body.
template <typename Pred> std::string wait_status(const Server& s, Pred pred, double timeout_s = 30)
{
    double end = vorntest::now_s() + timeout_s;
    std::string body;
    while (vorntest::now_s() < end) {
        Reply r = get(s("/status.json"));
        body = r.body;
        if (r.status == 200 && pred(body))
            return body;
        usleep(100000);
    }
    ADD_FAILURE() << "status never matched; last: " << body;
    return body;
}

// The parts of a multipart stream as received: frame number and body.
struct Part {
    unsigned long number = 0;
    std::string content_type;
    std::string body;
};
std::vector<Part> parse_parts(const std::string& data, const std::string& boundary)
{
    std::vector<Part> parts;
    size_t at = 0;
    const std::string delim = "--" + boundary + "\r\n";
    while ((at = data.find(delim, at)) != std::string::npos) {
        size_t head_end = data.find("\r\n\r\n", at);
        if (head_end == std::string::npos)
            break;
        std::string head = data.substr(at, head_end - at);
        Part p;
        size_t length = std::string::npos;
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.compare(0, 9, "X-Frame: ") == 0)
                p.number = strtoul(line.c_str() + 9, nullptr, 10);
            else if (line.compare(0, 16, "Content-Length: ") == 0)
                length = strtoul(line.c_str() + 16, nullptr, 10);
            else if (line.compare(0, 14, "Content-Type: ") == 0)
                p.content_type = line.substr(14);
        }
        size_t body = head_end + 4;
        if (length == std::string::npos || body + length + 2 > data.size())
            break;  // cut off at the end of the capture
        p.body = data.substr(body, length);
        EXPECT_EQ(data.substr(body + length, 2), "\r\n");
        parts.push_back(p);
        at = body + length + 2;
    }
    return parts;
}

using vorntest::Png;

// --- Endpoints ---------------------------------------------------------------

struct TypeCase {
    const char* type;
    unsigned width, height, channels;
    uint8_t mask[3];  // the bits of each sample that survive the type
};

const TypeCase TYPE_CASES[] = {
    {"jpeg", 80, 64, 3, {}},
    {"gray2", 80, 60, 1, {0xC0}},
    {"gray8", 80, 60, 1, {0xFF}},
    {"rgb16", 80, 60, 3, {0xF8, 0xFC, 0xF8}},
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.type;
}

// The reader's frame for picture pic of the simulator: what the PNG holds.
std::vector<uint8_t> expected_frame(const TypeCase& c, const Picture& pic)
{
    std::vector<uint8_t> q = pic.pixels;
    for (size_t i = 0; i < q.size(); ++i)
        q[i] &= c.mask[i % c.channels];
    return q;
}

class Endpoints : public ::testing::TestWithParam<TypeCase> {};

TEST_P(Endpoints, SnapshotsAndStreamCarryTheBoardsFrames)
{
    const TypeCase& c = GetParam();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"-t", c.type, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });

    Reply jpg = get(s("/snapshot.jpg"));
    Reply png = get(s("/snapshot.png"));
    Reply stream = curl({"--max-time", "1.5"}, s("/stream"));
    sim.sim.stop();
    auto streams = jpeg_streams(sim.sim);
    auto pictures = sim.sim.pictures_sent();

    // 1. The JPEG snapshot.
    ASSERT_EQ(jpg.status, 200) << jpg.err;
    EXPECT_EQ(jpg.headers["content-type"], "image/jpeg");
    EXPECT_EQ(jpg.headers["cache-control"], "no-store");
    unsigned long n = strtoul(jpg.headers["x-frame"].c_str(), nullptr, 10);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(jpg.headers.count("transfer-encoding"), 0u);
    if (std::string(c.type) == "jpeg") {
        ASSERT_LE(n, streams.size());
        const auto& sent = streams[n - 1];
        EXPECT_EQ(jpg.body, std::string(sent.begin(), sent.end())) << "frame " << n << " not as the board sent it";
    } else {
        vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(jpg.body.begin(), jpg.body.end()));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ((unsigned)d.width, c.width);
        EXPECT_EQ((unsigned)d.height, c.height);
        EXPECT_EQ((unsigned)d.components, c.channels);
    }

    // 2. The PNG snapshot: the reader's frame, sample for sample.
    ASSERT_EQ(png.status, 200) << png.err;
    EXPECT_EQ(png.headers["content-type"], "image/png");
    EXPECT_EQ(png.headers["cache-control"], "no-store");
    unsigned long pn = strtoul(png.headers["x-frame"].c_str(), nullptr, 10);
    ASSERT_GE(pn, 1u);
    Png p = vorntest::parse_png(png.body);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.width, c.width);
    ASSERT_EQ(p.height, c.height);
    ASSERT_EQ(p.channels, c.channels);
    std::vector<uint8_t> expect;
    if (std::string(c.type) == "jpeg") {
        ASSERT_LE(pn, streams.size());
        expect = vorntest::reference_decode(streams[pn - 1]).rgb;
    } else {
        ASSERT_LE(pn, pictures.size());
        expect = expected_frame(c, pictures[pn - 1]);
    }
    ASSERT_EQ(expect.size(), p.pixels.size());
    // Gray at its own depth holds each k-bit value; colour in 8 bits holds
    // it widened by repeating its bits (white is 255).
    size_t wrong = 0;
    for (size_t i = 0; i < expect.size(); ++i) {
        uint8_t mask = c.mask[i % c.channels];
        unsigned k = mask ? __builtin_popcount(mask) : 8;
        unsigned want = expect[i] >> (8 - p.depth);
        if (p.depth == 8 && k < 8) {
            unsigned v = expect[i] >> (8 - k);
            want = 0;
            for (int shift = 8 - (int)k; shift > -(int)k; shift -= (int)k)
                want |= shift >= 0 ? v << shift : v >> -shift;
            want &= 0xFF;
        }
        wrong += p.pixels[i] != want;
    }
    EXPECT_EQ(wrong, 0u) << "of " << expect.size() << " samples, at depth " << p.depth;

    // 3. The stream: one part per frame, numbered, each the board's JPEG as
    // sent (or a JPEG of the raw frame).
    ASSERT_EQ(stream.status, 200) << stream.err;
    EXPECT_EQ(stream.headers["content-type"], "multipart/x-mixed-replace; boundary=vornframe");
    EXPECT_EQ(stream.headers["cache-control"], "no-store");
    EXPECT_EQ(stream.headers.count("transfer-encoding"), 0u);
    auto parts = parse_parts(stream.body, "vornframe");
    ASSERT_GE(parts.size(), 3u);
    for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i) + ", frame " + std::to_string(parts[i].number));
        EXPECT_EQ(parts[i].content_type, "image/jpeg");
        if (i > 0) {
            EXPECT_EQ(parts[i].number, parts[i - 1].number + 1);
        }
        ASSERT_GE(parts[i].number, 1u);
        if (std::string(c.type) == "jpeg") {
            ASSERT_LE(parts[i].number, streams.size());
            const auto& sent = streams[parts[i].number - 1];
            EXPECT_EQ(parts[i].body, std::string(sent.begin(), sent.end()));
        } else {
            std::vector<uint8_t> b(parts[i].body.begin(), parts[i].body.end());
            EXPECT_TRUE(vorntest::reference_decode(b).ok);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, Endpoints, ::testing::ValuesIn(TYPE_CASES),
                         [](const ::testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.type); });

// --- Turned pictures (--rotate, --flip) -------------------------------------

using vorntest::TurnCase;

class Turned : public ::testing::TestWithParam<TurnCase> {};

// The snapshots and the stream carry the turned picture: the board's JPEG
// as jpegtran's lossless turn of it decodes, a raw frame sample for sample.
TEST_P(Turned, SnapshotsAndStatusShowTheTurnedPicture)
{
    const TurnCase& c = GetParam();
    TempDir dir;
    for (const TypeCase& t : {TYPE_CASES[0], TYPE_CASES[2]}) {  // jpeg, gray8
        SCOPED_TRACE(t.type);
        Sim sim(paced(460800));
        ASSERT_TRUE(sim.up());
        Server s;
        std::vector<std::string> args = {"-t", t.type, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(sim.dev());
        ASSERT_TRUE(s.start(args)) << s.child.err();
        std::string status = wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });
        Reply jpg = get(s("/snapshot.jpg"));
        Reply png = get(s("/snapshot.png"));
        Reply stream = curl({"--max-time", "1.5"}, s("/stream"));
        sim.sim.stop();
        const unsigned tw = c.swaps ? t.height : t.width, th = c.swaps ? t.width : t.height;
        EXPECT_EQ(json_number(status, "width"), tw);
        EXPECT_EQ(json_number(status, "height"), th);

        ASSERT_EQ(jpg.status, 200) << jpg.err;
        ASSERT_EQ(png.status, 200) << png.err;
        Png p = vorntest::parse_png(png.body);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.width, tw);
        EXPECT_EQ(p.height, th);
        vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(jpg.body.begin(), jpg.body.end()));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ((unsigned)d.width, tw);
        EXPECT_EQ((unsigned)d.height, th);
        unsigned long n = strtoul(jpg.headers["x-frame"].c_str(), nullptr, 10);
        unsigned long pn = strtoul(png.headers["x-frame"].c_str(), nullptr, 10);
        if (std::string(t.type) == "jpeg") {
            auto streams = jpeg_streams(sim.sim);
            ASSERT_TRUE(n >= 1 && n <= streams.size() && pn >= 1 && pn <= streams.size());
            vorntest::Decoded e = vorntest::reference_decode(vorntest::jpegtran_turned(c, streams[n - 1], dir.path()));
            ASSERT_TRUE(e.ok) << "jpegtran cannot turn the frame without loss";
            EXPECT_TRUE(d.rgb == e.rgb) << "the snapshot is not the lossless turn";
            vorntest::Decoded f = vorntest::reference_decode(streams[pn - 1]);
            EXPECT_TRUE(p.pixels == vorntest::turned(c, f.rgb, t.width, t.height, 3)) << "the PNG snapshot";
            auto parts = parse_parts(stream.body, "vornframe");
            ASSERT_GE(parts.size(), 2u);
            for (auto& part : parts) {
                ASSERT_TRUE(part.number >= 1 && part.number <= streams.size());
                vorntest::Decoded g =
                    vorntest::reference_decode(std::vector<uint8_t>(part.body.begin(), part.body.end()));
                vorntest::Decoded h =
                    vorntest::reference_decode(vorntest::jpegtran_turned(c, streams[part.number - 1], dir.path()));
                EXPECT_TRUE(g.ok && h.ok && g.rgb == h.rgb) << "stream frame " << part.number;
            }
        } else {
            auto pictures = sim.sim.pictures_sent();
            ASSERT_TRUE(pn >= 1 && pn <= pictures.size());
            EXPECT_TRUE(p.pixels == vorntest::turned(c, expected_frame(t, pictures[pn - 1]), t.width, t.height, 1))
                << "the PNG snapshot";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachTurn, Turned, ::testing::ValuesIn(vorntest::turn_cases()),
                         [](const ::testing::TestParamInfo<TurnCase>& i) { return std::string(i.param.name); });

TEST(Serve, PageAndStatusCarryTheFigures)
{
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    std::string j = wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 3; });

    EXPECT_EQ(json_text(j, "board"), "up");
    EXPECT_EQ(json_text(j, "type"), "jpeg");
    EXPECT_EQ(json_text(j, "resolution"), "small");
    EXPECT_EQ(json_number(j, "width"), 80);
    EXPECT_EQ(json_number(j, "height"), 64);
    EXPECT_EQ(json_number(j, "errors"), 0);
    // The board sends continuously at the line rate: about two small JPEG
    // frames a second, the line almost full.
    EXPECT_GT(json_number(j, "fps"), 0.5);
    EXPECT_GT(json_number(j, "line_share"), 0.6);
    EXPECT_LT(json_number(j, "line_share"), 1.2);

    EXPECT_EQ(s.child.out(), "vorn_cam_serve: listening on " + s.url + "\n") << "one line on standard output";
    Reply status = get(s("/status.json"));
    EXPECT_EQ(status.headers["content-type"], "application/json");
    EXPECT_EQ(status.headers["cache-control"], "no-store");

    Reply page = get(s("/"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    for (const char* piece :
         {"src=\"/stream\"", "image-rendering: pixelated", "fetch(location.origin + \"/status.json\"",
          "href=\"/snapshot.png\"", "id=\"fps\"", "id=\"line\"", "id=\"frames\"", "id=\"errors\""})
        EXPECT_NE(page.body.find(piece), std::string::npos) << piece;
}

TEST(Serve, FixedEndpointsOnlyAndBoundedRequests)
{
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();

    struct Case {
        std::vector<std::string> args;
        std::string path;
        int status;
    } cases[] = {
        {{}, "/nothing", 404},
        {{}, "/../etc/passwd", 404},
        {{}, "/stream/", 404},
        {{}, "/index.html", 404},
        {{"-X", "POST", "-d", "x=1"}, "/", 405},
        {{"-X", "PUT", "-d", "x"}, "/stream", 405},
        {{"-X", "DELETE"}, "/snapshot.jpg", 405},
        {{"-H", "Host: camera.example.com"}, "/status.json", 403},
        {{"-H", "Host: localhost:1"}, "/status.json", 200},
        {{"-I"}, "/status.json", 200},
    };
    for (const Case& c : cases) {
        Reply r = curl(c.args, s(c.path));
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.err;
        EXPECT_EQ(r.headers["cache-control"], "no-store") << c.path;
        if (c.status == 405) {
            EXPECT_EQ(r.headers["allow"], "GET, HEAD");
        }
    }

    // A header of 100 KB, and a URL of 100 KB, never reach the endpoints.
    std::string big(100 * 1024, 'a');
    Reply header = curl({"-H", "X-Big: " + big}, s("/status.json"));
    EXPECT_GE(header.status, 400) << header.err;
    EXPECT_LT(header.status, 500);
    Reply url = curl({}, s("/" + big));
    EXPECT_GE(url.status, 400) << url.err;
    EXPECT_LT(url.status, 500);

    // The server is still there for the next client.
    EXPECT_EQ(get(s("/status.json")).status, 200);
}

TEST(Serve, ViewersBeyondTheLimitGet503)
{
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();

    std::vector<std::unique_ptr<Child>> viewers;
    for (int i = 0; i < 16; ++i) {
        viewers.emplace_back(new Child());
        ASSERT_TRUE(viewers.back()->start({kCurl, "-s", "-N", "-o", "/dev/null", s("/stream")}, Child::STDIN_NULL));
    }
    wait_status(s,
                [](const std::string& j) { return json_number(j, "clients") == 16 && json_number(j, "frames") >= 1; });

    Reply seventeenth = curl({"--max-time", "5"}, s("/stream"));
    EXPECT_EQ(seventeenth.status, 503);
    EXPECT_EQ(seventeenth.headers["cache-control"], "no-store");
    // Figures and snapshots are no viewers: still answered.
    EXPECT_EQ(get(s("/status.json")).status, 200);
    Reply snap = get(s("/snapshot.jpg"));
    EXPECT_EQ(snap.status, 200) << snap.body;

    // A place that becomes free is taken again.
    viewers.back()->signal(SIGTERM);
    viewers.back()->wait_exit(10);
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 15; });
    Reply again = curl({"--max-time", "2"}, s("/stream"));
    EXPECT_EQ(again.status, 200);
}

unsigned port_of(const std::string& url)
{
    return (unsigned)atoi(url.c_str() + url.rfind(':') + 1);
}

// A viewer that takes the stream slowly: a small receive buffer and a
// bounded rate. curl --limit-rate reads slowly too, but the kernel grows its
// receive buffer as it pleases, so how long it takes to fall behind cannot
// be told; this stands in for it where the test needs that certain.
std::unique_ptr<vorntest::StreamViewer> slow_viewer(const std::string& url, unsigned long bytes_per_s)
{
    vorntest::ViewerOptions o;
    o.receive_buffer = 4096;
    o.bytes_per_s = bytes_per_s;
    o.keep_data = true;
    return std::unique_ptr<vorntest::StreamViewer>(new vorntest::StreamViewer(port_of(url), vorntest::now_s, o));
}

// Fifty viewers, ten of them slow: the fast ones get every frame, the slow
// ones the newest frame whenever they are ready, and nobody slows anybody.
TEST(Serve, SlowViewersSkipFramesWithoutHoldingUpOthers)
{
    // Noise compresses badly: large frames of some 50 KB, so that what the
    // kernel buffers for a slow viewer holds only a few of them.
    TempDir dir;
    std::string noise = dir.path() + "/noise.ppm";
    {
        std::ofstream f(noise, std::ios::binary);
        f << "P6\n320 240\n255\n";
        uint32_t x = 12345;
        for (int i = 0; i < 320 * 240 * 3; ++i) {
            x = x * 1103515245 + 12345;
            f.put((char)(x >> 24));
        }
    }
    SimOptions o = paced(4000000);
    o.pictures = {noise};
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(
        s.start({"-r", "large", "--listen", "127.0.0.1:0", "--max-clients", "64", "--baud", "4000000", sim.dev()}))
        << s.child.err();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 5; });
    double alone = json_number(get(s("/status.json")).body, "fps");
    // Slow: a tenth of what the stream carries, whatever this build's rate.
    size_t frame_bytes = get(s("/snapshot.jpg")).body.size();
    unsigned long slow_rate = std::max(1000ul, (unsigned long)(alone * frame_bytes / 10));

    const int kViewers = 50, kSlow = 10;
    std::vector<std::unique_ptr<vorntest::StreamViewer>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(slow_viewer(s.url, slow_rate));
        ASSERT_TRUE(slow.back()->ok());
    }
    std::vector<std::unique_ptr<Child>> viewers;
    for (int i = kSlow; i < kViewers; ++i) {
        viewers.emplace_back(new Child());
        ASSERT_TRUE(viewers.back()->start(
            {kCurl, "-s", "-N", "--max-time", "120", "-o", dir.path() + "/v" + std::to_string(i), s("/stream")},
            Child::STDIN_NULL));
    }
    double t0 = vorntest::now_s();
    wait_status(s, [&](const std::string& j) { return json_number(j, "clients") == kViewers; });
    usleep(2000000);
    std::string during = get(s("/status.json")).body;

    // What the kernel holds for a slow viewer must drain before it can show
    // a gap; wait, bounded, until every slow viewer shows one.
    auto frames_of = [&](int i) {
        return parse_parts(i < kSlow ? slow[i]->data() : read_file(dir.path() + "/v" + std::to_string(i)), "vornframe");
    };
    auto has_gap = [](const std::vector<Part>& parts) {
        for (size_t k = 1; k < parts.size(); ++k)
            if (parts[k].number > parts[k - 1].number + 1)
                return true;
        return false;
    };
    for (bool all = false; !all && vorntest::now_s() < t0 + 60;) {
        usleep(500000);
        all = vorntest::now_s() > t0 + 5;
        for (int i = 0; i < kSlow && all; ++i)
            all = has_gap(frames_of(i));
    }
    for (auto& v : viewers)
        v->signal(SIGTERM);
    for (auto& v : slow)
        v->stop();
    double watched = vorntest::now_s() - t0;
    for (auto& v : viewers)
        ASSERT_TRUE(v->wait_exit(30));
    unsigned long last = (unsigned long)json_number(get(s("/status.json")).body, "frame");

    // The capture goes on at its own rate with fifty viewers.
    EXPECT_GT(json_number(during, "fps"), alone * 0.7) << "alone " << alone << "; with viewers: " << during;

    for (int i = 0; i < kViewers; ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i) + (i < kSlow ? " (slow)" : ""));
        auto parts = frames_of(i);
        ASSERT_GE(parts.size(), 2u);
        size_t gaps = 0;
        for (size_t k = 1; k < parts.size(); ++k) {
            ASSERT_GT(parts[k].number, parts[k - 1].number);
            gaps += parts[k].number != parts[k - 1].number + 1;
        }
        if (i < kSlow) {
            EXPECT_GT(gaps, 0u) << parts.size() << " frames, " << parts.front().number << " to " << parts.back().number;
        } else {
            EXPECT_EQ(gaps, 0u);
            // Every frame of the time it watched, up to the newest.
            EXPECT_GT(parts.size(), alone * (watched - 1) * 0.6);
            EXPECT_GE(parts.back().number + alone * 2, last);
        }
    }
}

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
    ASSERT_TRUE(s.start({"-t", c.type, "--quality", "90", "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();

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

TEST(Chromium, PageShowsTheLiveFiguresAndTheScaledPicture)
{
    TempDir dir;
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"-t", "rgb16", "--quality", "95", "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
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
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", "-t", GetParam().type, "--timeout", "200", sim.dev()}))
        << s.child.err();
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

// --- The board going away, and the end ----------------------------------------

TEST(Serve, WithoutReconnectAHangUpEndsTheServerAsGrabWould)
{
    SimOptions o = paced(460800);
    o.hangup_after = 3;
    Sim sim(o);
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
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
    ASSERT_TRUE(s.start({"--reconnect", "--listen", "127.0.0.1:0", link})) << s.child.err();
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
    ASSERT_TRUE(s.start({"--reconnect", "--listen", "127.0.0.1:0", link})) << s.child.err();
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
        ASSERT_TRUE(s.start({"--reconnect", "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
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
        ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", "--baud", "460800", sim.dev()})) << s.child.err();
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
    ASSERT_TRUE(s.start({"--reconnect", "--listen", "127.0.0.1:0", "--baud", "460800", link})) << s.child.err();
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
    ASSERT_TRUE(s.start({"-v", "--listen", "127.0.0.1:0", "--baud", "460800", sim.dev()})) << s.child.err();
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
    ASSERT_TRUE(s.start({"-r", "medium", "--listen", "127.0.0.1:0", "--baud", "460800", "--rotate", "90", sim.dev()}))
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
    ASSERT_TRUE(s.start({"-t", "rgb16", "-r", "large", "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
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
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    if (c.named)
        args.push_back(named.dev());
    if (!s.start(args)) {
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

// --- What the board's faults do to the figures ---------------------------------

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
        ASSERT_TRUE(s.start({"--keep-warned", "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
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
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--baud", "460800", sim.dev()};
        if (c.keep)
            args.insert(args.begin(), "--keep-warned");
        ASSERT_TRUE(s.start(args)) << s.child.err();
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
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", "--timeout", "100", sim.dev()})) << s.child.err();
    ASSERT_TRUE(s.child.wait_exit(30));
    EXPECT_EQ(s.child.status(), 8);
    EXPECT_EQ(s.child.err(), "vorn_cam_serve: time-out while receiving frame 1 on " + sim.dev() +
                                 ": the board stopped sending\n");
}

// The board stops in the middle of sending (its process frozen) while the
// line's time-out is long: the rates in /status.json fall while the board
// is silent, though the board still counts as up.
// A viewer of /stream from its own address, asking at once or when ask()
// is called.
std::unique_ptr<vorntest::StreamViewer> watcher(const std::string& from, unsigned port, bool ask_now = true)
{
    vorntest::ViewerOptions o;
    o.from = from;
    o.ask_now = ask_now;
    return std::unique_ptr<vorntest::StreamViewer>(new vorntest::StreamViewer(port, vorntest::now_s, o));
}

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
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", "--timeout", "60000", link})) << s.child.err();
    const std::string before = wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 5; });
    const double fps = json_number(before, "fps"), share = json_number(before, "line_share");
    ASSERT_GT(fps, 0.5) << before;
    ASSERT_GT(share, 0.5) << before;

    auto viewer = watcher("127.0.0.1", port_of(s.url));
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

// --- Hostile clients ------------------------------------------------------------

// Lets this test program hold thousands of sockets.
void raise_descriptor_limit()
{
    rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// True while the server has neither closed nor reset the connection.
bool still_open(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0)
        return true;
    char c;
    return (p.revents & POLLIN) && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}


// The viewer's parts between t0 and t1 rise, and none comes more than 3 s
// after the one before (or after t0).
void expect_frames_flowed(const std::vector<vorntest::StreamPart>& parts, double t0, double t1)
{
    double last_t = t0;
    unsigned long last_n = 0;
    unsigned seen = 0;
    for (const auto& p : parts) {
        if (p.head_s < t0)
            continue;
        if (p.head_s > t1)
            break;
        EXPECT_LE(p.head_s - last_t, 3.0) << "a gap before frame " << p.number;
        if (last_n) {
            EXPECT_GT(p.number, last_n);
        }
        last_t = p.head_s;
        last_n = p.number;
        ++seen;
    }
    EXPECT_LE(t1 - last_t, 3.0) << "no frame for the last " << t1 - last_t << " s";
    EXPECT_GE(seen, 2u);
}

// Connections that send the first byte of a request and then nothing more
// (or a byte every few seconds, which restarts an idle timer): they must
// not keep out a new client, nor stop a viewer that is watching.
struct SlowLoad {
    const char* name;
    unsigned first, last;  // the last byte of their source addresses, 127.0.0.first to 127.0.0.last
    unsigned each;         // connections from each; more than one address may hold
    const char* newcomer;  // the new client's address
    unsigned held;         // connections still open at the server when the newcomer asks, at least
};

// Connections from one address that may go on sending their request.
const unsigned kShare = 8;

void PrintTo(const SlowLoad& c, std::ostream* os)
{
    *os << c.name;
}

class SlowClients : public ::testing::TestWithParam<SlowLoad> {};

TEST_P(SlowClients, DoNotKeepOutANewClientNorStopAViewer)
{
    const SlowLoad& c = GetParam();
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    unsigned port = port_of(s.url);
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });
    auto viewer = watcher("127.0.0.252", port);
    ASSERT_TRUE(viewer->ok());
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 1; });

    double t0 = vorntest::now_s();
    std::vector<int> slow;
    for (unsigned a = c.first; a <= c.last; ++a)
        for (unsigned k = 0; k < c.each; ++k) {
            int fd = connect_from("127.0.0." + std::to_string(a), port);
            ASSERT_GE(fd, 0) << strerror(errno);
            slow.push_back(fd);
        }
    for (int fd : slow)
        send_when_connected(fd, "G", 0.01);
    unsigned open = 0;
    for (int fd : slow)
        open += still_open(fd);

    Reply r = curl({"--interface", c.newcomer, "--max-time", "1"}, s("/status.json"));
    double t1 = vorntest::now_s();
    EXPECT_EQ(r.status, 200) << r.err << " with " << open << " slow connections open";
    EXPECT_GE(open, c.held) << "the load was lighter than meant";
    // Soon no address holds more than its share, well before the deadline
    // would close them all.
    std::map<std::string, unsigned> open_from;
    for (double end = t0 + 6; vorntest::now_s() < end;) {
        open_from.clear();
        unsigned most = 0;
        for (size_t i = 0; i < slow.size(); ++i)
            if (still_open(slow[i]))
                most = std::max(most, ++open_from[std::to_string(c.first + i / c.each)]);
        if (most <= kShare)
            break;
        usleep(100000);
    }
    for (auto& o : open_from)
        EXPECT_LE(o.second, kShare) << "from 127.0.0." << o.first;
    // The viewer over the time of the load and a little after.
    expect_frames_flowed(viewer->parts(), t0, std::max(t1, vorntest::now_s()));
    for (int fd : slow)
        close(fd);
    EXPECT_FALSE(s.child.exited()) << s.child.err();
}

INSTANTIATE_TEST_SUITE_P(Serve, SlowClients,
                         ::testing::Values(SlowLoad{"FiveHundredFromOneAddress", 1, 1, 500, "127.0.0.2", 1},
                                           SlowLoad{"SpreadOverMany", 2, 250, 12, "127.0.0.1", 2 * 249}),
                         [](const auto& info) { return std::string(info.param.name); });

// Viewers that are watching do not count against their address's share:
// many viewers behind one proxy or NAT are all served, and so is the page.
// Sockets a process holds open (its descriptors that name one).
// Threads of the process (/proc/PID/status), 0 when it cannot be read.
unsigned threads_of(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nThreads:");
    return at == std::string::npos ? 0 : (unsigned)strtoul(status.c_str() + at + 9, nullptr, 10);
}

size_t sockets_of(pid_t pid)
{
    size_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64];
            ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (len > 0 && std::string(target, (size_t)len).rfind("socket:", 0) == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

TEST(Serve, ManyViewersFromOneAddressAreServed)
{
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    unsigned port = port_of(s.url);
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 1; });
    const unsigned threads = threads_of(s.child.pid());
    ASSERT_GT(threads, 0u);
    // All at once, as when the viewers behind a NAT come back after a
    // restart: every connection is made before any request is sent.
    const size_t before = sockets_of(s.child.pid());
    std::vector<std::unique_ptr<vorntest::StreamViewer>> viewers;
    for (int i = 0; i < 16; ++i)
        viewers.push_back(watcher("127.0.0.7", port, false));
    // Until the server has taken them all, while none has asked yet.
    for (double end = vorntest::now_s() + 10; sockets_of(s.child.pid()) < before + 16 && vorntest::now_s() < end;)
        usleep(10000);
    for (auto& v : viewers) {
        v->ask();
        ASSERT_TRUE(v->ok());
    }
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 16; });
    for (int i = 0; i < 4; ++i) {
        Reply r = curl({"--interface", "127.0.0.7", "--max-time", "5"}, s("/status.json"));
        EXPECT_EQ(r.status, 200) << r.err;
    }
    double t = vorntest::now_s();
    for (double end = t + 10; vorntest::now_s() < end;) {
        bool all = true;
        for (auto& v : viewers)
            all = all && v->parts().size() >= 2;
        if (all)
            break;
        usleep(100000);
    }
    for (size_t i = 0; i < viewers.size(); ++i)
        EXPECT_GE(viewers[i]->parts().size(), 2u) << "viewer " << i;
    // Viewers are served by events: none costs a thread.
    EXPECT_EQ(threads_of(s.child.pid()), threads);
}

// A request not in within a deadline is dropped, however its bytes come:
// the library's time-out restarts with each byte.
TEST(Serve, RequestsNotInWithinTheDeadlineAreDropped)
{
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    unsigned port = port_of(s.url);

    struct Case {
        const char* name;
        double byte_every_s;  // 0: nothing after the first bytes
        const char* first;
    } cases[] = {
        {"connects and says nothing", 0, ""},
        {"a byte a second", 1, "G"},
        {"a kept connection idle after its answer", 0, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    int fds[n];
    double closed_at[n];
    double t0 = vorntest::now_s();
    for (size_t i = 0; i < n; ++i) {
        fds[i] = connect_from("127.0.0.1", port);
        ASSERT_GE(fds[i], 0);
        ASSERT_TRUE(send_when_connected(fds[i], cases[i].first));
        closed_at[i] = 0;
    }
    const char more[] = "ET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    size_t sent = 0;
    double next_byte = t0 + 1;
    std::string answers[n];
    while (vorntest::now_s() < t0 + 40) {
        bool all = true;
        for (size_t i = 0; i < n; ++i) {
            if (closed_at[i])
                continue;
            all = false;
            char buf[4096];
            ssize_t got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0)
                answers[i].append(buf, (size_t)got);
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                closed_at[i] = vorntest::now_s();
        }
        if (all)
            break;
        if (vorntest::now_s() >= next_byte) {
            char b = sent < sizeof more - 1 ? more[sent] : 'x';
            ++sent;
            for (size_t i = 0; i < n; ++i)
                if (cases[i].byte_every_s > 0 && !closed_at[i])
                    send(fds[i], &b, 1, MSG_NOSIGNAL);
            next_byte += 1;
        }
        usleep(20000);
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_NE(closed_at[i], 0) << "still open after 40 s";
        EXPECT_LT(closed_at[i] - t0, 15);
        EXPECT_GT(closed_at[i] - t0, 5) << "dropped before a slow client could send its request";
        close(fds[i]);
    }
    EXPECT_EQ(answers[2].compare(0, 15, "HTTP/1.1 200 OK"), 0) << answers[2];
    EXPECT_EQ(get(s("/status.json")).status, 200);
}

// A descriptor limit below what --max-clients needs, and a flood of
// requests whose answers are never read: the server refuses to start with
// a reason, or it serves on without spinning or filling its log.
TEST(Serve, ALowDescriptorLimitIsMetAtStartAndAFloodDoesNotSpin)
{
    struct Case {
        const char* name;
        const char* max_clients;
    } cases[] = {
        {"--max-clients above the limit", "1000"},
        {"--max-clients within the limit", "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(paced(460800));
        ASSERT_TRUE(sim.up());
        Server s;
        s.launcher = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"};
        bool listening = s.start({"-v", "--listen", "127.0.0.1:0", "--max-clients", c.max_clients, sim.dev()}, 15);
        if (!listening) {
            ASSERT_TRUE(s.child.wait_exit(10)) << s.child.err();
            EXPECT_EQ(s.child.status(), 18);
            EXPECT_NE(s.child.err().find("--max-clients " + std::string(c.max_clients) + " needs "), std::string::npos)
                << s.child.err();
            EXPECT_NE(s.child.err().find("(ulimit -n)"), std::string::npos) << s.child.err();
            continue;
        }
        unsigned port = port_of(s.url);
        wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 1; });

        // 183 GETs, the stream and the snapshot in turn, that never read.
        std::vector<int> flood;
        for (int i = 0; i < 183; ++i) {
            int fd = connect_from("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            int small = 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            send_when_connected(fd,
                                std::string("GET ") + (i % 2 ? "/stream" : "/snapshot.jpg") +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                0.01);
            flood.push_back(fd);
        }
        auto cpu_s = [&] {
            std::ifstream f("/proc/" + std::to_string(s.child.pid()) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string skip;
            for (int k = 0; k < 11; ++k)
                fields >> skip;
            unsigned long utime = 0, stime = 0;
            fields >> utime >> stime;
            return (utime + stime) / (double)sysconf(_SC_CLK_TCK);
        };
        double c0 = cpu_s(), t0 = vorntest::now_s();
        while (vorntest::now_s() < t0 + 5)
            s.child.wait_exit(0.2);  // reads its standard error as it comes
        double share = (cpu_s() - c0) / (vorntest::now_s() - t0);
        Reply r = curl({"--interface", "127.0.0.2", "--max-time", "1"}, s("/status.json"));
        EXPECT_EQ(r.status, 200) << r.err;
        EXPECT_LT(share, 0.3) << "of one core during the flood";
        EXPECT_LT(s.child.err().size(), 16000u) << s.child.err().substr(0, 2000);
        for (int fd : flood)
            close(fd);
    }
}

// --- Crowding -------------------------------------------------------------------

// An IPv6 client is counted by its /64, the block a site is given, so that
// it cannot take more places by changing its address within it; an IPv4
// client by its address. Loopback has only ::1 here, and adding addresses
// needs privileges the tests lack, so the grouping is tested through its
// function: a stand-in for clients from many addresses of one /64.
TEST(ServeShare, AnIPv6ClientCountsByItsSlash64)
{
    using vornserve::client_group;
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"2001:db8:1:2::5", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
        {"fd00::1", "fd00:0:0:0:1234::1", true},
        {"2001:db8::1", "2001:db9::1", false},
        {"127.0.0.1", "127.0.0.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // not one ::/64
    };
    for (const Case& c : cases)
        EXPECT_EQ(client_group(c.a) == client_group(c.b), c.same)
            << c.a << " counts as " << client_group(c.a) << ", " << c.b << " as " << client_group(c.b);
    // What the log names.
    EXPECT_EQ(client_group("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(client_group("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(client_group("camera.example"), "");
}

// Connections that a thread keeps open from the given source addresses,
// opening again each one the server closes: a slow one sends its request a
// byte every 2 s, so that it never ends; else the request goes at once and
// the connection stays, idle, once its answer is read.
struct Holders {
    std::vector<std::string> from;  // one source address per connection
    std::string request;
    bool slow = false;
    std::atomic<unsigned> opened{0};

    void start(unsigned port)
    {
        thread_ = std::thread([this, port] { run(port); });
    }
    ~Holders()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run(unsigned port)
    {
        struct Slot {
            int fd = -1;
            size_t sent = 0;
            double next = 0;
        };
        std::vector<Slot> slots(from.size());
        while (!stop_) {
            const double now = vorntest::now_s();
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot& s = slots[i];
                if (s.fd >= 0) {
                    char buf[4096];
                    ssize_t n;
                    while ((n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                        close(s.fd);
                        s.fd = -1;
                    }
                }
                if (s.fd < 0) {
                    s.fd = connect_from(from[i], port);
                    s.sent = 0;
                    s.next = now;
                    opened += s.fd >= 0;
                }
                if (s.fd >= 0 && s.sent < request.size() && now >= s.next) {
                    ssize_t w = send(s.fd, request.data() + s.sent, slow ? 1 : request.size() - s.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) {
                        s.sent += (size_t)w;
                        s.next = now + 2;
                    }
                }
            }
            usleep(20000);
        }
        for (Slot& s : slots)
            if (s.fd >= 0)
                close(s.fd);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct CrowdLoad {
    const char* name;
    const char* request;
    bool slow;  // a byte every 2 s; else whole, then idle
};

void PrintTo(const CrowdLoad& c, std::ostream* os)
{
    *os << c.name;
}

class Crowding : public ::testing::TestWithParam<CrowdLoad> {};

// Slow clients from many addresses, each within its address's share, more
// than the server has places, and each connection the server closes
// opened again: those pending the longest make room, so that a new client
// is served, and the viewer that is watching is never closed for it.
TEST_P(Crowding, TheLongestPendingMakeRoomForANewClient)
{
    const CrowdLoad& c = GetParam();
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    // 268 connections at most.
    s.launcher = {"/bin/sh", "-c", "ulimit -n 300 && exec \"$@\"", "sh"};
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    unsigned port = port_of(s.url);
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });
    auto viewer = watcher("127.0.0.252", port);
    ASSERT_TRUE(viewer->ok());
    wait_status(s, [](const std::string& j) { return json_number(j, "clients") == 1; });

    double t0 = vorntest::now_s();
    Holders load;
    for (unsigned a = 10; a < 70; ++a)
        for (unsigned k = 0; k + 1 < kShare; ++k)
            load.from.push_back("127.0.0." + std::to_string(a));
    load.request = c.request;
    load.slow = c.slow;
    load.start(port);
    size_t held = 0;
    for (double end = t0 + 15; vorntest::now_s() < end && held < 220; usleep(100000))
        held = std::max(held, sockets_of(s.child.pid()));
    EXPECT_GE(held, 220u) << "the load was lighter than meant";

    unsigned asked = 0, served = 0;
    std::string errors;
    for (; asked < 8; ++asked) {
        Reply r = curl({"--interface", "127.0.0.253", "--max-time", "1"}, s("/status.json"));
        served += r.status == 200;
        if (r.status != 200)
            errors += r.err;
        usleep(250000);
    }
    EXPECT_EQ(served, asked) << errors;
    expect_frames_flowed(viewer->parts(), t0, vorntest::now_s());
    EXPECT_FALSE(s.child.exited()) << s.child.err();
}

INSTANTIATE_TEST_SUITE_P(Serve, Crowding,
                         ::testing::Values(CrowdLoad{"SlowRequestsFromSixtyAddresses",
                                                     "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", true},
                                           CrowdLoad{"IdleKeptConnectionsFromSixtyAddresses",
                                                     "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One answer on a kept connection: its head and body (by Content-Length),
// or what came before the server closed or timeout_s passed.
std::string read_kept_answer(int fd, double timeout_s)
{
    std::string got;
    for (double end = vorntest::now_s() + timeout_s; vorntest::now_s() < end;) {
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t at = got.find("Content-Length: ");
            if (at != std::string::npos && got.size() >= head + 4 + strtoul(got.c_str() + at + 16, nullptr, 10))
                return got;
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// A reverse proxy or a load tester keeps many connections from one
// address, each idle for a moment, or longer, between two requests: none is
// closed for its address's share, only when the places run short.
TEST(Serve, KeptConnectionsFromOneAddressAreNotCutByItsShare)
{
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    unsigned port = port_of(s.url);
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 1; });

    // wrk tells of every connection that ended under it ("Socket errors")
    // and of every answer but 2xx and 3xx.
    struct Case {
        const char* path;
        const char* connections;
    } cases[] = {{"/status.json", "100"}, {"/snapshot.jpg", "200"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result r = vorntest::run({kWrk, "-t", "2", "-c", c.connections, "-d", "2s", s(c.path)}, 30);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(" requests in "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Socket errors"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Non-2xx"), std::string::npos) << r.out;
    }

    // Idle past the grace time, well within the deadline: all stay, and
    // each takes its next request. Opened twenty at a time, each answered
    // before the next twenty, as a proxy opens them when it gets busy.
    const std::string ask = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> kept;
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 20; ++i) {
            int fd = connect_from("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_when_connected(fd, ask));
            kept.push_back(fd);
        }
        for (size_t i = kept.size() - 20; i < kept.size(); ++i)
            ASSERT_EQ(read_kept_answer(kept[i], 5).compare(0, 15, "HTTP/1.1 200 OK"), 0);
    }
    unsigned open = (unsigned)kept.size();
    for (double end = vorntest::now_s() + 3; vorntest::now_s() < end && open == kept.size(); usleep(100000)) {
        open = 0;
        for (int fd : kept)
            open += still_open(fd);
    }
    EXPECT_EQ(open, kept.size()) << "closed while idle";
    unsigned answered = 0;
    for (int fd : kept)
        answered += send_when_connected(fd, ask) && read_kept_answer(fd, 5).compare(0, 15, "HTTP/1.1 200 OK") == 0;
    EXPECT_EQ(answered, kept.size());
    for (int fd : kept)
        close(fd);
}

// The Host a request names must reach this server: the listen address,
// this machine's names and addresses, loopback names where loopback reaches
// it, or a name given with --allow-host; anything else is a page elsewhere
// reading the camera through a browser (DNS rebinding).
TEST(Serve, HostMustNameThisServer)
{
    char name[256] = "";
    gethostname(name, sizeof name);
    std::string lan;  // a non-loopback address of this machine, named in Host only
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i && lan.empty(); i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof text);
                if (strncmp(text, "127.", 4) != 0)
                    lan = text;
            }
        freeifaddrs(list);
    }

    // A machine of its own name (a UTS namespace) whose hosts file gives it
    // a domain, so that its fully qualified name is not its host name.
    TempDir dir;
    std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n127.0.1.1 cam1.example.lan cam1\n";
    const std::vector<std::string> cam1 = {
        "/usr/bin/unshare",
        "--uts",
        "--mount",
        "/bin/sh",
        "-c",
        "hostname cam1 && mount --bind \"$0\" /etc/hosts 2>/dev/null || exit 77; exec \"$@\"",
        dir.path() + "/hosts"};

    struct Case {
        std::string host;  // "-" for none, "A|B" for two Host headers; PORT for the bound port
        int status;
        bool http10 = false;
    };
    struct Listener {
        const char* listen;
        std::vector<Case> cases;
        std::vector<std::string> launcher = {};  // the server's own namespace
    };
    std::vector<Listener> listeners = {
        {"0.0.0.0:0",
         {{"rebind.evil.example", 403},
          {"127.0.0.1:PORT", 200},
          {"localhost.:PORT", 200},
          {"LOCALHOST", 200},
          {name, 200},
          {std::string(name) + ".local", 200},
          {std::string(name) + ".local.:PORT", 200},
          {lan.empty() ? std::string("127.0.0.1") : lan + ":PORT", 200},
          {"camera.example", 200},
          {"camera.example.:PORT", 200},
          {"-", 400},
          {"-", 200, true},
          {"127.0.0.1|rebind.evil.example", 400},
          {"127.0.0.1|127.0.0.1", 400}}},
        {"[::]:0",
         {{"rebind.evil.example", 403}, {"[0:0:0:0:0:0:0:1]:PORT", 200}, {"[::1]", 200}, {"127.0.0.1:PORT", 200}}},
        {"127.0.0.1:0",
         {{"rebind.evil.example", 403},
          {"localhost.:PORT", 200},
          {"[0:0:0:0:0:0:0:1]:PORT", 200},
          {"camera.example", 200},
          {"-", 400}}},
        {"0.0.0.0:0",
         {{"cam1", 200},
          {"cam1.local", 200},
          {"CAM1.Local.:PORT", 200},
          {"cam1.example.lan:PORT", 200},
          {"Cam1.Example.Lan.", 200},
          {"cam1.example.lan.local", 403},
          {"cam2.local", 403},
          {"example.lan", 403},
          {"local", 403},
          {"cam1.example", 403}},
         cam1},
    };
    for (auto& l : listeners) {
        SCOPED_TRACE(std::string(l.listen) + (l.launcher.empty() ? "" : " as cam1"));
        Sim sim(paced());
        ASSERT_TRUE(sim.up());
        Server s;
        s.launcher = l.launcher;
        if (!s.start({"--listen", l.listen, "--allow-host", "Camera.Example", sim.dev()})) {
            ASSERT_TRUE(s.child.wait_exit(10));
            if (s.child.status() == 77) {
                GTEST_SKIP() << "no UTS and mount namespace of our own here (needs root)";
            }
            FAIL() << s.child.err();
        }
        // Whatever the listener, the request goes to loopback.
        unsigned port = port_of(s.url);
        for (Case& c : l.cases) {
            SCOPED_TRACE(c.host);
            std::string host = c.host;
            size_t at = host.find("PORT");
            if (at != std::string::npos)
                host.replace(at, 4, std::to_string(port));
            std::string head = "GET /status.json HTTP/1." + std::string(c.http10 ? "0" : "1") + "\r\n";
            if (host != "-") {
                size_t bar = host.find('|');
                if (bar == std::string::npos)
                    head += "Host: " + host + "\r\n";
                else
                    head += "Host: " + host.substr(0, bar) + "\r\nHost: " + host.substr(bar + 1) + "\r\n";
            }
            head += "Connection: close\r\n\r\n";
            int fd = connect_from("127.0.0.1", port);
            ASSERT_TRUE(send_when_connected(fd, head));
            std::string answer;
            char buf[4096];
            for (double end = vorntest::now_s() + 10; vorntest::now_s() < end;) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 200) != 1)
                    continue;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                answer.append(buf, (size_t)n);
            }
            close(fd);
            int status = 0;
            sscanf(answer.c_str(), "HTTP/1.%*d %d", &status);
            EXPECT_EQ(status, c.status) << answer.substr(0, 300);
            if (c.status == 403) {
                EXPECT_NE(answer.find("--allow-host NAME"), std::string::npos) << answer;
            }
        }
    }
}

// [::] takes IPv4 too; an IPv4-mapped address is served as the IPv4 one.
TEST(Serve, DualStackListeners)
{
    struct Case {
        const char* listen;
        const char* via;  // where the client connects, with the bound port
    } cases[] = {
        {"[::]:0", "127.0.0.1"},
        {"[::]:0", "[::1]"},
        {"[::ffff:127.0.0.1]:0", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " via " + c.via);
        Sim sim(paced());
        ASSERT_TRUE(sim.up());
        Server s;
        ASSERT_TRUE(s.start({"--listen", c.listen, sim.dev()})) << s.child.err();
        std::string url = std::string("http://") + c.via + ":" + std::to_string(port_of(s.url)) + "/status.json";
        Reply r = get(url);
        EXPECT_EQ(r.status, 200) << r.err;
    }
}

// --- The URLs dashboards ask for, passwords, what the network is told -----------

// The classic streamer URLs, by which camera dashboards and recorders are
// set up, serve the stream and the snapshot; / without them stays the page.
TEST(Serve, DashboardUrlsServeTheStreamAndTheSnapshot)
{
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    wait_status(s, [](const std::string& j) { return json_number(j, "frames") >= 2; });

    const std::string jpeg = "image/jpeg", html = "text/html; charset=utf-8",
                      mjpeg = "multipart/x-mixed-replace; boundary=vornframe", text = "text/plain; charset=utf-8";
    struct Case {
        std::string path;
        int status;
        std::string type;
    } cases[] = {
        {"/?action=snapshot", 200, jpeg}, {"/?action=snapshot&t=1712", 200, jpeg},  // a dashboard's cache buster
        {"/snapshot", 200, jpeg},         {"/?action=stream", 200, mjpeg},
        {"/?t=1712", 200, html},          {"/", 200, html},
        {"/?action=video", 404, text},    {"/stream?action=snapshot", 200, mjpeg},  // only / takes the query
        {"/snapshot/", 404, text},
    };
    std::vector<std::pair<std::string, Reply>> replies;
    for (const Case& c : cases)
        replies.push_back({c.path, curl({"--max-time", "1.5"}, s(c.path))});
    sim.sim.stop();
    auto streams = jpeg_streams(sim.sim);

    for (size_t k = 0; k < replies.size(); ++k) {
        const Case& c = cases[k];
        const Reply& r = replies[k].second;
        SCOPED_TRACE(c.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.headers.at("content-type"), c.type);
        if (c.type == jpeg) {
            unsigned long n = strtoul(r.headers.at("x-frame").c_str(), nullptr, 10);
            ASSERT_GE(n, 1u);
            ASSERT_LE(n, streams.size());
            EXPECT_EQ(r.body, std::string(streams[n - 1].begin(), streams[n - 1].end())) << "not the board's frame";
        } else if (c.type == mjpeg) {
            auto parts = parse_parts(r.body, "vornframe");
            ASSERT_GE(parts.size(), 2u);
            for (const Part& part : parts) {
                ASSERT_GE(part.number, 1u);
                ASSERT_LE(part.number, streams.size());
                EXPECT_EQ(part.body, std::string(streams[part.number - 1].begin(), streams[part.number - 1].end()));
            }
        } else if (c.type == html) {
            EXPECT_NE(r.body.find("src=\"/stream\""), std::string::npos);
        } else {
            EXPECT_NE(r.body.find("/?action=stream and /?action=snapshot"), std::string::npos) << r.body;
        }
    }
}

// A password file made with htpasswd itself, the client apache2-utils ships.
std::string htpasswd_file(const TempDir& dir, const std::string& name, const std::vector<std::string>& options,
                          const std::string& user, const std::string& password)
{
    std::string path = dir.path() + "/" + name;
    std::vector<std::string> argv = {"/usr/bin/htpasswd", "-b"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (access(path.c_str(), F_OK) != 0)
        argv.push_back("-c");
    argv.insert(argv.end(), {path, user, password});
    Result r = vorntest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

// The server's own CPU time so far, in seconds (/proc/PID/stat).
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = strtoul(f.c_str(), nullptr, 10);
        if (i == 15)
            stime = strtoul(f.c_str(), nullptr, 10);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Every endpoint, the unknown ones too, answers 401 with a Basic challenge
// until the request carries a user's password; bcrypt and SHA-512 crypt.
TEST(ServeAuth, EveryEndpointAsksForThePassword)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B"}, "alice", "apple pie");
    htpasswd_file(dir, "users", {"-5"}, "carol", "c0rn:flakes");  // SHA-512 crypt; a colon in the password
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"-v", "--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();

    struct Endpoint {
        std::string path;
        int status;  // with a password
    } endpoints[] = {
        {"/", 200},         {"/stream", 200},      {"/snapshot.jpg", 200},   {"/snapshot.png", 200},
        {"/snapshot", 200}, {"/status.json", 200}, {"/?action=stream", 200}, {"/?action=snapshot", 200},
        {"/nothing", 404},
    };
    struct Who {
        std::vector<std::string> args;
        bool in;
    } whos[] = {
        {{}, false},
        {{"--user", "alice:apple pie"}, true},
        {{"--user", "carol:c0rn:flakes"}, true},
        {{"--user", "alice:apple"}, false},
        {{"--user", "alice:apple pie "}, false},
        {{"--user", "Alice:apple pie"}, false},
        {{"--user", "mallory:apple pie"}, false},
        {{"--user", "carol:apple pie"}, false},  // another user's password
        {{"-H", "Authorization: Basic !!!"}, false},
        {{"-H", "Authorization: Bearer YWxpY2U6YXBwbGUgcGll"}, false},
        // The scheme's name is not case-sensitive, and blanks may follow it.
        {{"-H", "Authorization: basic YWxpY2U6YXBwbGUgcGll"}, true},
        {{"-H", "Authorization: BASIC   YWxpY2U6YXBwbGUgcGll"}, true},
        {{"-H", "Authorization: Basically YWxpY2U6YXBwbGUgcGll"}, false},
        {{"-H", "Authorization: basic YWxpY2U6YXBwbGU="}, false},  // alice:apple
    };
    for (double end = vorntest::now_s() + 30; vorntest::now_s() < end;) {
        if (json_number(curl({"--user", "alice:apple pie"}, s("/status.json")).body, "frames") >= 2)
            break;
        usleep(100000);
    }
    for (const Who& w : whos) {
        for (const Endpoint& e : endpoints) {
            SCOPED_TRACE(e.path + " " + (w.args.empty() ? "(no credentials)" : w.args[1]));
            std::vector<std::string> args = {"--max-time", "1"};
            args.insert(args.end(), w.args.begin(), w.args.end());
            Reply r = curl(args, s(e.path));
            if (w.in) {
                EXPECT_EQ(r.status, e.status) << r.err;
                EXPECT_EQ(r.headers.count("www-authenticate"), 0u);
                continue;
            }
            EXPECT_EQ(r.status, 401) << r.err;
            EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"vorn_cam_serve\"");
            EXPECT_EQ(r.headers["cache-control"], "no-store");
            EXPECT_EQ(r.body, "this camera needs a user name and password\n");
        }
    }
    Reply head = curl({"-I"}, s("/status.json"));
    EXPECT_EQ(head.status, 401);

    // Polling with a password verified once costs no crypt_r each time. The
    // bound is a fifth of what the polls would cost unremembered (checked by
    // planting: the table never filled, every poll verified again).
    std::string slow = htpasswd_file(dir, "slow", {"-B", "-C", "11"}, "alice", "apple pie");
    Sim sim2(paced());
    ASSERT_TRUE(sim2.up());
    Server u;
    ASSERT_TRUE(u.start({"--auth-file", slow, "--listen", "127.0.0.1:0", sim2.dev()})) << u.child.err();
    double before = cpu_seconds(u.child.pid());
    ASSERT_EQ(curl({"--user", "alice:apple pie"}, u("/status.json")).status, 200);
    double one = cpu_seconds(u.child.pid()) - before;
    const int polls = 20;
    before = cpu_seconds(u.child.pid());
    for (int i = 0; i < polls; ++i)
        ASSERT_EQ(curl({"--user", "alice:apple pie"}, u("/status.json")).status, 200);
    double all = cpu_seconds(u.child.pid()) - before;
    EXPECT_LT(all, polls * one / 5) << "one verification " << one << " s, " << polls << " polls " << all << " s";
    EXPECT_EQ(curl({"--user", "alice:apple"}, u("/status.json")).status, 401) << "a wrong password after a right one";

    // No password, not even a wrong one, reaches the log.
    s.child.signal(SIGTERM);
    ASSERT_TRUE(s.child.wait_exit(20));
    for (const char* secret : {"apple", "c0rn", "YWxpY2"})
        EXPECT_EQ(s.child.err().find(secret), std::string::npos) << s.child.err();
    EXPECT_NE(s.child.err().find("wrong user name or password"), std::string::npos) << s.child.err();
}

// Checking a password costs a slow hash; wrong ones, however many, are
// checked beside the stream, never in its way: a viewer's frames go on
// coming while they are checked, and a right password is still let in.
TEST(ServeAuth, SlowHashesHoldUpNoViewer)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "13"}, "alice", "apple pie");
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    double t = vorntest::now_s();
    ASSERT_EQ(curl({"--user", "mallory:guess"}, s("/status.json")).status, 401);
    const double one_check = vorntest::now_s() - t;

    vorntest::ViewerOptions o;
    o.headers = "Authorization: Basic YWxpY2U6YXBwbGUgcGll\r\n";  // alice:apple pie
    vorntest::StreamViewer viewer(port_of(s.url), vorntest::now_s, o);
    ASSERT_TRUE(viewer.ok());
    for (double end = vorntest::now_s() + 30; viewer.parts().size() < 3 && vorntest::now_s() < end;)
        usleep(20000);
    ASSERT_GE(viewer.parts().size(), 3u);

    const int wrong = 6;
    std::vector<std::unique_ptr<Child>> guesses;
    const double t0 = vorntest::now_s();
    for (int i = 0; i < wrong; ++i) {
        guesses.emplace_back(new Child());
        ASSERT_TRUE(guesses.back()->start({kCurl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--user",
                                           "alice:guess" + std::to_string(i), s("/status.json")},
                                          Child::STDIN_NULL));
    }
    Reply right = curl({"--user", "alice:apple pie", "--max-time", "60"}, s("/snapshot.jpg"));
    for (auto& g : guesses) {
        ASSERT_TRUE(g->wait_exit(60));
        EXPECT_EQ(g->out(), "401");
    }
    const double t1 = vorntest::now_s();
    EXPECT_EQ(right.status, 200) << right.err;
    ASSERT_GT(t1 - t0, 2 * one_check) << "the checks were not slow enough to show anything";

    // While they were checked, one after the other, no gap in the stream
    // came near the time of one check.
    double longest = 0, last = t0;
    for (const auto& p : viewer.parts()) {
        if (p.end_s < t0 || p.end_s > t1)
            continue;
        longest = std::max(longest, p.end_s - last);
        last = p.end_s;
    }
    longest = std::max(longest, t1 - last);
    EXPECT_LT(longest, one_check / 2) << "one check takes " << one_check << " s; " << wrong << " took " << t1 - t0
                                      << " s";
}

// A whole answer on a raw connection: what came, and whether the server
// closed the connection after it (within timeout_s of the request).
struct RawAnswer {
    std::string text;
    int status = 0;
    bool closed = false;
    double answered_s = -1;  // when the status line was in, on vorntest::now_s
};

// The answers on many connections at once, each read as it comes.
std::vector<RawAnswer> read_answers(const std::vector<int>& fds, double timeout_s)
{
    std::vector<RawAnswer> answers(fds.size());
    std::vector<pollfd> open;
    for (int fd : fds)
        open.push_back(pollfd{fd, POLLIN, 0});
    char buf[4096];
    size_t left = fds.size();
    for (double end = vorntest::now_s() + timeout_s; left > 0 && vorntest::now_s() < end;) {
        if (poll(open.data(), open.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || !open[i].revents)
                continue;
            RawAnswer& a = answers[i];
            ssize_t n = recv(open[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                a.closed = true;
                open[i].fd = -1;
                --left;
                continue;
            }
            a.text.append(buf, (size_t)n);
            if (a.answered_s < 0 && a.text.find("\r\n") != std::string::npos)
                a.answered_s = vorntest::now_s();
        }
    }
    for (RawAnswer& a : answers)
        sscanf(a.text.c_str(), "HTTP/1.%*d %d", &a.status);
    return answers;
}

RawAnswer read_answer(int fd, double timeout_s)
{
    return read_answers({fd}, timeout_s)[0];
}

std::string basic(const std::string& user_password)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < user_password.size(); i += 3) {
        unsigned v = (unsigned char)user_password[i] << 16;
        if (i + 1 < user_password.size())
            v |= (unsigned char)user_password[i + 1] << 8;
        if (i + 2 < user_password.size())
            v |= (unsigned char)user_password[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < user_password.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < user_password.size() ? digits[v & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}

std::string status_request(const std::string& headers)
{
    return "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// A wrong password ends its connection with the 401, so that every guess
// costs a new one; a request without credentials (a browser's first) and a
// right password keep theirs.
TEST(ServeAuth, AWrongPasswordClosesTheConnection)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "5"}, "alice", "apple pie");
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    struct Case {
        const char* name;
        std::string headers;
        int status;
        bool closed;
    } cases[] = {
        {"no credentials", "", 401, false},
        {"right password", basic("alice:apple pie"), 200, false},
        {"wrong password", basic("alice:apple"), 401, true},
        {"unknown user", basic("mallory:apple pie"), 401, true},
        {"no base64", "Authorization: Basic !!!\r\n", 401, true},
        {"another scheme", "Authorization: Bearer abc\r\n", 401, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from("127.0.0.1", port_of(s.url));
        ASSERT_TRUE(send_when_connected(fd, status_request(c.headers)));
        // A kept connection is closed by the server only after its 30 s of
        // idling: 3 s tell the two apart.
        RawAnswer a = read_answer(fd, 3);
        close(fd);
        EXPECT_EQ(a.status, c.status) << a.text.substr(0, 200);
        EXPECT_EQ(a.closed, c.closed) << a.text.substr(0, 200);
    }
}

// 200 wrong passwords from one address at once: a few are checked, the rest
// are answered 429 at once, unhashed; a first login from another address is
// checked within a check or two of its coming, and the server spends no more
// than the few checks' CPU.
TEST(ServeAuth, AFloodOfWrongPasswordsDelaysNoFirstLogin)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "12"}, "alice", "apple pie");
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    const unsigned port = port_of(s.url);
    double c0 = cpu_seconds(s.child.pid()), t = vorntest::now_s();
    ASSERT_EQ(curl({"--user", "mallory:guess"}, s("/status.json")).status, 401);
    const double one_check = vorntest::now_s() - t, one_cpu = cpu_seconds(s.child.pid()) - c0;

    const int flood = 200;
    std::vector<int> guesses;
    c0 = cpu_seconds(s.child.pid());
    const double t0 = vorntest::now_s();
    unsigned unsent = 0;  // refused at accept before the request went out
    for (int i = 0; i < flood; ++i) {
        guesses.push_back(connect_from("127.0.0.2", port));
        ASSERT_GE(guesses.back(), 0);
        unsent += !send_when_connected(guesses.back(), status_request(basic("alice:guess" + std::to_string(i))));
    }
    int login = connect_from("127.0.0.3", port);
    ASSERT_TRUE(send_when_connected(login, status_request(basic("alice:apple pie"))));
    const double asked = vorntest::now_s();
    guesses.push_back(login);
    std::vector<RawAnswer> answers = read_answers(guesses, 8 * one_check + 2);
    for (int fd : guesses)
        close(fd);
    const RawAnswer first = answers.back();
    answers.pop_back();
    // The check under way, one of each address ahead in the turns, and its
    // own; and a second for a busy machine.
    EXPECT_EQ(first.status, 200) << first.text.substr(0, 200);
    EXPECT_LT(first.answered_s - asked, 3 * one_check + 1) << "one check takes " << one_check << " s";

    // Every guess is answered (or refused at accept, under its address's
    // share of pending connections) once the few checks are done.
    unsigned wrong = 0, busy = 0, refused = 0, open = 0;
    double last_busy = t0;
    for (const RawAnswer& a : answers) {
        open += !a.closed;
        if (a.status == 401) {
            ++wrong;
        } else if (a.status == 429) {
            ++busy;
            EXPECT_NE(a.text.find("\r\nRetry-After: "), std::string::npos) << a.text;
            last_busy = std::max(last_busy, a.answered_s);
        } else {
            EXPECT_EQ(a.text, "") << "neither answered nor refused";
            ++refused;
        }
    }
    const double cpu = cpu_seconds(s.child.pid()) - c0;
    EXPECT_EQ(open, 0u) << "connections still open after their answer";
    EXPECT_GE(wrong, 1u);
    EXPECT_LE(wrong, 10u) << busy << " answered 429, " << refused << " refused";
    EXPECT_GE(busy, (unsigned)flood / 2) << wrong << " answered 401, " << refused << " refused, " << unsent
                                         << " not sent";
    EXPECT_LT(last_busy - t0, one_check) << "a 429 waited for a check";
    EXPECT_LT(cpu, (wrong + 2) * one_cpu + 0.5)
        << "one check " << one_cpu << " s of CPU; " << wrong << " checked; the flood took " << cpu << " s";
}

// Connections waiting for their password's check are still sending their
// request as far as their address's share goes: past the grace, an address
// with its share of them waiting gets no new connection, while another
// address is served at once.
TEST(ServeAuth, ConnectionsWaitingForACheckCountAgainstTheirAddressesShare)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "15"}, "alice", "apple pie");
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    const unsigned port = port_of(s.url);
    double t = vorntest::now_s();
    ASSERT_EQ(curl({"--user", "mallory:guess"}, s("/status.json")).status, 401);
    const double one_check = vorntest::now_s() - t;
    // Past the grace, at most one check is done.
    ASSERT_GT(one_check, 1.0) << "the checks are too fast to be still waiting";

    // One more guess than an address may have pending, checked one after
    // the other.
    std::vector<int> guesses;
    for (int i = 0; i < 9; ++i) {
        guesses.push_back(connect_from("127.0.0.2", port));
        ASSERT_TRUE(send_when_connected(guesses.back(), status_request(basic("alice:guess" + std::to_string(i)))));
    }
    usleep(1500000);
    struct Case {
        const char* from;
        bool answered;
    } cases[] = {{"127.0.0.2", false}, {"127.0.0.3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        int fd = connect_from(c.from, port);
        send_when_connected(fd, status_request(""));
        RawAnswer a = read_answer(fd, 1);
        close(fd);
        EXPECT_EQ(a.status, c.answered ? 401 : 0) << a.text.substr(0, 200);
        if (!c.answered) {
            EXPECT_TRUE(a.closed) << "neither refused nor answered";
        }
    }
    for (int fd : guesses)
        close(fd);
}

// An unknown name is checked against a hash as slow as the file's costliest,
// wherever that stands in the file and whatever its kind: telling the names
// apart by the server's work takes no less than the slowest user's check.
TEST(ServeAuth, UnknownNamesCostAsMuchAsTheCostliestUser)
{
    struct User {
        const char* name;
        std::vector<std::string> options;
    };
    struct Case {
        const char* name;
        std::vector<User> users;
        const char* slowest;
    } cases[] = {
        {"cheap bcrypt first", {{"guest", {"-B", "-C", "5"}}, {"admin", {"-B", "-C", "12"}}}, "admin"},
        {"SHA-512 crypt first", {{"carol", {"-5"}}, {"admin", {"-B", "-C", "12"}}}, "admin"},
        {"costliest first", {{"admin", {"-B", "-C", "12"}}, {"guest", {"-B", "-C", "5"}}}, "admin"},
    };
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string file;
        for (const User& u : c.users)
            file = htpasswd_file(dir, "users", u.options, u.name, "right");
        Server s;
        ASSERT_TRUE(s.start({"--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
        // The server's CPU for three wrong passwords of a name, one after
        // the other.
        auto cost = [&](const std::string& user) {
            double before = cpu_seconds(s.child.pid());
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(curl({"--user", user + ":wrong" + std::to_string(i)}, s("/status.json")).status, 401);
            return cpu_seconds(s.child.pid()) - before;
        };
        double known = cost(c.slowest), unknown = cost("mallory");
        EXPECT_GT(unknown, known / 2) << "a wrong password of " << c.slowest << " costs " << known
                                      << " s of CPU, one of an unknown name " << unknown << " s";
        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(20));
    }
}

// A password file that others may read gives its hashes away to guess at
// leisure: the start says so, with the remedy, once; not with -q.
TEST(ServeAuth, APasswordFileOthersCanReadIsNamedAtStart)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "5"}, "alice", "pw");
    struct Case {
        mode_t mode;
        bool quiet;
        bool warned;
    } cases[] = {
        {0600, false, false}, {0400, false, false}, {0640, false, true},
        {0604, false, true},  {0644, false, true},  {0644, true, false},
    };
    const std::string warning = "vorn_cam_serve: other users of this machine can read the password file " + file +
                                "; chmod 600 " + file + " keeps it to its owner\n";
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    for (const Case& c : cases) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", (unsigned)c.mode);
        SCOPED_TRACE(std::string(mode) + (c.quiet ? " -q" : ""));
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        Server s;
        std::vector<std::string> args = {"--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()};
        if (c.quiet)
            args.insert(args.begin(), "-q");
        ASSERT_TRUE(s.start(args)) << s.child.err();
        // The notes of the start are all out once the server answers.
        EXPECT_EQ(curl({}, s("/status.json")).status, 401);
        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(20));
        const std::string err = s.child.err();
        size_t at = err.find(warning);
        EXPECT_EQ(at != std::string::npos, c.warned) << err;
        if (at != std::string::npos) {
            EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "said twice: " << err;
        }
    }
}

// The page opened as http://user:password@host/ (the base its fetches
// would be resolved against carries credentials, which the browser refuses)
// still keeps its figures current; while the board is not up yet, the view
// says why, in the words of /status.json, rather than staying black.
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
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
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
        ASSERT_TRUE(s.start(args)) << s.child.err();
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

// A file the server cannot check is refused before anything starts, with
// the file, the line and the remedy named, and never the hash.
TEST(ServeAuth, FilesItCannotUseAreRefusedAtStart)
{
    TempDir dir;
    std::string good = htpasswd_file(dir, "good", {"-B"}, "alice", "pw");
    std::string good_line = read_file(good);
    good_line.pop_back();
    struct Case {
        std::string name;
        std::vector<std::string> options;  // htpasswd's, or {} for text of our own
        std::string text;
        std::string message;  // after "vorn_cam_serve: " and the file's path
    } cases[] = {
        {"apr1", {"-m"}, "", ", line 1: user bob has a hash of the kind $apr1$ (htpasswd's default, Apache MD5)"},
        {"default", {}, "", ", line 1: user bob has a hash of the kind $apr1$"},
        {"sha1", {"-s"}, "", ", line 1: user bob has a hash of the kind {SHA} (htpasswd -s)"},
        {"plain", {"-p"}, "", ", line 1: user bob has a hash of the kind plain text or DES crypt"},
        {"third",
         {},
         "# the camera's users\n\n" + good_line + "\nbob:$1$abc$def\n",
         ", line 4: user bob has a hash of the kind $1$ (MD5 crypt)"},
        {"cut", {}, good_line.substr(0, good_line.size() - 20) + "\n", ", line 1: user alice has a damaged hash"},
        {"nocolon", {}, "alice\n", ", line 1: not user:hash; make the file with htpasswd -B -c "},
        {"empty", {}, "# nobody yet\n", ""},
    };
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path() + "/" + c.name;
        if (c.text.empty() && c.name != "empty")
            htpasswd_file(dir, c.name, c.options, "bob", "secret");
        else
            std::ofstream(path) << c.text;
        Result r = vorntest::run({kServe, "--auth-file", path, "--listen", "127.0.0.1:0", sim.dev()});
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        std::string want = c.name == "empty" ? "vorn_cam_serve: the password file " + path +
                                                   " names no user; add one with htpasswd -B " + path + " USER\n"
                                             : "vorn_cam_serve: " + path + c.message;
        EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
        EXPECT_NE(r.err.find("htpasswd -B"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        std::string file = read_file(path);
        size_t colon = file.find(':');
        if (colon != std::string::npos) {
            EXPECT_EQ(r.err.find(file.substr(colon + 1, 12)), std::string::npos) << "the hash is shown: " << r.err;
        }
    }
    Result missing = vorntest::run({kServe, "--auth-file", dir.path() + "/none", sim.dev()});
    EXPECT_EQ(missing.status, 64);
    EXPECT_EQ(missing.err,
              "vorn_cam_serve: cannot read the password file " + dir.path() + "/none: No such file or directory\n");
}

// --- Making a password file's line ------------------------------------------

// What --hash-password printed and said, through a pipe.
Result hash_password(const std::string& user, const std::string& input)
{
    return vorntest::run({kServe, "--hash-password", user}, 60, input);
}

// True when htpasswd itself finds password right for user in line.
bool htpasswd_accepts(const TempDir& dir, const std::string& line, const std::string& user, const std::string& password)
{
    std::string path = dir.path() + "/check";
    std::ofstream(path, std::ios::trunc) << line;
    return vorntest::run({"/usr/bin/htpasswd", "-vb", path, user, password}).status == 0;
}

// The password with its last byte changed: within the 72 that bcrypt reads.
std::string wrong(std::string password)
{
    password.back() ^= 1;
    return password;
}

// Read once from a pipe: the line is the user's and a bcrypt hash of cost 12
// of the first line alone, which htpasswd accepts and the server lets in;
// what the file could not hold, an empty or missing password, and one
// longer than bcrypt reads are refused with the usage status.
TEST(ServeHashPassword, FromAPipeMakesALineHtpasswdAndTheServerAccept)
{
    TempDir dir;
    struct Made {
        std::string user, input, password;
    } made[] = {
        {"alice", "apple pie\n", "apple pie"},
        {"carol", "c0rn:flakes", "c0rn:flakes"},  // a colon, no line end
        {"dave", "first\r\nsecond\n", "first"},   // a CR LF line, and the first only
        {"erin", std::string(72, 'x') + "\n", std::string(72, 'x')},
    };
    std::string file;
    for (const Made& m : made) {
        SCOPED_TRACE(m.user);
        Result r = hash_password(m.user, m.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string head = m.user + ":$2y$12$";
        ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        EXPECT_EQ(r.out.size(), m.user.size() + 1 + 60 + 1) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_TRUE(htpasswd_accepts(dir, r.out, m.user, m.password)) << r.out;
        EXPECT_FALSE(htpasswd_accepts(dir, r.out, m.user, wrong(m.password))) << r.out;
        file += r.out;
    }
    // A new salt each time.
    EXPECT_NE(hash_password("alice", "apple pie\n").out, hash_password("alice", "apple pie\n").out);

    const std::string path = dir.path() + "/users";
    std::ofstream(path) << file;
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start({"--auth-file", path, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    EXPECT_EQ(curl({}, s("/status.json")).status, 401);
    for (const Made& m : made) {
        SCOPED_TRACE(m.user);
        EXPECT_EQ(curl({"--user", m.user + ":" + m.password}, s("/status.json")).status, 200);
        EXPECT_EQ(curl({"--user", m.user + ":" + wrong(m.password)}, s("/status.json")).status, 401);
    }

    struct Refused {
        std::string user, input, message;
    } refused[] = {
        {"a:b", "pw\n", "bad user name \"a:b\": a password file's user name"},
        {"a\nb", "pw\n", "bad user name \"a\nb\""},
        {"a\rb", "pw\n", "bad user name \"a\rb\""},
        {"", "pw\n", "bad user name \"\""},
        {"#admin", "pw\n", "bad user name \"#admin\""},
        {"alice", "", "no password given: standard input ended; nothing was written\n"},
        {"alice", "\n", "the password is empty; nothing was written\n"},
        {"alice", std::string(73, 'x') + "\n", "the password is longer than 72 bytes"},
        {"alice", std::string(5000, 'x'), "the password is longer than 72 bytes"},
    };
    for (const Refused& k : refused) {
        SCOPED_TRACE(k.user + " " + k.input.substr(0, 10));
        Result r = hash_password(k.user, k.input);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        const std::string want = "vorn_cam_serve: " + k.message;
        EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
    }
    Result port = vorntest::run({kServe, "--hash-password", "alice", "com1"}, 30, "pw\n");
    EXPECT_EQ(port.status, 64);
    EXPECT_EQ(port.err, "vorn_cam_serve: --hash-password takes no port\nTry 'vorn_cam_serve --help'.\n");
}

// --hash-password with its standard input and error on a pseudo-terminal,
// its standard output a pipe: the terminal as a user's, the program in its
// foreground, so that Ctrl-C typed there is SIGINT.
class HashOnTerminal {
public:
    ~HashOnTerminal()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, out_})
            if (fd >= 0)
                close(fd);
    }
    bool start(const std::string& user)
    {
        int p[2];
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || pipe(p) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(p[1], 1);
            dup2(slave_, 2);
            for (int fd : {master_, slave_, p[0], p[1]})
                if (fd > 2)
                    close(fd);
            signal(SIGINT, SIG_DFL);
            execl(kServe.c_str(), kServe.c_str(), "--hash-password", user.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        return pid_ > 0;
    }
    // Reads the terminal until text was shown or timeout_s passed.
    bool wait_shown(const std::string& text, double timeout_s)
    {
        for (double end = vorntest::now_s() + timeout_s; shown_.find(text) == std::string::npos;) {
            if (vorntest::now_s() > end)
                return false;
            pump();
        }
        return true;
    }
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Waits for the end, reading both sides; true when it came.
    bool wait_exit(double timeout_s)
    {
        for (double end = vorntest::now_s() + timeout_s; !done_ && vorntest::now_s() < end;)
            pump();
        return done_;
    }
    // Whether the terminal echoes what is typed.
    bool echoes() const
    {
        termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    const std::string& shown() const { return shown_; }
    const std::string& out() const { return outs_; }
    int status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int signal_ended() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

private:
    void pump()
    {
        pollfd fds[2] = {{master_, POLLIN, 0}, {out_, POLLIN, 0}};
        if (poll(fds, 2, 100) > 0) {
            char buf[512];
            ssize_t n;
            if ((fds[0].revents & POLLIN) && (n = read(master_, buf, sizeof buf)) > 0)
                shown_.append(buf, (size_t)n);
            if ((fds[1].revents & POLLIN) && (n = read(out_, buf, sizeof buf)) > 0)
                outs_.append(buf, (size_t)n);
        }
        if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
            done_ = true;
            char buf[512];
            ssize_t n;
            while ((n = read(out_, buf, sizeof buf)) > 0)
                outs_.append(buf, (size_t)n);
        }
    }
    int master_ = -1, slave_ = -1, out_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
    std::string shown_, outs_;
};

// On a terminal the password is asked for twice and never shown; the echo
// is back on after, also when the passwords differ and when Ctrl-C ends
// the program at a prompt.
TEST(ServeHashPassword, OnATerminalAsksTwiceWithoutEcho)
{
    TempDir dir;
    const std::string first = "Password for alice: ", again = "The same again: ";
    struct Case {
        const char* name;
        std::string second;  // typed at the second prompt
        int status, signal;
        std::string err;  // shown after the second prompt's line end
    } cases[] = {
        {"same", "apple pie\n", 0, 0, ""},
        {"differ", "apple pies\n", 64, 0, "vorn_cam_serve: the passwords differ; nothing was written\r\n"},
        {"ctrl-c", "apple\x03", -1, SIGINT, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HashOnTerminal t;
        ASSERT_TRUE(t.start("alice"));
        ASSERT_TRUE(t.wait_shown(first, 30)) << t.shown();
        EXPECT_FALSE(t.echoes());
        t.type("apple pie\n");
        ASSERT_TRUE(t.wait_shown(again, 30)) << t.shown();
        t.type(k.second);
        ASSERT_TRUE(t.wait_exit(60)) << t.shown();
        EXPECT_EQ(t.status(), k.status) << t.shown();
        EXPECT_EQ(t.signal_ended(), k.signal) << t.shown();
        EXPECT_TRUE(t.echoes()) << "the terminal's echo was left off";
        // The typed line ends show (ECHONL), never the characters.
        EXPECT_EQ(t.shown().find("apple"), std::string::npos) << t.shown();
        if (k.signal == 0) {
            EXPECT_EQ(t.shown(), first + "\r\n" + again + "\r\n" + k.err);
        }
        if (k.status == 0) {
            EXPECT_TRUE(htpasswd_accepts(dir, t.out(), "alice", "apple pie")) << t.out();
        } else {
            EXPECT_EQ(t.out(), "");
        }
    }
}

// --- Requests with a body ------------------------------------------------------

// What a raw connection received while drip went out every 0.2 s, until the
// server closed it or timeout_s passed.
struct Exchange {
    std::string got;
    bool closed = false;
    int status() const { return got.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(got.c_str() + 9) : 0; }
};
Exchange exchange(int fd, const std::string& drip, double timeout_s)
{
    Exchange e;
    double next = vorntest::now_s(), end = next + timeout_s;
    while (!e.closed && vorntest::now_s() < end) {
        if (!drip.empty() && vorntest::now_s() >= next) {
            send(fd, drip.data(), drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            next += 0.2;
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            e.got.append(buf, (size_t)n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            e.closed = true;
    }
    return e;
}

// A GET or HEAD that says a body follows is answered at once and closed,
// none of its body read: a body sent a byte at a time would hold its
// connection past every deadline, and a flood of them every place. The
// Host and the password are checked first, so that a client without them
// has nothing read either.
TEST(ServeBodies, AGetOrHeadWithABodyIsAnsweredAtOnceAndClosed)
{
    TempDir dir;
    std::string file = htpasswd_file(dir, "users", {"-B", "-C", "5"}, "alice", "apple pie");
    raise_descriptor_limit();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    s.launcher = {"/bin/sh", "-c", "ulimit -n 300 && exec \"$@\"", "sh"};
    ASSERT_TRUE(s.start({"--auth-file", file, "--listen", "127.0.0.1:0", sim.dev()})) << s.child.err();
    unsigned port = port_of(s.url);
    const std::string alice = "Authorization: Basic YWxpY2U6YXBwbGUgcGll\r\n";  // alice:apple pie
    const std::string forever = "Content-Length: 999999999\r\n";

    struct Case {
        const char* name;
        std::string head;  // request line and headers but the password, without the empty line
        bool password;     // alice's added
        const char* drip;  // body bytes sent every 0.2 s
        int status;
        bool closed;  // by the server, at once
    } cases[] = {
        {"Content-Length", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forever, true, "x", 400, true},
        {"chunked", "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n", true, "1\r\nx\r\n",
         400, true},
        {"any other Transfer-Encoding",
         "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n", true, "", 400, true},
        {"HEAD", "HEAD /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n", true, "x", 400, true},
        {"without the password", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forever, false, "x", 401, true},
        {"another Host", "GET /status.json HTTP/1.1\r\nHost: camera.example\r\n" + forever, true, "x", 403, true},
        {"Content-Length 0: no body", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n", true, "",
         200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_when_connected(fd, c.head + (c.password ? alice : "") + "\r\n"));
        Exchange e = exchange(fd, c.drip, 3);
        EXPECT_EQ(e.status(), c.status) << e.got;
        EXPECT_EQ(e.closed, c.closed) << e.got;
        close(fd);
    }

    // More of them from one address than the server has descriptors, each
    // sending a body byte a second: a client from elsewhere is served.
    std::vector<int> flood;
    for (int i = 0; i < 400; ++i) {
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        send_when_connected(fd, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice + forever + "\r\nx", 0.01);
        flood.push_back(fd);
    }
    for (double end = vorntest::now_s() + 2, next = 0; vorntest::now_s() < end; usleep(50000))
        if (vorntest::now_s() >= next) {
            for (int fd : flood)
                send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            next = vorntest::now_s() + 1;
        }
    Reply r = curl({"--interface", "127.0.0.2", "--max-time", "1", "-u", "alice:apple pie"}, s("/status.json"));
    EXPECT_EQ(r.status, 200) << r.err;
    for (int fd : flood)
        close(fd);
}

// The machine's addresses, as the test finds them: URLs a listener on every
// IPv4 (and with ipv6, IPv6) address can be opened by.
std::vector<std::string> own_urls(bool ipv6, unsigned port)
{
    std::vector<std::string> urls;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return urls;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN];
        std::string url;
        if (i->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof text);
            url = std::string("http://") + text;
        } else if (ipv6 && i->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& a = ((sockaddr_in6*)i->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&a))
                continue;
            inet_ntop(AF_INET6, &a, text, sizeof text);
            url = std::string("http://[") + text + "]";
        } else {
            continue;
        }
        url += ":" + std::to_string(port) + "/";
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(url);
    }
    freeifaddrs(list);
    return urls;
}

bool loopback_url(const std::string& url)
{
    return url.compare(0, 11, "http://127.") == 0 || url.compare(0, 12, "http://[::1]") == 0;
}

// On 0.0.0.0 and [::] the server prints the machine's own addresses, each
// of which serves, loopback last; on one address, that address. Standard
// error says once that anyone on the network can watch, or that the
// password travels readably, and nothing of it on loopback or with -q.
TEST(Serve, ListeningLinesAndNotesSayWhereAndWhoCanWatch)
{
    TempDir dir;
    std::string users = htpasswd_file(dir, "users", {"-B"}, "alice", "pw");
    chmod(users.c_str(), 0600);  // as it should be: no note on its mode
    std::string lan;             // a non-loopback IPv4 address of this machine
    for (const std::string& u : own_urls(false, 1))
        if (!loopback_url(u) && lan.empty())
            lan = u.substr(7, u.rfind(':') - 7);
    const std::string anyone = "vorn_cam_serve: anyone who can reach ", readable = "plain HTTP carries it readably";
    struct Case {
        std::string listen;
        std::vector<std::string> extra;
        bool wildcard, ipv6;
        std::string note;  // what standard error holds, once; "" for nothing
    } cases[] = {
        {"0.0.0.0:0", {}, true, false, anyone + "any address of this machine at port PORT can watch"},
        {"[::]:0", {}, true, true, anyone + "any address of this machine at port PORT can watch"},
        {"0.0.0.0:0", {"--auth-file", users}, true, false, readable},
        {"0.0.0.0:0", {"-q"}, true, false, ""},
        {"127.0.0.1:0", {}, false, false, ""},
        {"127.0.0.1:0", {"--auth-file", users}, false, false, readable},
        {lan.empty() ? "127.0.0.2:0" : lan + ":0",
         {},
         false,
         false,
         lan.empty() ? "" : anyone + lan + ":PORT can watch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen + (c.extra.empty() ? "" : " " + c.extra[0]));
        Sim sim(paced());
        ASSERT_TRUE(sim.up());
        Server s;
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {"--listen", c.listen, sim.dev()});
        ASSERT_TRUE(s.start(args)) << s.child.err();
        unsigned port = port_of(s.url);
        std::vector<std::string> want = c.wildcard ? own_urls(c.ipv6, port) : std::vector<std::string>{s.url};
        ASSERT_FALSE(want.empty());
        std::string expected;
        for (const std::string& u : want)
            expected += "vorn_cam_serve: listening on " + u + "\n";
        for (double end = vorntest::now_s() + 10; vorntest::now_s() < end && s.child.out().size() < expected.size();)
            s.child.wait_stdout(expected, 0.2);
        std::vector<std::string> printed;
        std::istringstream lines(s.child.out());
        for (std::string line; std::getline(lines, line);)
            printed.push_back(line.substr(line.find("http://")));
        std::vector<std::string> sorted_printed = printed, sorted_want = want;
        std::sort(sorted_printed.begin(), sorted_printed.end());
        std::sort(sorted_want.begin(), sorted_want.end());
        EXPECT_EQ(sorted_printed, sorted_want) << s.child.out();
        // Loopback last: the first line is the one to give to another machine.
        auto first_loop = std::find_if(printed.begin(), printed.end(), loopback_url);
        EXPECT_TRUE(std::all_of(first_loop, printed.end(), loopback_url)) << s.child.out();
        for (const std::string& u : printed) {
            EXPECT_EQ(u.find("0.0.0.0"), std::string::npos);
            EXPECT_EQ(u.find("[::]"), std::string::npos);
            Reply r =
                curl(c.extra.empty() || c.extra[0] != "--auth-file" ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"--user", "alice:pw"},
                     u + "status.json");
            EXPECT_EQ(r.status, 200) << u << " " << r.err;
        }

        s.child.signal(SIGTERM);
        ASSERT_TRUE(s.child.wait_exit(20));
        std::string note = c.note;
        size_t at = note.find("PORT");
        if (at != std::string::npos)
            note.replace(at, 4, std::to_string(port));
        if (note.empty()) {
            EXPECT_EQ(s.child.err(), "");
            continue;
        }
        size_t first = s.child.err().find(note);
        EXPECT_NE(first, std::string::npos) << s.child.err();
        EXPECT_EQ(s.child.err().find(note, first + 1), std::string::npos) << "said more than once";
        EXPECT_EQ(std::count(s.child.err().begin(), s.child.err().end(), '\n'), 1) << s.child.err();
    }
}

// The top-level keys of a JSON object, in order.
std::vector<std::string> json_keys(const std::string& json)
{
    std::vector<std::string> keys;
    int depth = 0;
    for (size_t i = 0; i < json.size(); ++i) {
        char ch = json[i];
        if (ch == '{' || ch == '[')
            ++depth;
        else if (ch == '}' || ch == ']')
            --depth;
        else if (ch == '"') {
            size_t end = i + 1;
            while (end < json.size() && json[end] != '"')
                end += json[end] == '\\' ? 2 : 1;
            if (depth == 1 && end + 1 < json.size() && json[end + 1] == ':')
                keys.push_back(json.substr(i + 1, end - i - 1));
            i = end;
        }
    }
    return keys;
}

// The fields the manual page documents for /status.json: each ".TP" (or
// ".TQ") then ".B name" in its subsection.
std::vector<std::string> documented_fields()
{
    std::string page = read_file(std::string(VORN_SOURCE_DIR) + "/man/vorn_cam_serve.1.in");
    size_t from = page.find(".SS \"/status.json\"");
    size_t to = page.find("\n.SH", from);
    std::vector<std::string> fields;
    if (from == std::string::npos)
        return fields;
    std::istringstream lines(page.substr(from, to - from));
    std::string line, previous;
    while (std::getline(lines, line)) {
        if ((previous == ".TP" || previous == ".TQ") && line.compare(0, 3, ".B ") == 0)
            fields.push_back(line.substr(3));
        previous = line;
    }
    return fields;
}

// Before the first frame the time since it is null, not a number; every
// field is in the manual page, and the page names no field that is not.
TEST(Serve, StatusFieldsAreDocumentedAndUnknownOnesNull)
{
    TempDir dir;
    Server s;
    ASSERT_TRUE(s.start({"--reconnect", "--listen", "127.0.0.1:0", dir.path() + "/later"})) << s.child.err();
    std::string before = wait_status(s, [](const std::string& j) { return json_text(j, "board") == "connecting"; });
    EXPECT_NE(before.find("\"since_frame_s\":null"), std::string::npos) << before;
    EXPECT_NE(before.find("\"frame\":0,"), std::string::npos) << before;
    EXPECT_EQ(before.find(":-1"), std::string::npos) << before;  // no value -1 (the temporary folder's name may hold "-1")

    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server t;
    ASSERT_TRUE(t.start({"--listen", "127.0.0.1:0", sim.dev()})) << t.child.err();
    std::string after = wait_status(t, [](const std::string& j) { return json_number(j, "frames") >= 1; });
    EXPECT_GE(json_number(after, "since_frame_s"), 0) << after;

    std::vector<std::string> keys = json_keys(after), fields = documented_fields();
    std::sort(keys.begin(), keys.end());
    std::sort(fields.begin(), fields.end());
    EXPECT_GE(keys.size(), 20u);
    EXPECT_EQ(keys, fields);
}

// Which program holds a busy port, and its pid, is told on loopback and to
// those with a password, not to anyone on the network.
TEST(Serve, ABusyPortsHolderIsNotToldToTheNetwork)
{
    TempDir dir;
    std::string users = htpasswd_file(dir, "users", {"-B"}, "alice", "pw");
    std::string comm = read_file("/proc/self/comm");
    comm.pop_back();
    std::string holder = comm + " (pid " + std::to_string(getpid()) + ")";
    struct Case {
        std::string listen;
        bool password;
        bool told;
    } cases[] = {
        {"127.0.0.1:0", false, true},
        {"0.0.0.0:0", false, false},
        {"0.0.0.0:0", true, true},
    };
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    int held = open(sim.dev().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen + (c.password ? " with a password" : ""));
        Server s;
        std::vector<std::string> args = {"--reconnect", "--listen", c.listen, sim.dev()};
        if (c.password)
            args.insert(args.begin(), {"--auth-file", users});
        ASSERT_TRUE(s.start(args)) << s.child.err();
        std::vector<std::string> who;
        if (c.password)
            who = {"--user", "alice:pw"};
        std::string j;
        for (double end = vorntest::now_s() + 30; vorntest::now_s() < end; usleep(100000)) {
            j = curl(who, s("/status.json")).body;
            if (json_text(j, "problem").find("busy") != std::string::npos)
                break;
        }
        EXPECT_NE(json_text(j, "problem").find("busy, held by another program"), std::string::npos) << j;
        EXPECT_EQ(j.find(holder) != std::string::npos, c.told) << j;
        if (!c.told) {
            Reply page = curl(who, s("/"));
            for (const std::string& text : {j, page.body}) {
                EXPECT_EQ(text.find(comm), std::string::npos) << text;
                EXPECT_EQ(text.find(std::to_string(getpid())), std::string::npos) << text;
            }
        }
    }
    close(held);
}

}  // namespace
