// The receive path as grab and the server run it: how often the bounded
// JPEG read reads the clock, the verdict-only check against the full
// decode, and what a damaged frame costs and leaves in the frame.
//
// Counts, not times: this program puts its own clock_gettime,
// jpeg_CreateDecompress and jpeg_read_scanlines in front of the C library's
// and the JPEG library's (the executable's definitions come first for every
// caller, the shared libraries' own included). Each counts the calls of the
// thread under test and hands over to the real one.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_run_access.h"
#include "jpegcorpus.h"
#include "simrig.h"
#include "testsupport.h"
#include "vornCAM.h"
#include "vornPlatformTest.h"
#include "vornUtils.h"

namespace {

thread_local bool counting = false;
thread_local unsigned long clock_reads = 0, decoders = 0, full_rows = 0;

template <typename F> F real(const char* name)
{
    return (F)dlsym(RTLD_NEXT, name);
}

// Counts on this thread from its construction to its end.
struct Counting {
    Counting()
    {
        clock_reads = decoders = full_rows = 0;
        counting = true;
    }
    ~Counting() { counting = false; }
};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts)
{
    static const auto next = real<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    if (counting)
        ++clock_reads;
    return next(id, ts);
}

extern "C" void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t size)
{
    static const auto next = real<void (*)(j_decompress_ptr, int, size_t)>("jpeg_CreateDecompress");
    if (counting)
        ++decoders;
    next(cinfo, version, size);
}

// Rows handed over at the picture's full size: a decode whose pixels are used.
extern "C" JDIMENSION jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY rows, JDIMENSION max_lines)
{
    static const auto next = real<JDIMENSION (*)(j_decompress_ptr, JSAMPARRAY, JDIMENSION)>("jpeg_read_scanlines");
    const JDIMENSION n = next(cinfo, rows, max_lines);
    if (counting && cinfo->output_width == cinfo->image_width)
        full_rows += n;
    return n;
}

