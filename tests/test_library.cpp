// libvorncam as a program of a user's sees it: the public header alone,
// the shared library linked, the real simulator on a pseudo-terminal, and
// vorn_cam_grab's own output as what the library's answers must equal.
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpegref.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"
#include "vorncam/vorncam.h"

namespace {

using vorntest::Result;
using vorntest::Sim;
using vorntest::TempDir;

Result grab(std::vector<std::string> args)
{
    args.insert(args.begin(), VORN_CAM_GRAB_BIN);
    return vorntest::run(args, 30);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The run's frame number n (from 1), taken on a fresh simulator; false,
// with a test failure, when the run ends first.
bool take_frame(VornCaptureRun& run, const VornRunSettings& settings, unsigned long n, VornRunOutcome& out)
{
    VornFailure failure;
    if (!run.begin(settings, failure)) {
        ADD_FAILURE() << failure.message;
        return false;
    }
    for (;;) {
        out = run.next();
        if (out.step == VornRunStep::frame && out.number == n)
            return true;
        if (out.step == VornRunStep::ended || out.step == VornRunStep::skipped) {
            ADD_FAILURE() << "the run ended at step " << (int)out.step << ": " << out.failure.message;
            return false;
        }
    }
}

struct TypeCase {
    const char* word;
    VornImageType type;
    unsigned channels;
};

const TypeCase kTypes[] = {
    {"gray2", VORN_TYPE_GRAY2, 1}, {"gray4", VORN_TYPE_GRAY4, 1}, {"gray8", VORN_TYPE_GRAY8, 1},
    {"rgb12", VORN_TYPE_RGB12, 3}, {"rgb16", VORN_TYPE_RGB16, 3}, {"jpeg", VORN_TYPE_JPEG, 3},
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.word;
}

class EveryType : public ::testing::TestWithParam<TypeCase> {};

// Two pictures shown in turn, every level of each sample in them (the test
// pattern's colours are 0 and 255 alone, which every depth keeps alike):
// the first rises from left to right, the second falls.
vornsim::SimOptions with_ramps(const TempDir& dir)
{
    vornsim::SimOptions o = vorntest::quick_sim();
    for (int falling = 0; falling < 2; ++falling) {
        const unsigned w = 80, h = 64;
        std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const unsigned v = (y * w + x) % 256, level = falling ? 255 - v : v;
                ppm += (char)level;
                ppm += (char)((level * 7) % 256);
                ppm += (char)(255 - level);
            }
        const std::string path = dir.path() + "/ramp" + std::to_string(falling) + ".ppm";
        std::ofstream(path, std::ios::binary) << ppm;
        o.pictures.push_back(path);
    }
    o.crop = true;
    return o;
}

// A frame's values are, value for value, what grab's PNG of the same frame
// holds (the simulator's second frame on each of two fresh simulators, so
// that the first would show), and what the board sent; its geometry is
// vorn_frame_geometry's; a JPEG frame brings the board's stream.
TEST_P(EveryType, FrameValuesAreWhatGrabsPngHolds)
{
    const TypeCase& c = GetParam();
    TempDir dir;
    const vornsim::SimOptions ramps = with_ramps(dir);
    {
        Sim s(ramps);
        ASSERT_TRUE(s.up());
        Result r = grab({"-q", "-t", c.word, "-n", "2", "-o", dir.path() + "/f%d.png", s.dev()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const vorntest::Png png = vorntest::parse_png(read_file(dir.path() + "/f2.png"));
    ASSERT_TRUE(png.ok);

    Sim s(ramps);
    ASSERT_TRUE(s.up());
    VornRunSettings settings;
    settings.type = c.type;
    settings.port = s.dev();
    VornCaptureRun run;
    VornRunOutcome o;
    ASSERT_TRUE(take_frame(run, settings, 2, o));
    const VornRunFrame& f = o.frame;
    EXPECT_EQ(f.type, c.type);

    VornFrameGeometry g;
    ASSERT_TRUE(vorn_frame_geometry(c.type, VORN_RES_SMALL, g));
    EXPECT_EQ(f.width, g.width);
    EXPECT_EQ(f.height, g.height);
    EXPECT_EQ(f.channels, g.channels);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.expected, g.packed);
    EXPECT_EQ(run.received(), f.received);

    ASSERT_EQ(vorn_frame_values_size(f), (size_t)png.width * png.height * png.channels);
    EXPECT_EQ(f.picture_width, png.width);
    EXPECT_EQ(f.picture_height, png.height);
    std::vector<unsigned char> values(vorn_frame_values_size(f) + 1, 0xA5);
    EXPECT_FALSE(vorn_frame_values(f, values.data(), values.size() - 2)) << "a buffer one byte short is refused";
    EXPECT_EQ(values[0], 0xA5) << "and nothing is written to it";
    ASSERT_TRUE(vorn_frame_values(f, values.data(), values.size() - 1));
    EXPECT_EQ(values.back(), 0xA5) << "written past its size";
    values.pop_back();
    EXPECT_TRUE(values == png.pixels) << "the values differ from the PNG's";

    // And what the board sent, worked out apart from the library's code
    // (which grab's PNG shares).
    s.sim.stop();
    const std::vector<std::vector<uint8_t>> streams = vorntest::jpeg_streams(s.sim);
    if (c.type == VORN_TYPE_JPEG) {
        ASSERT_GE(streams.size(), 2u);
        vorntest::Decoded d = vorntest::reference_decode(streams[1]);
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(values == d.rgb) << "the values differ from the board's picture";
    } else {
        const std::vector<vornsim::Picture> pictures = s.sim.pictures_sent();
        ASSERT_GE(pictures.size(), 2u);
        EXPECT_TRUE(values == vorntest::png_samples(c.type, pictures[1])) << "the values differ from the board's picture";
    }

    if (c.type == VORN_TYPE_JPEG) {
        ASSERT_NE(f.stream, nullptr);
        EXPECT_TRUE(std::vector<uint8_t>(f.stream, f.stream + f.stream_size) == streams[1])
            << "the stream is not the board's";
        EXPECT_EQ(f.packed, nullptr);
    } else {
        EXPECT_EQ(f.stream, nullptr);
        ASSERT_NE(f.packed, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Library, EveryType, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.word); });

// What a JPEG run brought for frame 2 of a fresh simulator, copied out.
struct TakenJpeg {
    bool ok = false;
    std::vector<unsigned char> values, stream;
    unsigned width = 0, height = 0;
    long warnings = 0;
};

TakenJpeg take_jpeg(const vornsim::SimOptions& options, bool pixels)
{
    TakenJpeg t;
    Sim s(options);
    if (!s.up()) {
        ADD_FAILURE() << "the simulator did not come up";
        return t;
    }
    VornRunSettings settings;
    settings.port = s.dev();
    settings.pixels = pixels;
    VornCaptureRun run;
    VornRunOutcome o;
    if (!take_frame(run, settings, 2, o))
        return t;
    const VornRunFrame& f = o.frame;
    t.values.resize(vorn_frame_values_size(f));
    t.ok = f.stream && vorn_frame_values(f, t.values.data(), t.values.size());
    if (f.stream)
        t.stream.assign(f.stream, f.stream + f.stream_size);
    t.width = f.picture_width;
    t.height = f.picture_height;
    t.warnings = f.warnings;
    return t;
}

// A run of the default settings on port, to its end: why it ended.
VornFailure end_of_run(const std::string& port)
{
    VornRunSettings settings;
    settings.port = port;
    VornCaptureRun run;
    VornFailure failure;
    if (!run.begin(settings, failure))
        return failure;
    VornRunOutcome end;
    do
        end = run.next();
    while (end.step != VornRunStep::ended);
    return end.failure;
}

// A stream kept from a run that only checks it decodes later to what the
// run's own decode gives: value for value, for a clean stream and for one
// whose damaged entropy data the library decodes around; the size is the
// picture's, and a buffer too short or a size that is not the stream's is
// refused.
TEST(Library, JpegValuesOfAKeptStreamAreTheRunsDecode)
{
    TempDir dir;
    vornsim::SimOptions around = vorntest::quick_sim();
    around.corrupt_entropy = true;
    const struct {
        const char* what;
        vornsim::SimOptions options;
    } cases[] = {{"clean", with_ramps(dir)}, {"decoded around", around}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TakenJpeg decoded = take_jpeg(c.options, true), checked = take_jpeg(c.options, false);
        ASSERT_TRUE(decoded.ok && checked.ok);
        ASSERT_TRUE(checked.stream == decoded.stream) << "two simulators sent frame 2 alike";
        EXPECT_EQ(checked.warnings, decoded.warnings);
        EXPECT_EQ(checked.warnings > 0, c.options.corrupt_entropy);
        EXPECT_EQ(checked.width, decoded.width);
        EXPECT_EQ(checked.height, decoded.height);
        EXPECT_TRUE(std::all_of(checked.values.begin(), checked.values.end(), [](unsigned char v) { return !v; }))
            << "a run that only checks has a black picture";

        const size_t n = (size_t)checked.width * checked.height * 3;
        ASSERT_EQ(n, decoded.values.size());
        std::vector<unsigned char> out(n + 1, 0xA5);
        EXPECT_FALSE(vorn_jpeg_values(checked.stream.data(), checked.stream.size(), checked.width, checked.height,
                                      out.data(), n - 1));
        EXPECT_EQ(out[0], 0xA5) << "a buffer one byte short is written to";
        ASSERT_TRUE(vorn_jpeg_values(checked.stream.data(), checked.stream.size(), checked.width, checked.height,
                                     out.data(), n));
        EXPECT_EQ(out.back(), 0xA5) << "written past its size";
        out.pop_back();
        EXPECT_TRUE(out == decoded.values) << "the later decode differs from the run's";

        // A size that is not the picture's, larger or smaller: refused, black.
        const unsigned w = checked.width, h = checked.height;
        const unsigned wrong[][2] = {{w - 8, h}, {w, h - 8}, {w + 8, h}, {w, h + 8}};
        for (const auto& size : wrong) {
            std::vector<unsigned char> black((size_t)size[0] * size[1] * 3, 0xA5);
            EXPECT_FALSE(vorn_jpeg_values(checked.stream.data(), checked.stream.size(), size[0], size[1],
                                          black.data(), black.size()))
                << size[0] << "x" << size[1];
            EXPECT_TRUE(std::all_of(black.begin(), black.end(), [](unsigned char v) { return !v; }))
                << size[0] << "x" << size[1];
        }
    }
}

// A stream the JPEG library rejects (the board's damaged header), and an
// empty one: false, and the picture black, never what the decode left.
TEST(Library, JpegValuesOfARejectedStreamAreFalseAndBlack)
{
    vornsim::SimOptions o = vorntest::quick_sim();
    o.corrupt_jpeg = true;
    Sim s(o);
    ASSERT_TRUE(s.up());
    ASSERT_EQ(end_of_run(s.dev()).status, VORN_EXIT_DAMAGED_JPEG);
    s.sim.stop();
    const std::vector<std::vector<uint8_t>> streams = vorntest::jpeg_streams(s.sim);
    ASSERT_FALSE(streams.empty());
    const unsigned w = 80, h = 64;
    for (const std::vector<uint8_t>& stream : {streams[0], std::vector<uint8_t>()}) {
        SCOPED_TRACE(stream.size());
        std::vector<unsigned char> out(w * h * 3, 0xA5);
        EXPECT_FALSE(vorn_jpeg_values(stream.data(), stream.size(), w, h, out.data(), out.size()));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char v) { return !v; }));
    }
}

