// vorn_cam_grab's caption (--title, --timestamp) against the board
// simulator: a band along the bottom, the title and the time apart, each
// shortened where it does not fit.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "jpegref.h"
#include "pngread.h"
#include "simrig.h"
#include "testsupport.h"
#include "vornWire.h"

using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::jpeg_streams;
using vorntest::Png;
using vorntest::Sim;

// --- Captions (--title, --timestamp) ----------------------------------------

struct CaptionCase {
    const char* type;
    const char* format;  // the extension
    unsigned width, height;
};

const CaptionCase CAPTION_CASES[] = {
    {"gray2", "png", 160, 120},
    {"rgb16", "png", 160, 120},
    {"jpeg", "png", 160, 128},
    {"jpeg", "jpg", 160, 128},
};

void PrintTo(const CaptionCase& c, std::ostream* os)
{
    *os << c.type << ' ' << c.format;
}

class Captions : public ::testing::TestWithParam<CaptionCase> {};

// The caption is a band along the bottom, black with white text, the title
// at its left and the time at its right; above it the picture is the
// frame's. The board's JPEG is then a new encoding of its picture.
TEST_P(Captions, DrawABandWithTheTitleLeftAndTheTimeRight)
{
    const CaptionCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string title = dir.path() + "/t." + c.format, stamp = dir.path() + "/s." + c.format;
    Result r = grab({"-q", "-t", c.type, "-r", "medium", "--title", "Garden", "-o", title, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = grab({"-q", "-t", c.type, "-r", "medium", "--timestamp", "%H:%M:%S", "-o", stamp, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    s.sim.stop();

    auto load = [&](const std::string& path, std::vector<uint8_t>& px, unsigned& channels, unsigned& top) {
        if (std::string(c.format) == "png") {
            Png p = read_png(path);
            ASSERT_TRUE(p.ok);
            ASSERT_EQ(p.width, c.width);
            ASSERT_EQ(p.height, c.height);
            px = p.pixels, channels = p.channels, top = (1u << p.depth) - 1;
        } else {
            std::string b = read_file(path);
            vorntest::Decoded d = vorntest::reference_decode(std::vector<uint8_t>(b.begin(), b.end()));
            ASSERT_TRUE(d.ok);
            ASSERT_EQ((unsigned)d.width, c.width);
            px = d.rgb, channels = 3, top = 255;
        }
    };
    // White or black (a JPEG's ringing aside) in the band; which half has text.
    auto band = [&](const std::vector<uint8_t>& px, unsigned channels, unsigned top, bool& left, bool& right) {
        const unsigned rows = 10;  // the tiny font's 8 and a pixel each side; the small font's band is 15
        size_t odd = 0, n = 0;
        left = right = false;
        for (unsigned y = c.height - rows; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x)
                for (unsigned k = 0; k < channels; ++k, ++n) {
                    unsigned v = px[((size_t)y * c.width + x) * channels + k];
                    bool white = v * 4 >= top * 3, black = v * 4 <= top;
                    odd += !white && !black;
                    if (white)
                        (x < c.width / 2 ? left : right) = true;
                }
        EXPECT_LT(odd, n / 50) << "the band is not black and white";
    };
    std::vector<uint8_t> a, b;
    unsigned ch = 0, top = 0;
    load(title, a, ch, top);
    load(stamp, b, ch, top);
    bool left, right;
    band(a, ch, top, left, right);
    EXPECT_TRUE(left && !right) << "the title is not at the left";
    band(b, ch, top, left, right);
    EXPECT_TRUE(!left && right) << "the time is not at the right";
    const unsigned type = vorn_wire_type_by_word(c.type)->code;
    auto streams = jpeg_streams(s.sim);
    auto pictures = s.sim.pictures_sent();
    if (std::string(c.format) == "png") {
        // Above the small font's band of 15 rows, the frame as it came.
        const size_t above = (size_t)(c.height - 15) * c.width * ch;
        for (int k = 0; k < 2; ++k) {
            std::vector<uint8_t> want;
            if (type == COLOR_JPEG) {
                ASSERT_EQ(streams.size(), 2u);
                want = vorntest::reference_decode(streams[k]).rgb;
            } else {
                ASSERT_EQ(pictures.size(), 2u);
                want = png_samples(type, pictures[k]);
            }
            const std::vector<uint8_t>& got = k ? b : a;
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + above, want.begin())) << "frame " << k + 1;
        }
    } else {
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_NE(read_file(title), std::string(streams[0].begin(), streams[0].end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, Captions, ::testing::ValuesIn(CAPTION_CASES),
                         [](const ::testing::TestParamInfo<CaptionCase>& i) {
                             return std::string(i.param.type) + "_" + i.param.format;
                         });

// A simulator that shows middle gray: in what grab saves from it, only a
// caption's text is white.
struct GraySim {
    TempDir dir;
    std::unique_ptr<Sim> s;
    GraySim()
    {
        const std::string picture = dir.path() + "/gray.pgm";
        write_text(picture, "P5\n320 240\n255\n" + std::string((size_t)320 * 240, '\x80'));
        SimOptions o = quick();
        o.pictures = {picture};
        s.reset(new Sim(o));
    }
};

// The pixels of a saved PNG that are white in every sample, and their box.
struct Ink {
    unsigned width = 0, height = 0;
    std::vector<bool> at;  // row by row
    unsigned left = ~0u, top = ~0u, right = 0, bottom = 0;
    Ink(unsigned w, unsigned h) : width(w), height(h), at((size_t)w * h, false) {}
    bool empty() const { return left > right; }
    bool holds(unsigned x, unsigned y) const { return x >= left && x <= right && y >= top && y <= bottom; }
    void add(unsigned x, unsigned y)
    {
        at[(size_t)y * width + x] = true;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
    }
};

Ink ink_of(const Png& p)
{
    Ink k(p.width, p.height);
    const unsigned top = (1u << p.depth) - 1;
    for (unsigned y = 0; y < p.height; ++y)
        for (unsigned x = 0; x < p.width; ++x) {
            bool white = true;
            for (unsigned c = 0; c < p.channels; ++c)
                white = white && p.pixels[((size_t)y * p.width + x) * p.channels + c] == top;
            if (white)
                k.add(x, y);
        }
    return k;
}

bool boxes_meet(const Ink& a, const Ink& b)
{
    return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

// Drawn where it can be read: inside the picture with a black pixel to
// spare at each side, and in its bottom third.
void expect_readable(const Ink& k, const std::string& what)
{
    ASSERT_FALSE(k.empty()) << what << " is not drawn";
    EXPECT_GT(k.left, 0u) << what << " runs into the left edge";
    EXPECT_LT(k.right, k.width - 1) << what << " runs into the right edge";
    EXPECT_GE(k.top * 3, k.height * 2) << what << " is above the picture's bottom third";
}

struct CaptionLayout {
    const char* name;
    std::vector<std::string> args;  // the size, type and turn
    unsigned width, height;         // the saved picture
    std::string title, stamp;       // stamp: a --timestamp without fields, the same every frame
    std::string lost;               // the note on what the caption lost; empty: none
};

const std::string kShed = "Garden shed, north side", kTime = "2027-01-02 23:50:08";

const CaptionLayout CAPTION_LAYOUTS[] = {
    {"80_default",
     {},
     80,
     64,
     kShed,
     kTime,
     "the caption does not fit across the picture of 80x64 (15 characters a line): the title is shortened to "
     "\"Garden shed,...\" and the time is shortened to \"...-02 23:50:08\""},
    {"60_raw_turned",
     {"-t", "gray4", "--rotate", "270"},
     60,
     80,
     "Garden",
     kTime,
     "the caption does not fit across the picture of 60x80 (11 characters a line): the time is shortened to "
     "\"...23:50:08\""},
    {"128_turned", {"-r", "medium", "--rotate", "90"}, 128, 160, kShed, kTime, ""},
    {"160", {"-r", "medium"}, 160, 128, kShed, kTime, ""},
    {"320_one_line", {"-r", "large"}, 320, 240, kShed, kTime, ""},
    {"320_two_lines", {"-r", "large"}, 320, 240, kShed + ", by the old apple tree", kTime, ""},
};

void PrintTo(const CaptionLayout& c, std::ostream* os)
{
    *os << c.name;
}

class CaptionLayouts : public ::testing::TestWithParam<CaptionLayout> {};

// The title and the time never print over each other: each text's drawn
// box is apart from the other's, both inside the picture. A text's ink is
// what the other alone does not draw, beside blanks in place of this one
// (laid out the same: the layout goes by the lengths); the dots of a
// shortened text, which both draw, lie in neither box.
TEST_P(CaptionLayouts, KeepTheTitleAndTheTimeApart)
{
    const CaptionLayout& c = GetParam();
    GraySim g;
    ASSERT_TRUE(g.s->up());
    auto save = [&](const std::string& name, const std::string& title, const std::string& stamp, Ink& ink) {
        std::vector<std::string> args = c.args;
        const std::string path = g.dir.path() + "/" + name + "%d.png";
        for (const std::string& a : {std::string("-q"), std::string("-n"), std::string("2"), std::string("--title"),
                                     title, std::string("--timestamp"), stamp, std::string("-o"), path, g.s->dev()})
            args.push_back(a);
        Result r = grab(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Png p = read_png(g.dir.path() + "/" + name + "2.png");
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        ink = ink_of(p);
        return r.err;
    };
    Ink all(0, 0), title_alone(0, 0), stamp_alone(0, 0);
    std::string said = save("both", c.title, c.stamp, all);
    save("title", c.title, std::string(c.stamp.size(), ' '), title_alone);
    save("time", std::string(c.title.size(), ' '), c.stamp, stamp_alone);
    ASSERT_TRUE(!all.at.empty() && all.at.size() == title_alone.at.size() && all.at.size() == stamp_alone.at.size());
    EXPECT_EQ(said, c.lost.empty() ? "" : "vorn_cam_grab: " + c.lost + "\n");

    Ink title(all.width, all.height), stamp(all.width, all.height);
    std::vector<std::pair<unsigned, unsigned>> dots;
    size_t unlike = 0;  // pixels where the caption is not the two texts' drawings together
    for (unsigned y = 0; y < all.height; ++y)
        for (unsigned x = 0; x < all.width; ++x) {
            const size_t i = (size_t)y * all.width + x;
            unlike += all.at[i] != (title_alone.at[i] || stamp_alone.at[i]);
            if (all.at[i] && !stamp_alone.at[i])
                title.add(x, y);
            else if (all.at[i] && !title_alone.at[i])
                stamp.add(x, y);
            else if (all.at[i])
                dots.emplace_back(x, y);
        }
    EXPECT_EQ(unlike, 0u) << "the layout changes with the texts, not only with their lengths";
    expect_readable(title, "the title");
    expect_readable(stamp, "the time");
    auto box = [](const Ink& k) {
        return "(" + std::to_string(k.left) + "," + std::to_string(k.top) + ")-(" + std::to_string(k.right) + "," +
               std::to_string(k.bottom) + ")";
    };
    EXPECT_FALSE(boxes_meet(title, stamp)) << "the title's box " << box(title) << " meets the time's " << box(stamp);
    size_t in_box = 0;  // pixels both draw inside either box: a shortened text's dots, or the two overlapping
    for (auto& d : dots)
        in_box += title.holds(d.first, d.second) || stamp.holds(d.first, d.second);
    EXPECT_EQ(in_box, 0u) << "pixels that both texts draw lie in the title's box " << box(title) << " or the time's "
                          << box(stamp);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptionLayouts, ::testing::ValuesIn(CAPTION_LAYOUTS),
                         [](const ::testing::TestParamInfo<CaptionLayout>& i) { return std::string(i.param.name); });

std::string repeated(const std::string& s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

struct LongStamp {
    const char* name;
    std::vector<std::string> args;  // the size
    std::string format;
    unsigned width, height, columns;  // the saved picture; characters in its band's line
};

// 24 characters each %c in the C locale, 4 each %Y: both past 255.
const LongStamp LONG_STAMPS[] = {
    {"eleven_c_320", {"-r", "large"}, repeated("%c", 11), 320, 240, 52},
    {"hundred_Y_80", {}, repeated("%Y", 100), 80, 64, 15},
};

void PrintTo(const LongStamp& c, std::ostream* os)
{
    *os << c.name;
}

class LongStamps : public ::testing::TestWithParam<LongStamp> {};

// A --timestamp that makes more than any fixed buffer is still drawn, as its
// last characters (the time's finest fields), and the run says once that
// it was shortened.
TEST_P(LongStamps, AreDrawnShortenedAndSaidOnce)
{
    const LongStamp& c = GetParam();
    GraySim g;
    ASSERT_TRUE(g.s->up());
    std::vector<std::string> args = c.args;
    for (const std::string& a : {std::string("-q"), std::string("-n"), std::string("2"), std::string("--timestamp"),
                                 c.format, std::string("-o"), g.dir.path() + "/f%d.png", g.s->dev()})
        args.push_back(a);
    const time_t from = time(nullptr);
    Result r = grab(args);
    const time_t to = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 1; k <= 2; ++k) {
        Png p = read_png(g.dir.path() + "/f" + std::to_string(k) + ".png");
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        expect_readable(ink_of(p), "the time of frame " + std::to_string(k));
    }
    const std::string note = "vorn_cam_grab: the caption does not fit across the picture of " +
                             std::to_string(c.width) + "x" + std::to_string(c.height) + " (" +
                             std::to_string(c.columns) + " characters a line): the time is shortened to \"...";
    ASSERT_EQ(r.err.compare(0, note.size(), note), 0) << r.err;
    // Then the last characters of a line's width, a quote and the line's end.
    const size_t keep = c.columns - 3;
    ASSERT_EQ(r.err.size(), note.size() + keep + 2) << "not said once, or not a full line:\n" << r.err;
    const std::string shown = r.err.substr(note.size(), keep);
    bool ends_a_stamp = false;
    for (time_t t = from; t <= to && !ends_a_stamp; ++t) {
        struct tm local;
        std::vector<char> made(65536);
        ASSERT_TRUE(localtime_r(&t, &local));
        const size_t n = strftime(made.data(), made.size(), c.format.c_str(), &local);
        ends_a_stamp = n >= keep && std::string(made.data() + n - keep, keep) == shown;
    }
    EXPECT_TRUE(ends_a_stamp) << "\"" << shown << "\" is not the end of the time between the run's start and end";
}

INSTANTIATE_TEST_SUITE_P(Formats, LongStamps, ::testing::ValuesIn(LONG_STAMPS),
                         [](const ::testing::TestParamInfo<LongStamp>& i) { return std::string(i.param.name); });

}  // namespace
