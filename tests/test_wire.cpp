// The wire format module on its own, without a line: the configuration
// words, frame sizes, the type and resolution tables and the JPEG framing.
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boardsim.h"
#include "vornWire.h"
#include "wirecases.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each of the 36 words: the known-good bytes, and the simulator's own,
// independent reading of them gives back the setting.
TEST(ConfigWord, All36AgreeWithTheTableAndTheSimulatorsReading)
{
    // Six types, three resolutions and snapshot or video make 6 * 3 * 2 = 36 words. The count is
    // asserted first so that a shortened table cannot pass by looping over fewer cases.
    auto words = vorntest::all_words();
    ASSERT_EQ(words.size(), 36u);
    for (const vorntest::Word& w : words) {
        uint16_t cc = vorn_wire_config_word(w.type, w.res, w.video);
        SCOPED_TRACE(::testing::Message() << std::hex << cc);
        EXPECT_EQ(cc >> 8, w.hi);
        EXPECT_EQ(cc & 0xFF, w.lo);
        vornsim::BoardConfig c = vornsim::decode_config_word(cc);
        EXPECT_TRUE(c.valid);
        EXPECT_EQ(c.type, w.type);
        EXPECT_EQ(c.resolution, w.res);
        // A snapshot has one mode whatever the type; only video splits into a JPEG and a raw mode.
        unsigned mode = !w.video ? MODE_SNAPSHOT : w.type == COLOR_JPEG ? MODE_VIDEO_JPEG : MODE_VIDEO_RAW;
        EXPECT_EQ(c.mode, mode);
        EXPECT_EQ(c.width, vorn_wire_resolution(w.res)->width);
        // The height depends on the type as well as the resolution, so it comes from
        // vorn_wire_height and not from the resolution entry that gives the width.
        EXPECT_EQ(c.height, vorn_wire_height(w.type, w.res));
    }
}

// Checks the lookups by word and by code against one hand-written table, then the inputs that must
// find nothing.
TEST(Tables, TypesResolutionsAndPackedSizes)
{
    struct Row {
        const char* word;
        unsigned code, channels;
        const char* summary;
        uint32_t small, medium, large;  // packed bytes per frame
    };
    // Sizes are width * height * bits per pixel / 8. At 80 x 60, gray2 gives 4800 * 2 / 8 = 1200
    // and rgb12 gives 4800 * 12 / 8 = 7200. JPEG has no fixed frame size, so its rows expect 0.
    const Row rows[] = {
        {"gray2", COLOR_GRAY2, 1, "Gray scale", 1200, 4800, 19200},
        {"gray4", COLOR_GRAY4, 1, "Gray scale", 2400, 9600, 38400},
        {"gray8", COLOR_GRAY8, 1, "Gray scale", 4800, 19200, 76800},
        {"rgb12", COLOR_RGB12, 3, "Color RGB", 7200, 28800, 115200},
        {"rgb16", COLOR_RGB16, 3, "Color RGB", 9600, 38400, 153600},
        {"jpeg", COLOR_JPEG, 3, "Color JPEG", 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.word);
        const VornTypeInfo* t = vorn_wire_type_by_word(r.word);
        ASSERT_NE(t, nullptr);
        // Compares pointers, not contents: both lookups must return the same table entry.
        EXPECT_EQ(t, vorn_wire_type(r.code));
        EXPECT_EQ(t->channels, r.channels);
        EXPECT_STREQ(t->summary, r.summary);
        EXPECT_EQ(t->compressed, r.code == COLOR_JPEG);
        EXPECT_EQ(vorn_wire_packed_size(r.code, 80, vorn_wire_height(r.code, RES_SMALL)), r.small);
        EXPECT_EQ(vorn_wire_packed_size(r.code, 160, vorn_wire_height(r.code, RES_MEDIUM)), r.medium);
        EXPECT_EQ(vorn_wire_packed_size(r.code, 320, vorn_wire_height(r.code, RES_LARGE)), r.large);
    }
    // JPEG frames are taller than raw ones at the two lower resolutions: 64 lines against 60, and
    // 128 against 120.
    EXPECT_EQ(vorn_wire_height(COLOR_JPEG, RES_SMALL), 64u);
    EXPECT_EQ(vorn_wire_height(COLOR_JPEG, RES_MEDIUM), 128u);
    EXPECT_EQ(vorn_wire_height(COLOR_GRAY2, RES_LARGE), 240u);
    // A word must match whole and in lower case; neither a prefix such as "gray" nor a longer word
    // such as "gray22" is accepted.
    for (const char* bad : {"GRAY2", "Jpeg", "jpg", "gray", "", "gray22"})
        EXPECT_EQ(vorn_wire_type_by_word(bad), nullptr) << bad;
    for (unsigned bad : {0u, 4u, 8u, 255u})
        EXPECT_EQ(vorn_wire_type(bad), nullptr) << bad;
    for (unsigned bad : {0u, 2u, 4u, 6u, 7u})
        EXPECT_EQ(vorn_wire_resolution(bad), nullptr) << bad;
    EXPECT_EQ(vorn_wire_resolution_by_word("medium")->code, RES_MEDIUM);
    EXPECT_EQ(vorn_wire_resolution_by_word("Large"), nullptr);
}

// The framing of the board's JPEG answer, byte by byte: what is stored,
// after which byte the frame is complete, and what is left on the line.
struct Framing {
    const char* name;
    Bytes answer;
    Bytes stored;   // empty: the frame never completes
    size_t used;    // bytes of the answer taken up to completion
    size_t stream;  // vorn_wire_jpeg_length of the stored bytes
};