// Every word a user types finds its value and back; any other word is
// refused and leaves the value as it was.
TEST(Library, TypesAndResolutionsByTheWordsUsersType)
{
    for (const TypeCase& c : kTypes) {
        VornImageType t = VORN_TYPE_JPEG;
        EXPECT_TRUE(vorn_image_type_by_word(c.word, t)) << c.word;
        EXPECT_EQ(t, c.type) << c.word;
        EXPECT_STREQ(vorn_image_type_word(c.type), c.word);
    }
    const struct {
        const char* word;
        VornResolution res;
        unsigned width, raw_height, jpeg_height;
    } resolutions[] = {
        {"small", VORN_RES_SMALL, 80, 60, 64},
        {"medium", VORN_RES_MEDIUM, 160, 120, 128},
        {"large", VORN_RES_LARGE, 320, 240, 240},
    };
    for (const auto& c : resolutions) {
        VornResolution r = VORN_RES_LARGE;
        EXPECT_TRUE(vorn_resolution_by_word(c.word, r)) << c.word;
        EXPECT_EQ(r, c.res) << c.word;
        EXPECT_STREQ(vorn_resolution_word(c.res), c.word);
        VornFrameGeometry g;
        ASSERT_TRUE(vorn_frame_geometry(VORN_TYPE_GRAY8, c.res, g));
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.raw_height);
        EXPECT_EQ(g.packed, (unsigned long)c.width * c.raw_height);
        ASSERT_TRUE(vorn_frame_geometry(VORN_TYPE_JPEG, c.res, g));
        EXPECT_EQ(g.height, c.jpeg_height);
        EXPECT_EQ(g.packed, 0u);
    }
    for (const char* word : {"", "Gray2", "jpg", "gray16", "jpeg "}) {
        VornImageType t = VORN_TYPE_GRAY4;
        EXPECT_FALSE(vorn_image_type_by_word(word, t)) << '"' << word << '"';
        EXPECT_EQ(t, VORN_TYPE_GRAY4);
    }
    for (const char* word : {"", "Small", "huge", "1"}) {
        VornResolution r = VORN_RES_MEDIUM;
        EXPECT_FALSE(vorn_resolution_by_word(word, r)) << '"' << word << '"';
        EXPECT_EQ(r, VORN_RES_MEDIUM);
    }
    EXPECT_EQ(vorn_image_type_word((VornImageType)4), nullptr);
    EXPECT_EQ(vorn_resolution_word((VornResolution)2), nullptr);
    VornFrameGeometry g;
    EXPECT_FALSE(vorn_frame_geometry((VornImageType)4, VORN_RES_SMALL, g));
    EXPECT_FALSE(vorn_frame_geometry(VORN_TYPE_GRAY8, (VornResolution)2, g));
    VornCaptureRun run;
    VornRunSettings bad;
    bad.type = (VornImageType)4;
    VornFailure failure;
    EXPECT_FALSE(run.begin(bad, failure));
    EXPECT_EQ(failure.status, VORN_EXIT_USAGE);
}

