// vorn_cam_serve against the board simulator on a real pseudo-terminal, with
// curl: what each URL answers (the snapshots, the stream, the page,
// /status.json, the URLs dashboards ask for) and what it refuses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "jpegref.h"
#include "pngread.h"
#include "servetest.h"
#include "simrig.h"
#include "testsupport.h"

using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::jpeg_streams;
using vorntest::Png;
using vorntest::Sim;

// --- Endpoints ---------------------------------------------------------------

class Endpoints : public ::testing::TestWithParam<TypeCase> {};

TEST_P(Endpoints, SnapshotsAndStreamCarryTheBoardsFrames)
{
    const TypeCase& c = GetParam();
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"-t", c.type, sim.dev()})) << s.child.err();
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

TEST(Serve, PageAndStatusCarryTheFigures)
{
    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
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
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();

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

// The classic streamer URLs, by which camera dashboards and recorders are
// set up, serve the stream and the snapshot; / without them stays the page.
TEST(Serve, DashboardUrlsServeTheStreamAndTheSnapshot)
{
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({sim.dev()})) << s.child.err();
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
    ASSERT_TRUE(s.start_on_loopback({"--reconnect", dir.path() + "/later"})) << s.child.err();
    std::string before = wait_status(s, [](const std::string& j) { return json_text(j, "board") == "connecting"; });
    EXPECT_NE(before.find("\"since_frame_s\":null"), std::string::npos) << before;
    EXPECT_NE(before.find("\"frame\":0,"), std::string::npos) << before;
    EXPECT_EQ(before.find(":-1"), std::string::npos) << before;  // no value -1 (the temporary folder's name may hold "-1")

    Sim sim(paced());
    ASSERT_TRUE(sim.up());
    Server t;
    ASSERT_TRUE(t.start_on_loopback({sim.dev()})) << t.child.err();
    std::string after = wait_status(t, [](const std::string& j) { return json_number(j, "frames") >= 1; });
    EXPECT_GE(json_number(after, "since_frame_s"), 0) << after;

    std::vector<std::string> keys = json_keys(after), fields = documented_fields();
    std::sort(keys.begin(), keys.end());
    std::sort(fields.begin(), fields.end());
    EXPECT_GE(keys.size(), 20u);
    EXPECT_EQ(keys, fields);
}

}  // namespace
