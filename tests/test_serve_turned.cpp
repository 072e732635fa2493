// vorn_cam_serve's turned pictures (--rotate, --flip): the snapshots and the
// stream, against jpegtran's lossless turn and the board's own samples.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "boardsim.h"
#include "jpegref.h"
#include "pngread.h"
#include "servetest.h"
#include "simrig.h"
#include "testsupport.h"
#include "turns.h"

using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::jpeg_streams;
using vorntest::Png;
using vorntest::Sim;
using vorntest::TurnCase;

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
        std::vector<std::string> args = {"-t", t.type};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(sim.dev());
        ASSERT_TRUE(s.start_on_loopback(args)) << s.child.err();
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

}  // namespace