// The listing is grab's, line for line, probe and all: the simulator named
// answers like a board.
TEST(Library, PortsAreListedAsGrabListsThem)
{
    Sim s(vorntest::quick_sim());
    ASSERT_TRUE(s.up());
    for (bool probe : {false, true}) {
        SCOPED_TRACE(probe ? "probed" : "listed");
        std::vector<std::string> args = {"--list-ports", s.dev()};
        if (probe)
            args.insert(args.begin() + 1, "--probe");
        Result r = grab(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<VornPortEntry> entries = vorn_list_ports({s.dev()}, probe);
        std::string lines;
        for (const VornPortEntry& e : entries) {
            std::string text = e.description;
            text.resize(std::max(text.size(), (size_t)32), ' ');
            lines += text + " " + e.state + "\n";
        }
        EXPECT_EQ(lines, r.out);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().path, s.dev());
        EXPECT_EQ(entries.back().state, probe ? "answers like a board" : "can be opened");
    }
}

// A failure brings grab's words and exit status: the run ends with what
// grab prints after its name, and ends with.
TEST(Library, FailuresHaveTheWordsAndStatusesOfGrab)
{
    TempDir dir;
    Sim silent([] {
        vornsim::SimOptions o = vorntest::quick_sim();
        o.echo = vornsim::EchoFault::silent;
        return o;
    }());
    ASSERT_TRUE(silent.up());
    const struct {
        const char* name;
        std::string port;
        int status;
    } cases[] = {
        {"missing port", dir.path() + "/ttyUSB9", VORN_EXIT_NO_DEVICE},
        {"not a port", dir.path(), VORN_EXIT_OPEN},
        {"silent board", silent.dev(), VORN_EXIT_NO_ECHO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = grab({"-q", "--timeout", "200", "-o", dir.path() + "/f.jpg", c.port});
        VornRunSettings settings;
        settings.port = c.port;
        settings.timeout_ms = 200;
        VornCaptureRun run;
        VornFailure failure;
        ASSERT_TRUE(run.begin(settings, failure));
        VornRunOutcome o;
        do
            o = run.next();
        while (o.step == VornRunStep::opened);
        EXPECT_EQ(o.step, VornRunStep::ended);
        EXPECT_EQ(o.failure.status, c.status);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "vorn_cam_grab: " + o.failure.message + "\n");
    }
}