// Feeds each answer to a fresh framer one byte at a time, storing bytes as a receiver would, and
// stops at the first VORN_JPEG_DONE.
TEST(JpegFramer, EveryFramingCase)
{
    // In these cases a frame completes once the end marker has been seen and the stored count is a
    // multiple of 4. A 5-byte stream therefore takes three fill bytes: 8 are used and stored, the
    // stream length stays 5, and the ninth byte, 0x77, is left on the line.
    const Framing cases[] = {
        {"noise then an 8-byte stream",
         {0x12, 0x34, 0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9},
         {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9},
         10,
         8},
        {"three fill bytes, one byte left",
         {0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0xA1, 0xA2, 0xA3, 0x77},
         {0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0xA1, 0xA2, 0xA3},
         8,
         5},
        {"one fill byte", {0xFF, 0xD8, 1, 2, 0xFF, 0xD9, 0xA1, 0xEE}, {0xFF, 0xD8, 1, 2, 0xFF, 0xD9, 0xA1, 0xEE}, 8, 6},
        {"markers only, complete at once", {0xFF, 0xD8, 0xFF, 0xD9, 0x55}, {0xFF, 0xD8, 0xFF, 0xD9}, 4, 4},
        {"extra FFs before D8 are dropped", {0xFF, 0xFF, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0}, {0xFF, 0xD8, 0xFF, 0xD9}, 6, 4},
        // An even count of FFs: the second must not cancel the first.
        {"two FFs before D8", {0xFF, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0}, {0xFF, 0xD8, 0xFF, 0xD9}, 5, 4},
        {"four FFs before D8", {0xFF, 0xFF, 0xFF, 0xFF, 0xD8, 0xFF, 0xD9, 0}, {0xFF, 0xD8, 0xFF, 0xD9}, 7, 4},
        {"five FFs before D8", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD8, 0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xD9}, 8, 4},
        {"noise, then two FFs before D8", {0x12, 0xFF, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0}, {0xFF, 0xD8, 0xFF, 0xD9}, 6, 4},
        {"a cancelled marker, then two FFs",
         {0xFF, 0x12, 0xFF, 0xFF, 0xD8, 0xFF, 0xD9, 0},
         {0xFF, 0xD8, 0xFF, 0xD9},
         7,
         4},
        {"a cancelled marker", {0xFF, 0x12, 0xD8, 0x00, 0xFF, 0xD8, 0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xD9}, 8, 4},
        {"00 D9 does not end, FF FF D9 does",
         {0xFF, 0xD8, 0x00, 0xD9, 0xFF, 0xFF, 0xD9, 0x00},
         {0xFF, 0xD8, 0x00, 0xD9, 0xFF, 0xFF, 0xD9, 0x00},
         8,
         7},
        {"D8 inside the stream is data",
         {0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0},
         {0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0},
         8,
         6},
        {"a lone D8 before the marker", {0xD8, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0}, {0xFF, 0xD8, 0xFF, 0xD9}, 5, 4},
        {"no end marker", {0xFF, 0xD8, 1, 2, 3, 4, 5, 6}, {}, 0, 0},
        {"fill bytes missing", {0xFF, 0xD8, 1, 0xFF, 0xD9}, {}, 0, 0},
    };
    for (const Framing& c : cases) {
        SCOPED_TRACE(c.name);
        VornJpegFramer f;
        vorn_jpeg_framer_reset(&f);
        // 0xCC occurs in none of the answers, so a position the framer counted but never had
        // stored shows up in the comparison.
        Bytes stored(64, 0xCC);
        size_t used = 0;
        bool done = false;
        for (size_t i = 0; i < c.answer.size() && !done; i++) {
            int r = vorn_jpeg_framer_feed(&f, c.answer[i]);
            if (r != VORN_JPEG_DROP) {
                ASSERT_GE(f.byte_count, 1u);
                ASSERT_LE(f.byte_count, stored.size());
                // The index comes from the framer's count after the feed, not from i, because
                // dropped noise moves the two apart. It also lets the count go back: in FF 12 FF
                // FF D8 the first FF is stored before its marker is cancelled, and a later FF
                // takes slot 0 again.
                stored[f.byte_count - 1] = c.answer[i];
            }
            done = r == VORN_JPEG_DONE;
            used = i + 1;
        }
        // For these cases only the lack of completion is checked; their used and stream values of
        // 0 are not compared.
        if (c.stored.empty()) {
            EXPECT_FALSE(done);
            continue;
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(f.byte_count, c.stored.size());
        EXPECT_EQ(Bytes(stored.begin(), stored.begin() + (long)f.byte_count), c.stored);
        // The length excludes the fill bytes, so it can be less than the stored count, as with 5
        // of 8.
        EXPECT_EQ(vorn_wire_jpeg_length(c.stored.data(), c.stored.size()), c.stream);
    }
}

// Each input here must give length 0. The second holds a complete FF D8 FF D9 from its second byte
// on, which shows that the start marker has to be at the very beginning and is not searched for.
TEST(JpegLength, OfStoredStreams)
{
    const Bytes no_end = {0xFF, 0xD8, 1, 2};
    const Bytes not_a_stream = {0x00, 0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_EQ(vorn_wire_jpeg_length(no_end.data(), no_end.size()), 0u);
    EXPECT_EQ(vorn_wire_jpeg_length(not_a_stream.data(), not_a_stream.size()), 0u);
    EXPECT_EQ(vorn_wire_jpeg_length(nullptr, 0), 0u);
}

}  // namespace