namespace {

using vorntest::CorpusEntry;
using vorntest::CorpusKind;

const uint32_t kSeed = 32;
const unsigned long kLargest = 320ul * 240 * 3;  // the largest frame's buffer

// The capture run as the server sets it up (grab's JPEG output is the same),
// picture not turned: the bounded read, the returning decode, the frame only checked.
VornRunSettings server_run(const std::string& port, VornResolution resolution, bool pixels)
{
    VornRunSettings r;
    r.type = VORN_TYPE_JPEG;
    r.resolution = resolution;
    r.video = true;
    r.port = port;
    r.skip_damaged = true;
    r.pixels = pixels;
    return r;
}

bool bring_up(VornCaptureRun& run, const VornRunSettings& r)
{
    VornFailure failure{};
    if (!run.begin(r, failure)) {
        ADD_FAILURE() << failure.message;
        return false;
    }
    VornRunOutcome o;
    do
        o = run.next();
    while (o.step == VornRunStep::opened);
    if (o.step != VornRunStep::up) {
        ADD_FAILURE() << o.failure.message;
        return false;
    }
    return true;
}

// A frame that arrives without waiting costs a few clock reads, not one or
// two a byte: the bounded read looks at its deadline only where a read may
// wait, and so does the serial layer. Unpaced, the board's answer is on the
// line a moment after the command.
TEST(BoundedRead, ReadsTheClockAFewTimesAFrame)
{
    vorntest::Sim sim(vorntest::quick_sim());
    ASSERT_TRUE(sim.up());
    VornCaptureRun run;
    ASSERT_TRUE(bring_up(run, server_run(sim.dev(), VORN_RES_SMALL, false)));
    ASSERT_TRUE(VornCaptureRunAccess::driver(run).get_state().compression);

    const int kFrames = 40;
    unsigned long worst = 0, total = 0, bytes = 0;
    for (int i = 0; i < kFrames; ++i) {
        VornRunOutcome o;
        unsigned long reads = 0;
        {
            Counting c;
            o = run.next();
            reads = clock_reads;
        }
        ASSERT_EQ(o.step, VornRunStep::frame) << o.failure.message;
        worst = std::max(worst, reads);
        total += reads;
        bytes += o.frame.received;
    }
    EXPECT_LE(worst, 20u) << "clock reads in one 80x64 frame of " << bytes / kFrames << " bytes; " << total << " in "
                          << kFrames << " frames";
}

// The verdict of each check against the full decode's, member by member.
std::string differs(const VornJpegReport& full, bool full_ok, const VornJpegReport& check, bool check_ok)
{
    std::string d;
    auto one = [&](const char* what, long a, long b) {
        if (a != b)
            d += std::string(" ") + what + " " + std::to_string(a) + " against " + std::to_string(b) + ";";
    };
    one("result", full_ok, check_ok);
    one("fatal", full.fatal, check.fatal);
    one("code", full.code, check.code);
    one("warnings", full.warnings, check.warnings);
    one("width", full.width, check.width);
    one("height", full.height, check.height);
    one("components", full.components, check.components);
    one("colour space", full.color_space, check.color_space);
    if (std::string(full.message) != check.message)
        d += std::string(" message \"") + full.message + "\" against \"" + check.message + "\";";
    return d;
}

// Both ways of checking agree with the full decode on every stream of the
// seeded corpus of 1,500, the one bench/line's figures come from: clean
// streams, noise before the start marker and ten kinds of damage, at both
// sizes. The corpus must hold all three verdicts for the test to mean much.
TEST(VerdictCheck, AgreesWithTheFullDecodeOnTheCorpus)
{
    const std::vector<CorpusEntry> corpus = vorntest::jpeg_corpus(kSeed, 200, 100);
    ASSERT_EQ(corpus.size(), 1500u);
    std::vector<unsigned char> dst(kLargest);
    std::map<std::string, int> verdicts;
    for (const CorpusEntry& e : corpus) {
        const std::vector<uint8_t> s = vorntest::corpus_stream(e.answer);
        VornJpegReport full, check;
        const bool full_ok = vorn_JPEG_try_decode(s.data(), s.size(), dst.data(), dst.size(), &full);
        verdicts[!full_ok ? "error" : full.warnings ? "warned" : "clean"]++;
        for (int method : {VORN_JPEG_CHECK_COEFFICIENTS, VORN_JPEG_CHECK_EIGHTH}) {
            const bool ok = vorn_JPEG_check(s.data(), s.size(), dst.size(), method, &check);
            EXPECT_EQ(differs(full, full_ok, check, ok), "")
                << e.name << ", " << (method == VORN_JPEG_CHECK_EIGHTH ? "1/8 decode" : "coefficients");
            EXPECT_EQ(check.rows, 0) << e.name;
        }
    }
    EXPECT_GE(verdicts["clean"], 500);
    EXPECT_GE(verdicts["warned"], 100);
    EXPECT_GE(verdicts["error"], 100);
}

// The capture run of the server decodes no row at full size, on clean
// frames and on frames with damaged data alike, and says the same of each
// as a run that decodes them (the one that grab runs for PNG output).
TEST(VerdictCheck, ServerCaptureDecodesNoRowAndCountsTheSameWarnings)
{
    for (bool entropy : {false, true}) {
        std::vector<long> warnings[2];
        unsigned long rows[2] = {0, 0};
        for (bool pixels : {false, true}) {
            vornsim::SimOptions o = vorntest::quick_sim();
            o.corrupt_entropy = entropy;
            vorntest::Sim sim(o);
            ASSERT_TRUE(sim.up());
            VornCaptureRun run;
            ASSERT_TRUE(bring_up(run, server_run(sim.dev(), VORN_RES_LARGE, pixels)));
            for (int i = 0; i < 6; ++i) {
                Counting c;
                VornRunOutcome f = run.next();
                ASSERT_EQ(f.step, VornRunStep::frame) << f.failure.message;
                warnings[pixels].push_back(f.frame.warnings);
                rows[pixels] += full_rows;
                EXPECT_EQ(f.frame.picture_width, 320u);
                EXPECT_EQ(f.frame.picture_height, 240u);
            }
        }
        EXPECT_EQ(rows[0], 0u) << (entropy ? "--corrupt-entropy" : "clean");
        EXPECT_EQ(rows[1], 6u * 240) << "the run that uses the pixels decodes them";
        EXPECT_EQ(warnings[0], warnings[1]);
        EXPECT_EQ(warnings[0][0] > 0, entropy);
    }
}

// The board's answers of the corpus that the driver decodes (an end marker
// ends them) and whose decode fails, each after a clean frame that leaves
// its picture in the frame: at the two sizes, cut short with an end marker
// put after the cut, and with bits flipped.
std::vector<const CorpusEntry*> failing_frames(const std::vector<CorpusEntry>& corpus)
{
    std::vector<const CorpusEntry*> out;
    std::vector<unsigned char> dst(kLargest);
    for (const CorpusEntry& e : corpus) {
        if (e.kind != CorpusKind::cut_eoi && e.kind != CorpusKind::flip_bit && e.kind != CorpusKind::flip_bits &&
            e.kind != CorpusKind::corrupt_jpeg && e.kind != CorpusKind::marker_in_data)
            continue;
        const std::vector<uint8_t> s = vorntest::corpus_stream(e.answer);
        const unsigned long buffer = (unsigned long)e.width * e.height * 3;
        if (s.size() % 4 != 0 || vorn_wire_jpeg_length(s.data(), s.size()) == 0 || s.size() > buffer)
            continue;  // the driver waits for the rest of these, or refuses them unread
        VornJpegReport r;
        if (!vorn_JPEG_try_decode(s.data(), s.size(), dst.data(), buffer, &r))
            out.push_back(&e);
    }
    return out;
}

// The driver on the platform's simulated line: the simulator sends only the
// streams its encoder and its fault options make, and these are cut and
// flipped at chosen bytes. The line holds the echo of the configuration,
// a clean answer, then the damaged one.
class SimulatedBoard {
public:
    SimulatedBoard(const CorpusEntry& clean, const CorpusEntry& damaged, bool verdict)
    {
        const unsigned char res = clean.width == 80 ? RES_SMALL : RES_LARGE;
        const uint16_t word = vorn_wire_config_word(COLOR_JPEG, res, true);
        line_ = {(uint8_t)(word >> 8), (uint8_t)word};
        line_.insert(line_.end(), clean.answer.begin(), clean.answer.end());
        line_.insert(line_.end(), damaged.answer.begin(), damaged.answer.end());
        const VornSimLine l = {line_.data(), line_.size(), 0};
        vorn_platform_simulate(&l);
        cam.set_output(text_);
        cam.set_returning_decode(true);
        cam.set_jpeg_bounds(true);
        cam.set_jpeg_verdict_only(verdict);
        ok_ = cam.set_image_type(COLOR_JPEG, res, true) && cam.connect("sim") && cam.configure(nullptr);
    }
    ~SimulatedBoard()
    {
        cam.close();
        vorn_platform_simulate(nullptr);
    }
    bool ok() const { return ok_; }
    VornCAM cam;

private:
    std::vector<uint8_t> line_;
    std::ostringstream text_;
    bool ok_ = false;
};

const CorpusEntry& clean_of(const std::vector<CorpusEntry>& corpus, unsigned width)
{
    for (const CorpusEntry& e : corpus)
        if (e.kind == CorpusKind::clean && e.width == width && vorntest::corpus_stream(e.answer).size() > 100) {
            std::vector<unsigned char> dst(kLargest);
            VornJpegReport r;
            const std::vector<uint8_t> s = vorntest::corpus_stream(e.answer);
            if (vorn_JPEG_try_decode(s.data(), s.size(), dst.data(), dst.size(), &r) && r.warnings == 0 &&
                r.width == (int)e.width)
                return e;
        }
    return corpus.front();
}

// A frame whose decode fails is decoded once, and leaves in the frame what
// the decode over a cleared frame leaves (what the driver held after its
// second decode before): the rows decoded before the failure at the
// picture's width, black below, nothing of the frame before it. The
// verdict-only check says the same of it and leaves the frame black.
TEST(DamagedFrame, IsDecodedOnceAndLeavesTheRowsBeforeTheFailureOverBlack)
{
    const std::vector<CorpusEntry> corpus = vorntest::jpeg_corpus(kSeed, 200, 100);
    const std::vector<const CorpusEntry*> frames = failing_frames(corpus);
    unsigned all = 0, none = 0;
    for (const CorpusEntry* failing : frames) {
        const CorpusEntry& e = *failing;
        const CorpusEntry& clean = clean_of(corpus, e.width);
        const std::vector<uint8_t> s = vorntest::corpus_stream(e.answer);
        const unsigned long size = (unsigned long)e.width * e.height * 3;
        // What the driver made of it before: the decode run again over black.
        std::vector<unsigned char> expected(size, 0);
        VornJpegReport again;
        vorn_JPEG_try_decode(s.data(), s.size(), expected.data(), size, &again);
        all += again.rows > 0 && again.rows == again.height;
        none += again.rows == 0;

        VornJpegReport reports[2];
        for (bool verdict : {false, true}) {
            SimulatedBoard board(clean, e, verdict);
            ASSERT_TRUE(board.ok()) << e.name << ": code " << board.cam.get_error();
            unsigned char* image = nullptr;
            ASSERT_TRUE(board.cam.get_image(image))
                << e.name << ": the clean frame before it, code " << board.cam.get_error();
            unsigned long made = 0;
            {
                Counting c;
                EXPECT_FALSE(board.cam.get_image(image)) << e.name;
                made = decoders;
            }
            EXPECT_EQ(board.cam.get_error(), (uint32_t)ERR_JPEG) << e.name;
            EXPECT_EQ(made, 1u) << e.name << (verdict ? ", checked" : ", decoded");
            reports[verdict] = board.cam.get_jpeg_report();
            const unsigned char* frame = board.cam.get_state().buff2;
            if (verdict) {
                EXPECT_EQ(std::count(frame, frame + size, 0), (long)size) << e.name << ": the checked frame is black";
                continue;
            }
            const size_t first = std::mismatch(frame, frame + size, expected.begin()).first - frame;
            EXPECT_EQ(first, size) << e.name << ": the frame differs from byte " << first << " (row "
                                   << first / (e.width * 3) << "), " << again.rows << " rows decoded";
        }
        EXPECT_EQ(differs(reports[0], false, reports[1], false), "") << e.name;
    }
    // A single scan fails before its first row (its tables) or after its
    // last (the marker after it); a stream of several is read whole before
    // the first row.
    EXPECT_GE(frames.size(), 100u);
    EXPECT_GE(all, 20u) << "frames that failed after their last row";
    EXPECT_GE(none, 20u) << "frames that failed before their first row";
}

}  // namespace