// A frame the JPEG library refuses ends the run with the library's own
// message beside the run's, which grab prints on a line of its own.
TEST(Library, DamagedJpegFrameBringsTheJpegLibrarysMessage)
{
    vornsim::SimOptions o = vorntest::quick_sim();
    o.corrupt_jpeg = true;
    TempDir dir;
    Result r;
    {
        Sim s(o);
        ASSERT_TRUE(s.up());
        r = grab({"-q", "-o", dir.path() + "/f.png", s.dev()});
    }
    Sim s(o);
    ASSERT_TRUE(s.up());
    const VornFailure end = end_of_run(s.dev());
    EXPECT_EQ(end.status, VORN_EXIT_DAMAGED_JPEG);
    EXPECT_FALSE(end.jpeg_message.empty());
    EXPECT_EQ(end.message, "frame 1 did not decode: " + end.jpeg_message);
    EXPECT_EQ(r.status, VORN_EXIT_DAMAGED_JPEG);
    EXPECT_EQ(r.err, end.jpeg_message +
                         "\nvorn_cam_grab: damaged JPEG frame 1: the JPEG library's message is above\n");
}

// The port by default is VORN_CAM_PORT's when it names one, else com1, and
// a mapped name is shown with its device.
TEST(Library, DefaultPortAndItsLabel)
{
    const char* saved = getenv("VORN_CAM_PORT");
    const std::string keep = saved ? saved : "";
    setenv("VORN_CAM_PORT", "/dev/ttyACM3", 1);
    EXPECT_EQ(vorn_default_port(), "/dev/ttyACM3");
    setenv("VORN_CAM_PORT", "", 1);
    EXPECT_EQ(vorn_default_port(), "com1");
    unsetenv("VORN_CAM_PORT");
    EXPECT_EQ(vorn_default_port(), "com1");
    if (saved)
        setenv("VORN_CAM_PORT", keep.c_str(), 1);
    EXPECT_EQ(vorn_port_label("com4"), "/dev/ttyS3 (com4)");
    EXPECT_EQ(vorn_port_label("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

}  // namespace
