// The board simulator against a real pseudo-terminal, the real libjpeg and the
// real program. The PC side is opened here with plain open() and termios, as
// the reader would: exclusive (flock + TIOCEXCL) and raw.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim.h"
#include "jpegref.h"
#include "testsupport.h"
#include "vornVersion.h"
#include "vornUtils.h"

using namespace vornsim;
using Bytes = std::vector<uint8_t>;
// The simulator paces its line by this clock too.
using Clock = VornClock;

namespace {

// Uses the steady clock, so a change to the system time during a run cannot stretch or shorten a
// measured interval. The result is in seconds, the unit of the time-outs and pauses in these
// tests.
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------
// The PC side of the line.

int open_pc(const std::string& path)
{
    // O_NOCTTY keeps the line from becoming the test process's controlling terminal, where its
    // hang-up could arrive as SIGHUP. O_CLOEXEC keeps programs started later from inheriting this
    // end and holding the line open after the test has closed it.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t;
    // LOCK_NB makes a lock held elsewhere fail at once instead of blocking the test. TIOCEXCL then
    // turns away later opens by processes without root's exemption. After a failure here or below
    // the descriptor is closed, so a caller that gets -1 has nothing to release.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0 || ioctl(fd, TIOCEXCL) < 0 || tcgetattr(fd, &t) < 0) {
        close(fd);
        return -1;
    }
    // Raw mode switches off echo, line buffering and character translation. Frames are binary, so
    // a pixel value of 0x0D or 0x03 would otherwise be changed or taken for a control character.
    // The speed is only a recorded setting on a pseudo-terminal: PacedAtFastRates opens its line
    // here too and receives far more than 38400 bit/s.
    cfmakeraw(&t);
    cfsetspeed(&t, B38400);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_bytes(int fd, const Bytes& b)
{
    // A short write counts as a failure and is not retried. ASSERT leaves only this helper, so the
    // calling test runs on after a failed send.
    ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
}

// The two trailing zeros belong to the command: WhatCannotBeAnsweredGetsNothing sends AA 01 01 00
// and expects no answer.
const Bytes kCapture = {0xAA, 0x01, 0x00, 0x00};

// The word goes out high byte first, so 0xFC4B becomes AA CC FC 4B. The echo that configure()
// expects has the same order.
Bytes configure_cmd(uint16_t word)
{
    return {0xAA, 0xCC, uint8_t(word >> 8), uint8_t(word)};
}

// Reads until done(bytes) holds, the line ends (eof set) or timeout_s passes.
Bytes read_until(int fd, const std::function<bool(const Bytes&)>& done, double timeout_s, bool* eof = nullptr)
{
    Bytes got;
    // Cleared before the first read, so a caller may pass an uninitialised bool. It stays false
    // when the read ends by time-out or because done() was satisfied.
    if (eof)
        *eof = false;
    auto t0 = Clock::now();
    while (!done(got)) {
        // The remaining time is worked out afresh on each pass, so timeout_s bounds the whole
        // read. Neither a trickle of bytes nor repeated interrupted polls can extend it.
        double left = timeout_s - since(t0);
        if (left <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        // poll() takes whole milliseconds, and the added one rounds up. With 0.0004 s left the
        // cast gives 0, which would make poll() return at once and end the read early; with the
        // addition it waits 1 ms.
        int n = poll(&p, 1, int(left * 1000) + 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Takes whatever is there, up to 4096 bytes, without regard to what done() needs. The
        // result can therefore hold more than was asked for, and a test that compares the exact
        // size notices surplus bytes that arrived along with the wanted ones.
        uint8_t b[4096];
        ssize_t r = read(fd, b, sizeof b);
        if (r < 0 && errno == EINTR)
            continue;
        // End of file and a read error both count as the end of the line. Bytes collected before
        // it are still returned, which lets the hang-up tests count what came through.
        if (r <= 0) {
            if (eof)
                *eof = true;
            break;
        }
        got.insert(got.end(), b, b + r);
    }
    return got;
}

// May return fewer than n bytes after a time-out or hang-up, and more than n if they arrived
// together. It reports no failure itself, so the caller has to check the size.
Bytes read_n(int fd, size_t n, double timeout_s, bool* eof = nullptr)
{
    return read_until(
        fd, [n](const Bytes& b) { return b.size() >= n; }, timeout_s, eof);
}

// Everything that arrives within timeout_s.
Bytes read_for(int fd, double timeout_s)
{
    // The predicate is never satisfied, so this takes the full timeout_s unless the line ends
    // first. Tests use it to show that nothing, or nothing more, is sent, and pay for that in
    // waiting time.
    return read_until(
        fd, [](const Bytes&) { return false; }, timeout_s);
}

// Position of the first FF D9 pair, or npos.
size_t find_eoi(const Bytes& b, size_t from = 0)
{
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
    // vector.
    for (size_t i = from; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD9)
            return i;
    return std::string::npos;
}

// A JPEG answer is whole once its end marker and fill (a multiple of 4 from
// the start marker) have arrived.
bool jpeg_answer_done(const Bytes& b, size_t soi = 0)
{
    // Fill is at most three bytes, so the first multiple of 4 reached once the end marker is in is
    // the end of the answer. With soi = 2 and a stream of 1001 bytes, 1001 % 4 is 1, so the answer
    // is whole at 1004 bytes from the start marker, 1006 in all. The marker is searched for from
    // soi on, so once it is found size() - soi cannot wrap.
    size_t eoi = find_eoi(b, soi);
    return eoi != std::string::npos && (b.size() - soi) % 4 == 0;
}

// ---------------------------------------------------------------------------
// Decoding with the library, for checks.

using vorntest::Decoded;
using vorntest::reference_decode;

double mean_abs_diff(const Bytes& a, const Bytes& b)
{
    // Pictures of different size, or empty ones, yield a huge difference. That makes the caller's
    // upper bound fail, and it keeps the division below from dividing by zero.
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

// ---------------------------------------------------------------------------
// Raw types: packing, the reader's expansion and the quantisation.

struct RawType {
    // Equals the low three bits of the configuration word: 0xFC4B ends in binary 011, type 3,
    // gray8.
    unsigned type;
    const char* name;
    unsigned channels;
    std::vector<uint8_t> mask;  // per channel: the bits that survive
    // Bytes on the wire for n pixels. For 80x60, 4800 pixels, the types need 1200, 2400, 4800,
    // 7200 and 9600 bytes in table order; these are the frame sizes the tests wait for.
    size_t (*packed_size)(size_t n);
    void (*expand)(unsigned char*, unsigned char*, unsigned, unsigned);  // null: gray8, as received
};

// TestPatternMovesInEveryFrame picks the coarsest gray and colour types by index, 0 and 3, so an
// entry added before rgb12 or a change of order has to be followed there.
const RawType kRawTypes[] = {
    {1, "gray2", 1, {0xC0}, [](size_t n) { return n / 4; }, vorn_gray2_to_gray8},
    {2, "gray4", 1, {0xF0}, [](size_t n) { return n / 2; }, vorn_gray4_to_gray8},
    {3, "gray8", 1, {0xFF}, [](size_t n) { return n; }, nullptr},
    {5, "rgb12", 3, {0xF0, 0xF0, 0xF0}, [](size_t n) { return 3 * n / 2; }, vorn_rgb12_to_rgb24},
    {6, "rgb16", 3, {0xF8, 0xFC, 0xF8}, [](size_t n) { return 2 * n; }, vorn_rgb16_to_rgb24},
};

// What is left of a picture after packing and expansion: the dropped low bits come back as zeros
// and are not filled in from the high ones. Channels are interleaved, so i % channels selects the
// mask; a white rgb16 pixel FF FF FF becomes F8 FC F8.
Bytes quantised(const Picture& pic, const RawType& t)
{
    Bytes q = pic.pixels;
    for (size_t i = 0; i < q.size(); ++i)
        q[i] &= t.mask[i % t.channels];
    return q;
}

Bytes expanded(const Bytes& packed, const RawType& t, unsigned w, unsigned h)
{
    if (!t.expand)
        return packed;
    // The reader's functions take non-const pointers, hence the copy. The output starts as 0x5A, a
    // value that none of the masks can leave behind (0x5A & 0xF0 is 0x50, 0x5A & 0xFC is 0x58), so
    // a byte the expansion did not write shows up in the comparison with quantised().
    Bytes src = packed, out(size_t(w) * h * t.channels, 0x5A);
    t.expand(src.data(), out.data(), w, h);
    return out;
}

Bytes pack(const RawType& t, const Picture& p)
{
    size_t n = size_t(p.width) * p.height;
    // gray8 has no case: its pixels are already in wire form and are returned unchanged below.
    switch (t.type) {
    case 1:
        return pack_gray2(p.pixels.data(), n);
    case 2:
        return pack_gray4(p.pixels.data(), n);
    case 5:
        return pack_rgb12(p.pixels.data(), n);
    case 6:
        return pack_rgb16(p.pixels.data(), n);
    }
    return p.pixels;
}

// ---------------------------------------------------------------------------
// A simulator serving on its own thread, and the PC's end of its line.

struct Line {
    // The destructor's body runs before the members are destroyed, so the PC's end is closed first
    // and the simulator goes after it.
    std::unique_ptr<BoardSim> sim;
    // -1 means there is nothing to close. A test that closes pc itself must store -1 or a new
    // descriptor here; otherwise the destructor would close the number a second time, by when it
    // may belong to another file.
    int pc = -1;
    ~Line()
    {
        if (pc >= 0)
            close(pc);
    }
};

// The base for most tests: no line-rate pacing, so a large frame arrives at once, and no log.
// Tests of timing set pace again themselves.
SimOptions quick()
{
    SimOptions o;
    o.pace = false;
    o.quiet = true;
    return o;
}

// The order matters: open() creates the device, start() serves it, and only then can the PC open
// the name that device() gives. A failure is recorded with ADD_FAILURE, since ASSERT cannot be
// used in a function that returns a value, and null comes back; callers check for it before using
// the line.
std::unique_ptr<Line> connect(const SimOptions& o)
{
    auto l = std::make_unique<Line>();
    l->sim = std::make_unique<BoardSim>(o);
    if (!l->sim->open()) {
        ADD_FAILURE() << "open: " << l->sim->error();
        return nullptr;
    }
    if (!l->sim->start()) {
        ADD_FAILURE() << "start: " << l->sim->error();
        return nullptr;
    }
    l->pc = open_pc(l->sim->device());
    if (l->pc < 0) {
        ADD_FAILURE() << "open_pc " << l->sim->device() << ": " << strerror(errno);
        return nullptr;
    }
    return l;
}

// Sends the configuration command and checks the echo.
void configure(int pc, uint16_t word)
{
    // The comparison covers everything that was read, so a byte left over from an earlier answer
    // fails it as well as a wrong echo. Tests also use the echo as a sign that the simulator has
    // taken the new word.
    send_bytes(pc, configure_cmd(word));
    Bytes echo = read_n(pc, 2, 3);
    ASSERT_EQ(echo, Bytes({uint8_t(word >> 8), uint8_t(word)}));
}

bool exists(const std::string& path)
{
    // lstat() looks at the link itself, so a symbolic link whose target has gone still counts as
    // existing. The tests for links left behind or dangling depend on that.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Waits, bounded, for cond.
bool eventually(const std::function<bool()>& cond, double timeout_s)
{
    // The condition is tried before the clock is looked at, so one that already holds costs no
    // wait, and it gets at least one try however small timeout_s is. Between tries it sleeps 5 ms.
    auto t0 = Clock::now();
    while (!cond()) {
        if (since(t0) > timeout_s)
            return false;
        usleep(5000);
    }
    return true;
}

std::string temp_dir()
{
    // mkdtemp() replaces the X's in place, so the template has to be a writable array. The caller
    // deletes its files and then the directory, as rmdir() takes only an empty one.
    char tmpl[] = "/tmp/test_sim.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// The 36 valid configuration words, as the two bytes sent.
struct WordCase {
    uint8_t hi, lo;
    // The values decode_config_word() must find in the two bytes; res is the code 1, 3 or 5, not a
    // size in pixels.
    unsigned type, res, mode;
};

// The rows share one layout. Bits 0-2 hold the type, bits 3-5 the resolution, bits 6-8 the
// resolution again and bits 9-10 the mode; bits 11-14 are set, and bit 15 is set for raw types and
// clear for JPEG. For 0xFB69: type 001 = 1, resolution 101 = 5 in both places, mode 01 = 1. Raw
// types go with modes 1 and 2, type 7 with 1 and 3.
const WordCase kWords[] = {
    {0xFA, 0x49, 1, 1, 1}, {0xFA, 0xD9, 1, 3, 1}, {0xFB, 0x69, 1, 5, 1}, {0xFC, 0x49, 1, 1, 2}, {0xFC, 0xD9, 1, 3, 2},
    {0xFD, 0x69, 1, 5, 2}, {0xFA, 0x4A, 2, 1, 1}, {0xFA, 0xDA, 2, 3, 1}, {0xFB, 0x6A, 2, 5, 1}, {0xFC, 0x4A, 2, 1, 2},
    {0xFC, 0xDA, 2, 3, 2}, {0xFD, 0x6A, 2, 5, 2}, {0xFA, 0x4B, 3, 1, 1}, {0xFA, 0xDB, 3, 3, 1}, {0xFB, 0x6B, 3, 5, 1},
    {0xFC, 0x4B, 3, 1, 2}, {0xFC, 0xDB, 3, 3, 2}, {0xFD, 0x6B, 3, 5, 2}, {0xFA, 0x4D, 5, 1, 1}, {0xFA, 0xDD, 5, 3, 1},
    {0xFB, 0x6D, 5, 5, 1}, {0xFC, 0x4D, 5, 1, 2}, {0xFC, 0xDD, 5, 3, 2}, {0xFD, 0x6D, 5, 5, 2}, {0xFA, 0x4E, 6, 1, 1},
    {0xFA, 0xDE, 6, 3, 1}, {0xFB, 0x6E, 6, 5, 1}, {0xFC, 0x4E, 6, 1, 2}, {0xFC, 0xDE, 6, 3, 2}, {0xFD, 0x6E, 6, 5, 2},
    {0x7A, 0x4F, 7, 1, 1}, {0x7A, 0xDF, 7, 3, 1}, {0x7B, 0x6F, 7, 5, 1}, {0x7E, 0x4F, 7, 1, 3}, {0x7E, 0xDF, 7, 3, 3},
    {0x7F, 0x6F, 7, 5, 3},
};

}  // namespace

// ---------------------------------------------------------------------------

TEST(ConfigWord, EveryWordOfTheTableDecodes)
{
    for (const auto& c : kWords) {
        // hi is the byte sent first and becomes the upper half: FA 49 gives 0xFA49.
        uint16_t w = uint16_t(c.hi << 8 | c.lo);
        SCOPED_TRACE(testing::Message() << std::hex << "word " << w);
        BoardConfig d = decode_config_word(w);
        ASSERT_TRUE(d.valid);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.resolution, c.res);
        EXPECT_EQ(d.mode, c.mode);
        unsigned w_exp = c.res == 1 ? 80 : c.res == 3 ? 160 : 320;
        unsigned h_exp = c.res == 1 ? 60 : c.res == 3 ? 120 : 240;
        // JPEG frames have 64 and 128 rows where raw ones have 60 and 120. Those heights are
        // multiples of 16, as 240 already is, so the largest size is the same for both.
        if (c.type == 7 && c.res != 5)
            h_exp = c.res == 1 ? 64 : 128;
        EXPECT_EQ(d.width, w_exp);
        EXPECT_EQ(d.height, h_exp);
    }
}

TEST(ConfigWord, NoOtherWordIsValid)
{
    std::set<uint16_t> valid;
    for (const auto& c : kWords)
        valid.insert(uint16_t(c.hi << 8 | c.lo));
    // Proves that the table has no duplicate. A repeated row would otherwise hide a missing word
    // here and in the tests that walk the table.
    ASSERT_EQ(valid.size(), 36u);
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would not end. ASSERT stops at the first wrong word instead of reporting thousands.
    for (unsigned w = 0; w <= 0xFFFF; ++w)
        ASSERT_EQ(decode_config_word(uint16_t(w)).valid, valid.count(uint16_t(w)) == 1) << std::hex << "word " << w;
}

TEST(Packing, InvertsTheReadersWorkedExamples)
{
    struct Case {
        const char* name;
        Bytes (*pack)(const uint8_t*, size_t);
        // Counts pixels, not bytes: two rgb12 pixels are six input bytes.
        size_t n;
        // The first pixel takes the highest bits. In gray2, 00 40 80 C0 gives the pairs 00 01 10
        // 11, which is 0x1B; a fifth pixel sits alone at the top of the next byte with zeros below
        // it. In rgb16, 10 44 A0 keeps 00010, 010001 and 10100, together 0x1234, stored high byte
        // first.
        Bytes pixels, packed;
    } cases[] = {
        {"gray2", pack_gray2, 8, {0x00, 0x40, 0x80, 0xC0, 0xC0, 0x80, 0x40, 0x00}, {0x1B, 0xE4}},
        {"gray2 low bits dropped", pack_gray2, 4, {0xFF, 0x7F, 0xBF, 0x3F}, {0xD8}},
        {"gray2 part-used last byte", pack_gray2, 5, {0xC0, 0, 0, 0, 0xC0}, {0xC0, 0xC0}},
        {"gray4", pack_gray4, 4, {0x10, 0xF0, 0xA0, 0x50}, {0x1F, 0xA5}},
        {"gray4 low bits dropped", pack_gray4, 2, {0x1F, 0xFF}, {0x1F}},
        {"rgb12 2 pixels", pack_rgb12, 2, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, {0x12, 0x34, 0x56}},
        {"rgb12 4 pixels",
         pack_rgb12,
         4,
         {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0},
         {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
        {"rgb16",
         pack_rgb16,
         5,
         {0x10, 0x44, 0xA0, 0xF8, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x00, 0xF8, 0xF8, 0xFC, 0xF8},
         {0x12, 0x34, 0xF8, 0x00, 0x07, 0xE0, 0x00, 0x1F, 0xFF, 0xFF}},
        {"rgb16 low bits dropped", pack_rgb16, 1, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.pack(c.pixels.data(), c.n), c.packed) << c.name;
}

TEST(Packing, ReaderExpansionGivesBackTheQuantisedPicture)
{
    // A fixed seed makes the random pixels the same in each run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (const auto& t : kRawTypes) {
        SCOPED_TRACE(t.name);
        Picture p;
        p.width = 80;
        p.height = 60;
        p.channels = t.channels;
        p.pixels.resize(size_t(80) * 60 * t.channels);
        for (auto& v : p.pixels)
            v = uint8_t(rng());
        Bytes packed = pack(t, p);
        // Must hold before the expansion below: the reader's functions are given only the width
        // and height, not the length of the packed data, and a short buffer would be read past its
        // end.
        ASSERT_EQ(packed.size(), t.packed_size(80 * 60));
        // Sets the packing against the reader's own expansion. A bit order wrong in only one of
        // the two shows up here, even where a worked example does not cover it.
        EXPECT_EQ(expanded(packed, t, 80, 60), quantised(p, t));
    }
}

TEST(Sources, TestPatternMovesInEveryFrame)
{
    for (unsigned channels : {1u, 3u}) {
        // If two frames differ after the coarsest quantisation they differ in the finer types too,
        // because the bits kept by gray2 and rgb12 are a subset of those kept by gray8 and rgb16.
        const RawType& coarsest = channels == 1 ? kRawTypes[0] : kRawTypes[3];
        Picture prev = test_pattern(80, 60, channels, 0);
        ASSERT_EQ(prev.channels, channels);
        ASSERT_EQ(prev.pixels.size(), size_t(80) * 60 * channels);
        // Neighbouring frames only are compared. A pattern that returns to an earlier picture
        // after a while would pass; one that stands still for a single step would not.
        for (unsigned long k = 1; k < 70; ++k) {
            Picture cur = test_pattern(80, 60, channels, k);
            EXPECT_NE(quantised(cur, coarsest), quantised(prev, coarsest)) << "channels " << channels << " frame " << k;
            prev = cur;
        }
    }
    // The gray pattern is not flat even at two bits.
    Bytes q = quantised(test_pattern(80, 60, 1, 5), kRawTypes[0]);
    // Four distinct values are every level two bits can hold: 00, 40, 80 and C0.
    EXPECT_EQ(std::set<uint8_t>(q.begin(), q.end()).size(), 4u);
}

TEST(Sources, HexNoise)
{
    Bytes b;
    EXPECT_TRUE(parse_hex_bytes("FF 12 D8 00", b));
    EXPECT_EQ(b, Bytes({0xFF, 0x12, 0xD8, 0x00}));
    // Digits may be lower case, commas separate as well as spaces, and bytes may be run together:
    // ff,ffd8 is three bytes.
    EXPECT_TRUE(parse_hex_bytes("ff,ffd8", b));
    EXPECT_EQ(b, Bytes({0xFF, 0xFF, 0xD8}));
    // One digit alone, a digit left over at the end, letters that are not hexadecimal, and a
    // separator other than a space or comma.
    for (const char* bad : {"F", "FF 1", "GG", "FF;12"})
        EXPECT_FALSE(parse_hex_bytes(bad, b)) << bad;
    // b still holds the result of the last successful parse, so a rejected text leaves the output
    // as it was.
    EXPECT_EQ(b, Bytes({0xFF, 0xFF, 0xD8}));
}

// Every valid word over the line: the echo, then one frame that the reader's
// expansion (raw) or the library (JPEG) turns back into the picture sent.
TEST(Wire, EveryConfigurationGivesItsFrame)
{
    // One simulator serves the whole table, so this also checks the change from each configuration
    // to the next on an open line, raw to JPEG included.
    auto l = connect(quick());
    ASSERT_TRUE(l);
    for (const auto& c : kWords) {
        uint16_t word = uint16_t(c.hi << 8 | c.lo);
        SCOPED_TRACE(testing::Message() << std::hex << "word " << word);
        configure(l->pc, word);
        BoardConfig cfg = l->sim->config();
        ASSERT_TRUE(cfg.valid);
        ASSERT_EQ(cfg.type, c.type);
        unsigned w = cfg.width, h = cfg.height;
        size_t n = size_t(w) * h;
        // Taken before the capture, so the check below holds whatever number of frames came before
        // in the loop.
        unsigned long before = l->sim->frames_sent();
        send_bytes(l->pc, kCapture);
        if (c.type != 7) {
            // The result is dereferenced without a check for the end. That holds because the types
            // in kWords other than 7 are 1, 2, 3, 5 and 6, and kRawTypes has an entry for each; a
            // new raw type has to be added to both tables.
            const RawType& t = *std::find_if(std::begin(kRawTypes), std::end(kRawTypes),
                                             [&](const RawType& r) { return r.type == c.type; });
            Bytes got = read_n(l->pc, t.packed_size(n), 10);
            ASSERT_EQ(got.size(), t.packed_size(n));
            // A surplus byte would otherwise turn up as the start of the next word's echo and be
            // blamed on the wrong configuration. The pause also means that the frame count read
            // next need not have been updated at the moment the last byte arrived.
            EXPECT_TRUE(read_for(l->pc, 0.05).empty()) << "nothing after a raw frame";
            ASSERT_EQ(l->sim->frames_sent(), before + 1);
            Picture pic = l->sim->pictures_sent().back();
            ASSERT_EQ(pic.width, w);
            ASSERT_EQ(pic.height, h);
            ASSERT_EQ(pic.channels, t.channels);
            EXPECT_EQ(got, l->sim->answers().back());
            // Closes the circle for raw frames: the bytes on the wire, expanded as the reader does
            // it, must be the recorded picture less the bits this type drops.
            EXPECT_EQ(expanded(got, t, w, h), quantised(pic, t));
        } else {
            Bytes got = read_until(
                l->pc, [](const Bytes& b) { return jpeg_answer_done(b); }, 10);
            ASSERT_TRUE(jpeg_answer_done(got));
            EXPECT_TRUE(read_for(l->pc, 0.05).empty()) << "nothing after the fill";
            ASSERT_EQ(l->sim->frames_sent(), before + 1);
            Picture pic = l->sim->pictures_sent().back();
            ASSERT_EQ(pic.channels, 3u);
            EXPECT_EQ(got, l->sim->answers().back());
            // Framing: FF D8 first, the first FF D9 ends the stream, zero fill
            // to a multiple of 4.
            ASSERT_GE(got.size(), 4u);
            EXPECT_EQ(got[0], 0xFF);
            EXPECT_EQ(got[1], 0xD8);
            size_t end = find_eoi(got) + 2;
            // The outer % 4 covers a stream that already is a multiple of 4. For end = 1001 the
            // fill is 4 - 1 = 3 and the size 1004; for end = 1000 the inner term is 4, and the
            // outer one makes it 0.
            EXPECT_EQ(got.size(), end + (4 - end % 4) % 4);
            for (size_t i = end; i < got.size(); ++i)
                EXPECT_EQ(got[i], 0) << "fill byte " << i;
            // Without the fill, the answer must be byte for byte what the encoder makes of the
            // recorded picture at quality 75. quick() sets no quality, so this also pins down the
            // default.
            EXPECT_EQ(Bytes(got.begin(), got.begin() + end), compress_jpeg(pic, 75));
            Decoded d = reference_decode(got);
            ASSERT_TRUE(d.ok);
            // The library decodes a damaged stream as far as it can and only counts warnings, so
            // ok by itself would not show that the data is intact.
            EXPECT_EQ(d.warnings, 0);
            EXPECT_EQ(d.width, (int)w);
            EXPECT_EQ(d.height, (int)h);
            // JPEG loses detail, so the decoded pixels can only be near the picture sent: on
            // average less than 10 steps of 255 away. A stale picture or swapped colours should
            // land well above that.
            EXPECT_LT(mean_abs_diff(d.rgb, pic.pixels), 10.0);
        }
    }
    // Successive frames differ, so a stale one can be told apart.
    auto pics = l->sim->pictures_sent();
    // Pairs of different size, where the type or resolution changes between two words, are
    // skipped, as they differ anyway.
    for (size_t i = 1; i < pics.size(); ++i)
        if (pics[i].pixels.size() == pics[i - 1].pixels.size()) {
            EXPECT_NE(pics[i].pixels, pics[i - 1].pixels) << "frame " << i;
        }
}

TEST(Wire, WhatCannotBeAnsweredGetsNothing)
{
    auto l = connect(quick());
    ASSERT_TRUE(l);
    struct Case {
        const char* name;
        // None of these may configure the board, because the first case and the check after the
        // loop rely on it being unconfigured. FA 4F is the JPEG word 7A 4F with bit 15 set, and FE
        // 49 is a gray2 word with mode 3.
        Bytes sent;
    } silent[] = {
        {"capture before configuration", kCapture},
        {"invalid word (jpeg with bit 15)", {0xAA, 0xCC, 0xFA, 0x4F}},
        {"invalid word (raw type in jpeg mode)", {0xAA, 0xCC, 0xFE, 0x49}},
        {"unknown bytes", {0x00, 0x55, 0x13}},
        {"unknown command", {0xAA, 0x02, 0x00, 0x00}},
        {"capture with a bad tail", {0xAA, 0x01, 0x01, 0x00}},
    };
    for (const auto& c : silent) {
        send_bytes(l->pc, c.sent);
        EXPECT_TRUE(read_for(l->pc, 0.15).empty()) << c.name;
    }
    EXPECT_FALSE(l->sim->config().valid);

    // Resynchronised on the next 0xAA; a command split across writes is whole.
    send_bytes(l->pc, {0x77, 0xAA, 0xCC, 0xFC});
    // Three of the four command bytes are in by now. The silence shows that the simulator holds
    // them back and does not answer a part of a command; the last byte, sent next, completes it.
    EXPECT_TRUE(read_for(l->pc, 0.1).empty());
    send_bytes(l->pc, {0x49});
    EXPECT_EQ(read_n(l->pc, 2, 3), Bytes({0xFC, 0x49}));
    send_bytes(l->pc, kCapture);
    // 0xFC49 is gray2 at 80x60: 4800 pixels at four to a byte make 1200 bytes.
    EXPECT_EQ(read_n(l->pc, 1200, 3).size(), 1200u);
    EXPECT_EQ(l->sim->frames_sent(), 1u);

    // The recorded input must hold each byte sent, including the ignored ones, in the order sent:
    // the silent cases, the split command, then the capture.
    Bytes all;
    for (const auto& c : silent)
        all.insert(all.end(), c.sent.begin(), c.sent.end());
    for (uint8_t b : {0x77, 0xAA, 0xCC, 0xFC, 0x49})
        all.push_back(b);
    all.insert(all.end(), kCapture.begin(), kCapture.end());
    EXPECT_EQ(l->sim->received(), all);
}

// The PC closes its device and opens it again, exclusively each time; an idle
// simulator blocks rather than spins, with the device open or closed.
TEST(Wire, PcClosesAndReopens)
{
    auto l = connect(quick());
    ASSERT_TRUE(l);
    // Counts the processor time of the whole process, so the simulator's own thread is included
    // though the lambda runs on the test's thread.
    auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        configure(l->pc, 0xFC4B);
        send_bytes(l->pc, kCapture);
        EXPECT_EQ(read_n(l->pc, 4800, 3).size(), 4800u);
        double c0 = cpu();
        usleep(300000);
        // A thread that polls without blocking would use close to the full 0.3 s of the sleep. The
        // limit of 0.05 s leaves room for ordinary wake-ups.
        EXPECT_LT(cpu() - c0, 0.05) << "idle with the device open";
        close(l->pc);
        c0 = cpu();
        usleep(300000);
        EXPECT_LT(cpu() - c0, 0.05) << "idle with the device closed";
        // Stored straight into the Line, which replaces the number closed above. If the open fails
        // the field holds -1 and the destructor has nothing to close.
        l->pc = open_pc(l->sim->device());
        ASSERT_GE(l->pc, 0) << strerror(errno);
    }
    EXPECT_EQ(l->sim->frames_sent(), 3u);
}

// A pseudo-terminal outlives the PC's close while the master is open, and so
// would its TIOCEXCL, refusing the PC's next open. Root is exempt from
// TIOCEXCL, so the PC runs here as an unprivileged child (only system calls
// after the fork: the parent has threads).
TEST(Wire, ExclusiveUseEndsWithThePcsClose)
{
    // Built without connect(), which would open the PC's end in this process. Here the child has
    // to be the only one to open the device.
    auto sim = std::make_unique<BoardSim>(quick());
    ASSERT_TRUE(sim->open()) << sim->error();
    ASSERT_TRUE(sim->start());
    std::string dev = sim->device();
    // Run as root, the child gives up its privileges below and could no longer open a device that
    // only its owner may use.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(dev.c_str(), 0666), 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order is fixed: supplementary groups, then group, then user. Once setuid() has given
        // up root, the process may no longer change the other two.
        if (geteuid() == 0 && (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0))
            _exit(2);
        for (int round = 0; round < 3; ++round) {
            int fd = open_pc(dev);
            if (fd < 0)
                _exit(10 + round);
            // While fd is held exclusively, a second open must fail, and with EBUSY in particular;
            // another error would mean it was refused for a different reason. This also proves
            // that the child really is subject to TIOCEXCL.
            int other = open(dev.c_str(), O_RDWR | O_NOCTTY);
            if (other >= 0 || errno != EBUSY)
                _exit(20 + round);
            // Opening again is not enough: the simulator also has to answer on the reopened line,
            // so each round asks for an echo.
            const uint8_t cmd[4] = {0xAA, 0xCC, 0xFA, 0x4B};
            uint8_t echo[2];
            size_t got = 0;
            if (write(fd, cmd, 4) != 4)
                _exit(30 + round);
            pollfd p = {fd, POLLIN, 0};
            // The two bytes may come in separate reads, so the loop goes on from where the last
            // one stopped. The 3 s limit applies to each wait.
            while (got < 2 && poll(&p, 1, 3000) > 0) {
                ssize_t r = read(fd, echo + got, 2 - got);
                if (r <= 0)
                    break;
                got += size_t(r);
            }
            if (got != 2 || echo[0] != 0xFA || echo[1] != 0x4B)
                _exit(40 + round);
            close(fd);
            usleep(100000);  // the simulator sees the close at once; this is margin
        }
        // _exit() skips the exit handlers and output buffers copied from the parent, which would
        // otherwise run or be printed a second time. The tens of the status name the failed step
        // and the units the round: 21 is a second open that was not refused in round 1.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges, 1x: open refused in round x, "
                                         "2x: a second open was not refused, 3x/4x: no echo";
}

TEST(Wire, StopHangsUpAtOnceEvenMidFrame)
{
    SimOptions o = quick();
    o.pace = true;
    auto l = connect(o);
    ASSERT_TRUE(l);
    configure(l->pc, 0xFD6E);  // rgb16 320x240: 40 s of line time
    send_bytes(l->pc, kCapture);
    // Proves that the frame is under way before the stop. At 38400 bit/s, 3840 bytes a second, 100
    // bytes are there after about 0.03 s, while the whole frame needs 153600 / 3840 = 40 s.
    EXPECT_FALSE(read_n(l->pc, 100, 3).empty());
    auto t0 = Clock::now();
    l->sim->stop();
    // One second is far below the time left for the frame, so the stop must break off the transfer
    // and cannot be waiting for it to finish.
    EXPECT_LT(since(t0), 1.0);
    bool eof;
    // Reads away what was already in the line until the hang-up shows; eof tells that apart from
    // the 2 s running out.
    read_until(
        l->pc, [](const Bytes&) { return false; }, 2, &eof);
    EXPECT_TRUE(eof);
    // A frame that was cut off does not count as sent.
    EXPECT_EQ(l->sim->frames_sent(), 0u);
}

// At fast rates too the answer takes its line time, and no byte arrives
// before the line could have carried it (counted from the command, which the
// simulator can only have seen later). A bound, not a speed test.
TEST(Wire, PacedAtFastRates)
{
    for (unsigned baud : {921600u, 3000000u}) {
        SCOPED_TRACE(baud);
        SimOptions o = quick();
        o.pace = true;
        o.baud = baud;
        auto l = connect(o);
        ASSERT_TRUE(l);
        configure(l->pc, 0xFD6E);  // rgb16 320x240: 153600 bytes
        // A byte takes ten bit times on the line: a start bit, eight data bits and a stop bit. At
        // 921600 bit/s that is 92160 bytes a second and 1.67 s for the frame; at 3000000 bit/s it
        // is 0.512 s.
        const double rate = baud / 10.0, line_time = 153600 / rate;
        auto t0 = Clock::now();
        send_bytes(l->pc, kCapture);
        size_t got = 0, ahead = 0;
        while (got < 153600 && since(t0) < line_time + 10) {
            pollfd p = {l->pc, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
            uint8_t b[65536];
            ssize_t n = read(l->pc, b, sizeof b);
            if (n <= 0)
                break;
            got += size_t(n);
            // Remembers the largest lead over the line rate seen after any read, not just the one
            // at the end, so a burst in the middle is caught. One byte is allowed for rounding:
            // 0.5 s into the slower rate, up to 46081 bytes are in order.
            ahead = std::max(ahead, got > rate * since(t0) + 1 ? size_t(got - rate * since(t0)) : size_t(0));
        }
        double t = since(t0);
        EXPECT_EQ(got, 153600u);
        EXPECT_EQ(ahead, 0u) << "bytes ahead of the line rate";
        // The lower limit is tight, as a frame that arrives early is the error looked for here.
        // The upper one allows 3 s for a busy machine.
        EXPECT_GE(t, line_time * 0.98);
        EXPECT_LE(t, line_time + 3);
    }
}

TEST(Link, MadeAndRemoved)
{
    std::string dir = temp_dir(), link = dir + "/vorn0";
    SimOptions o = quick();
    o.link = link;
    {
        BoardSim sim(o);
        ASSERT_TRUE(sim.open()) << sim.error();
        EXPECT_EQ(sim.device(), link);
        char target[256] = {};
        // readlink() adds no terminating zero. The array starts zeroed and one byte is held back,
        // so target is a proper string at any length.
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(strncmp(target, "/dev/pts/", 9), 0) << target;
        ASSERT_TRUE(sim.start());
        int pc = open_pc(link);
        ASSERT_GE(pc, 0);
        configure(pc, 0xFA4B);
        close(pc);
        sim.stop();
        struct stat st;
        // Checked while sim still exists: stop() itself has to remove the link and may not leave
        // that to the destructor.
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left after stop";
    }
    {
        // A stale link is replaced; the destructor removes it.
        ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);
        // This one is opened but not started, so the destructor also has to clean up after an
        // open() alone.
        BoardSim sim(o);
        ASSERT_TRUE(sim.open()) << sim.error();
    }
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left after destruction";
    {
        // The temporary stream is closed at the end of the statement, so an ordinary file stands
        // at the link's path when open() runs. Such a file must be refused, where the dangling
        // link above was replaced.
        std::ofstream(link) << "x";
        BoardSim sim(o);
        EXPECT_FALSE(sim.open());
        EXPECT_NE(sim.error().find(link), std::string::npos) << sim.error();
        unlink(link.c_str());
    }
    rmdir(dir.c_str());
}

// Two simulators in one process: the link is the first one's while it runs.
TEST(Link, LiveOneIsRefused)
{
    vorntest::TempDir dir;
    SimOptions o = quick();
    o.link = dir.path() + "/vorn0";
    BoardSim first(o);
    ASSERT_TRUE(first.open()) << first.error();
    ASSERT_TRUE(first.start());
    {
        BoardSim second(o);
        EXPECT_FALSE(second.open());
        // Both simulators live in this process, so the holder named in the message is getpid().
        // The refusal must therefore tell two simulators apart even when they share a process id.
        EXPECT_EQ(second.error(), "the link '" + o.link + "' is in use: another vorn_board_sim (process " +
                                      std::to_string(getpid()) + ") serves it and holds '" + o.link + ".lock'");
    }
    // The refused simulator has been destroyed by now. Neither its failed open() nor its
    // destructor may take the link away from the first one.
    int pc = open_pc(o.link);
    ASSERT_GE(pc, 0) << "the refused one left the link alone";
    configure(pc, 0xFA4B);
    close(pc);
    first.stop();
    BoardSim third(o);
    EXPECT_TRUE(third.open()) << "free once the first one stopped: " << third.error();
}

TEST(Link, Replugged)
{
    vorntest::TempDir dir;
    SimOptions o = quick();
    o.link = dir.path() + "/vorn0";
    // Two frames are served, and the third capture command brings the hang-up instead of a frame.
    // replug_s is the time the device then stays away.
    o.replug_after = 2;
    o.replug_s = 0.3;
    // The callback writes told from the simulator's side while the test reads it, so both take the
    // mutex. The two are declared before the line and thus outlive the simulator that uses them.
    std::mutex mu;
    std::vector<std::string> told;
    o.on_replug = [&](const std::string& d) {
        std::lock_guard<std::mutex> g(mu);
        told.push_back(d);
    };
    auto l = connect(o);
    ASSERT_TRUE(l);
    configure(l->pc, 0xFA4B);
    for (int i = 0; i < 2; ++i) {
        send_bytes(l->pc, kCapture);
        EXPECT_EQ(read_n(l->pc, 4800, 3).size(), 4800u);
    }
    send_bytes(l->pc, kCapture);
    pollfd pf = {l->pc, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 3000), 1);
    // POLLHUP is reported without being asked for in events. The test looks at the flag because
    // readable data alone would also make poll() return 1.
    EXPECT_TRUE(pf.revents & POLLHUP) << "the PC sees a hang-up";
    EXPECT_FALSE(exists(o.link));
    // The old descriptor belongs to a device that is gone; the new one has to be opened by name.
    // The field is set to -1 so that a failure before that does not close the number twice.
    close(l->pc);
    l->pc = -1;
    ASSERT_TRUE(eventually([&] { return l->sim->replugs() == 1; }, 3));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(told, std::vector<std::string>({o.link}));
    }
    EXPECT_EQ(l->sim->device(), o.link);
    l->pc = open_pc(o.link);
    ASSERT_GE(l->pc, 0);
    configure(l->pc, 0xFA4B);
    send_bytes(l->pc, kCapture);
    EXPECT_EQ(read_n(l->pc, 4800, 3).size(), 4800u);
    // The count goes on across the replug: two frames before it and one after.
    EXPECT_EQ(l->sim->frames_sent(), 3u);

    // A stop while it is unplugged ends it at once, and nothing is made again.
    o.replug_after = 1;
    o.replug_s = 60;
    o.on_replug = nullptr;
    {
        // The first simulator still runs on this link, now on its second device, so its claim to
        // the link must have survived the replug.
        BoardSim busy(o);
        EXPECT_FALSE(busy.open()) << "the link is still the first one's";
    }
    // Has to come before the next connect(), which uses the same link and would be refused while
    // the first one runs.
    l->sim->stop();
    auto m = connect(o);
    ASSERT_TRUE(m);
    configure(m->pc, 0xFA4B);
    send_bytes(m->pc, kCapture);
    EXPECT_EQ(read_n(m->pc, 4800, 3).size(), 4800u);
    send_bytes(m->pc, kCapture);
    // The link's disappearance shows that the pause has begun. With replug_s at 60, a stop() that
    // sat out the pause would miss the limit below by far.
    ASSERT_TRUE(eventually([&] { return !exists(o.link); }, 3));
    auto t0 = Clock::now();
    m->sim->stop();
    EXPECT_LT(since(t0), 1.0);
    EXPECT_FALSE(exists(o.link));
    EXPECT_FALSE(exists(o.link + ".lock"));
}

// Pictures from files, in turn, scaled to the frame or cropped.
TEST(Sources, PictureFiles)
{
    std::string dir = temp_dir();
    // 40x30 PPM with a comment: each pixel distinct enough to trace.
    Picture ppm;
    // Red is 6x and green 8y, at most 234 and 232, so neither wraps and the two together name the
    // source pixel. Blue mixes both coordinates.
    ppm.width = 40;
    ppm.height = 30;
    ppm.channels = 3;
    for (unsigned y = 0; y < 30; ++y)
        for (unsigned x = 0; x < 40; ++x)
            for (uint8_t v : {uint8_t(x * 6), uint8_t(y * 8), uint8_t(x ^ y)})
                ppm.pixels.push_back(v);
    {
        std::ofstream f(dir + "/a.ppm", std::ios::binary);
        // The comment line between the magic number and the size is legal in this format, so the
        // reader has to skip it.
        f << "P6\n# test\n40 30\n255\n";
        f.write(reinterpret_cast<const char*>(ppm.pixels.data()), std::streamsize(ppm.pixels.size()));
    }
    // 16-bit PGM, 160x120, maxval 1023.
    Picture pgm;
    pgm.width = 160;
    pgm.height = 120;
    pgm.channels = 1;
    {
        std::ofstream f(dir + "/b.pgm", std::ios::binary);
        f << "P5 160 120 1023\n";
        // With a maximum above 255 each sample takes two bytes, high byte first. The expected
        // value is scaled down to eight bits and truncated: 512 * 255 / 1023 is 127.6 and gives
        // 127.
        for (unsigned i = 0; i < 160 * 120; ++i) {
            unsigned v = (i * 7) % 1024;
            f.put(char(v >> 8)).put(char(v & 0xFF));
            pgm.pixels.push_back(uint8_t(v * 255 / 1023));
        }
    }
    // A JPEG made by the library.
    Picture src = test_pattern(100, 75, 3, 9);
    Bytes jpg = compress_jpeg(src, 90);
    {
        std::ofstream f(dir + "/c.jpg", std::ios::binary);
        f.write(reinterpret_cast<const char*>(jpg.data()), std::streamsize(jpg.size()));
    }
    // The expected picture is the decoded file, not src, because compression has already changed
    // the pixels.
    Decoded jd = reference_decode(jpg);
    ASSERT_TRUE(jd.ok);
    Picture jpic;
    jpic.width = jd.width;
    jpic.height = jd.height;
    jpic.channels = 3;
    jpic.pixels = jd.rgb;

    // Nearest-neighbour scaling with integer division, rounding down: going from 40 to 80 columns,
    // x = 5 reads source column 5 * 40 / 80 = 2. A gray source supplies the same value for all
    // three channels.
    auto nearest = [](const Picture& p, unsigned w, unsigned h) {
        Bytes out;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                for (unsigned k = 0; k < 3; ++k)
                    out.push_back(p.pixels[(size_t(y * p.height / h) * p.width + x * p.width / w) * p.channels +
                                           (p.channels == 3 ? k : 0)]);
        return out;
    };

    SimOptions o = quick();
    o.pictures = {dir + "/a.ppm", dir + "/b.pgm", dir + "/c.jpg"};
    {
        auto l = connect(o);
        ASSERT_TRUE(l);
        configure(l->pc, 0xFA4E);  // rgb16 80x60
        // One capture more than there are pictures, so the fourth frame must be the first picture
        // again.
        for (int i = 0; i < 4; ++i) {
            send_bytes(l->pc, kCapture);
            ASSERT_EQ(read_n(l->pc, 9600, 3).size(), 9600u);
        }
        auto pics = l->sim->pictures_sent();
        ASSERT_EQ(pics.size(), 4u);
        // The comparison is exact although the wire format is rgb16: the recorded picture is the
        // fitted one, before packing drops its low bits.
        EXPECT_EQ(pics[0].pixels, nearest(ppm, 80, 60));
        EXPECT_EQ(pics[1].pixels, nearest(pgm, 80, 60));
        EXPECT_EQ(pics[2].pixels, nearest(jpic, 80, 60));
        EXPECT_EQ(pics[3].pixels, pics[0].pixels);
    }
    {
        // Cropped about the centre; black where the picture is smaller.
        o.crop = true;
        o.pictures = {dir + "/b.pgm", dir + "/a.ppm"};
        auto l = connect(o);
        ASSERT_TRUE(l);
        configure(l->pc, 0xFA4B);  // gray8 80x60
        for (int i = 0; i < 2; ++i) {
            send_bytes(l->pc, kCapture);
            ASSERT_EQ(read_n(l->pc, 4800, 3).size(), 4800u);
        }
        auto pics = l->sim->pictures_sent();
        ASSERT_EQ(pics.size(), 2u);
        for (unsigned y = 0; y < 60; ++y)
            for (unsigned x = 0; x < 80; ++x) {
                // The cut is centred: (160 - 80) / 2 = 40 columns and (120 - 60) / 2 = 30 rows are
                // left out on either side.
                ASSERT_EQ(pics[0].pixels[y * 80 + x], pgm.pixels[(y + 30) * 160 + x + 40]);
                // A 40x30 picture in an 80x60 frame leaves margins of 20 columns and 15 rows, so
                // it covers columns 20 to 59 and rows 15 to 44. Only the black surround is
                // compared here.
                bool inside = x >= 20 && x < 60 && y >= 15 && y < 45;
                if (!inside) {
                    ASSERT_EQ(pics[1].pixels[y * 80 + x], 0) << x << "," << y;
                }
            }
    }
    // A JPEG file the library rejects is refused with the library's
    // message; the process goes on.
    Bytes rejected = compress_jpeg(src, 90);
    damage_header(rejected);
    {
        std::ofstream f(dir + "/bad.jpg", std::ios::binary);
        f.write(reinterpret_cast<const char*>(rejected.data()), std::streamsize(rejected.size()));
    }
    std::ofstream(dir + "/bad.txt") << "hello";
    for (const char* bad : {"/missing.ppm", "/bad.txt", "/bad.jpg"}) {
        SimOptions b = quick();
        b.pictures = {dir + bad};
        BoardSim sim(b);
        EXPECT_FALSE(sim.open());
        EXPECT_NE(sim.error().find(bad), std::string::npos) << sim.error();
        // The message must carry libjpeg's own text, which shows that the library's error was
        // caught and passed on instead of ending the process.
        if (std::string(bad) == "/bad.jpg") {
            EXPECT_NE(sim.error().find("Bogus marker length"), std::string::npos) << sim.error();
        }
    }
    for (const char* f : {"a.ppm", "b.pgm", "c.jpg", "bad.txt", "bad.jpg"})
        unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
}

namespace {

void write_file(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes file_bytes(const std::string& path)
{
    // A file that cannot be opened gives an empty result, with no error; callers check the size
    // before they use it.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_ppm(const std::string& path, const Picture& p)
{
    std::ofstream f(path, std::ios::binary);
    // Three channels are written as P6; anything else as P5, whose pixels are taken to be one byte
    // each.
    f << (p.channels == 3 ? "P6\n" : "P5\n") << p.width << " " << p.height << "\n255\n";
    f.write(reinterpret_cast<const char*>(p.pixels.data()), std::streamsize(p.pixels.size()));
}

// Runs a shell command line (the picture tools); its error output on failure.
void shell(const std::string& command)
{
    // The commands used below need cjpeg, jpegtran and ImageMagick's convert on the path. A
    // missing tool shows up here as a non-zero status with the shell's message.
    vorntest::Result r = vorntest::run({"/bin/sh", "-c", command});
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

// A picture at detail fine enough that a scaled or re-encoded copy differs.
Picture detailed(unsigned w, unsigned h)
{
    // The pattern added is below 64, so it changes only the low six bits of a byte: fine detail
    // from byte to byte over the coarse shape of the test pattern.
    Picture p = test_pattern(w, h, 3, 7);
    for (size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = uint8_t(p.pixels[i] ^ (i * 37 % 64));
    return p;
}

}  // namespace

// JPEG files sent as they are, from several encoders and at sizes other than
// the frame's: on the wire the file's stream (start marker through end
// marker, nothing after it) and the zero fill; recorded, the file's decode.
TEST(Sources, JpegFilesAsTheyAre)
{
    vorntest::TempDir dir;
    const std::string d = dir.path();
    write_ppm(d + "/src.ppm", detailed(200, 150));
    // Covers colour and gray baseline files, a progressive one at an odd size (the ! makes convert
    // take 37x29 whatever the proportions) and a lossless crop. None has the frame's size of
    // 80x64.
    shell("cd " + d +
          " && cjpeg -quality 85 src.ppm > cjpeg.jpg && cjpeg -grayscale -quality 60 src.ppm > gray.jpg"
          " && convert src.ppm -resize '37x29!' -interlace JPEG -quality 70 magick.jpg"
          " && jpegtran -crop 64x48+16+8 cjpeg.jpg > crop.jpg");
    // An end marker inside an application segment is not the stream's end;
    // bytes after the end marker are not part of it.
    Bytes crafted = compress_jpeg(detailed(81, 65), 80);
    // The length 00 08 counts its own two bytes and the six after them, in which FF D9 occurs
    // twice. A plain search for the first FF D9 would cut the stream inside this segment, so the
    // simulator has to step over segments by their length.
    const Bytes app1 = {0xFF, 0xE1, 0x00, 0x08, 'x', 0xFF, 0xD9, 0x00, 0xFF, 0xD9};
    // The segment goes in right behind the two-byte start marker, where application segments
    // belong.
    crafted.insert(crafted.begin() + 2, app1.begin(), app1.end());
    // Copied before the trailing bytes are added, so this is the part of the file expected on the
    // wire. The FF D9 among those extra bytes catches a search for the last marker in the file.
    Bytes crafted_stream = crafted;
    for (uint8_t b : {0x00, 0x11, 0xFF, 0xD9, 0x42})
        crafted.push_back(b);
    write_file(d + "/crafted.jpg", crafted);

    struct File {
        const char* name;
        Bytes stream;
    } files[] = {
        {"cjpeg.jpg", {}}, {"gray.jpg", {}}, {"magick.jpg", {}}, {"crop.jpg", {}}, {"crafted.jpg", crafted_stream}};
    SimOptions o = quick();
    o.jpeg_as_is = true;
    for (auto& f : files) {
        // For the encoders' files the whole file is the expected stream. Pictures are added in the
        // order of this table, so the captures below meet the files in the same order.
        if (f.stream.empty())
            f.stream = file_bytes(d + "/" + f.name);
        ASSERT_GT(f.stream.size(), 4u) << f.name;
        o.pictures.push_back(d + "/" + f.name);
    }
    o.pictures.push_back(d + "/src.ppm");  // not a JPEG file: fitted and compressed as ever
    auto l = connect(o);
    ASSERT_TRUE(l);
    configure(l->pc, 0x7E4F);  // jpeg 80x64
    std::set<size_t> fills;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        Bytes want = f.stream;
        // The same fill rule as for compressed pictures: a stream of 1002 bytes gets two zeros,
        // one of 1000 bytes none.
        want.resize(want.size() + (4 - want.size() % 4) % 4, 0x00);
        fills.insert(want.size() - f.stream.size());
        send_bytes(l->pc, kCapture);
        Bytes got = read_n(l->pc, want.size(), 5);
        EXPECT_TRUE(read_for(l->pc, 0.05).empty()) << "nothing after the fill";
        EXPECT_EQ(got, want);
        Decoded ref = reference_decode(f.stream);
        ASSERT_TRUE(ref.ok);
        Picture rec = l->sim->pictures_sent().back();
        // The frame keeps the file's own size even though the board is configured for 80x64.
        EXPECT_EQ(rec.width, unsigned(ref.width));
        EXPECT_EQ(rec.height, unsigned(ref.height));
        EXPECT_EQ(rec.channels, 3u);
        // Compared inside EXPECT_TRUE, so a mismatch prints the message and not two lists of
        // thousands of bytes.
        EXPECT_TRUE(rec.pixels == ref.rgb) << "recorded picture is not the file's decode";
    }
    // With a single fill length for all the files the rule would hardly be tested, so at least two
    // must have occurred.
    EXPECT_GT(fills.size(), 1u) << "the files should need different fills";
    send_bytes(l->pc, kCapture);
    Bytes got = read_until(
        l->pc, [](const Bytes& b) { return jpeg_answer_done(b); }, 5);
    Picture pic = l->sim->pictures_sent().back();
    EXPECT_EQ(pic.width, 80u);
    EXPECT_EQ(pic.height, 64u);
    ASSERT_TRUE(jpeg_answer_done(got));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + long(find_eoi(got) + 2)), compress_jpeg(pic, 75));
    // Five files sent as they are and one picture that was compressed.
    EXPECT_EQ(l->sim->frames_sent(), 6u);

    // Raw types are fitted whatever the option says.
    configure(l->pc, 0xFC4B);  // gray8 80x60
    send_bytes(l->pc, kCapture);
    EXPECT_EQ(read_n(l->pc, 4800, 3).size(), 4800u);
    // The sources start again after the sixth, so this is cjpeg.jpg, 200 pixels wide, scaled down
    // to the raw frame's 80.
    EXPECT_EQ(l->sim->pictures_sent().back().width, 80u);

    // A JPEG file without its end marker cannot be sent as it is.
    Bytes cut = files[0].stream;
    // The file ends with its end marker, so dropping two bytes removes just that.
    cut.resize(cut.size() - 2);
    write_file(d + "/cut.jpg", cut);
    SimOptions c = quick();
    c.jpeg_as_is = true;
    c.pictures = {d + "/cut.jpg"};
    BoardSim sim(c);
    EXPECT_FALSE(sim.open());
    EXPECT_NE(sim.error().find("cut.jpg"), std::string::npos) << sim.error();
}

// A PNG reads as the PPM or PGM of the same picture, in every layout an
// encoder gives: gray and colour, 8 and 16 bits, a palette, alpha, interlace,
// one bit a pixel.
TEST(Sources, PngEqualsThePnmOfTheSamePicture)
{
    vorntest::TempDir dir;
    const std::string d = dir.path();
    write_ppm(d + "/src.ppm", detailed(61, 47));
    {
        // Sixteen bits that are not whole multiples of 257, to check the scaling.
        std::ofstream f(d + "/deep.ppm", std::ios::binary);
        // A 16-bit sample that is v * 257 maps to the 8-bit v without a remainder, and would look
        // right under almost any scaling. Random samples show whether PNG and PNM are rounded
        // alike.
        f << "P6\n61 47\n65535\n";
        std::mt19937 rng(5);
        for (int i = 0; i < 61 * 47 * 3; ++i)
            f.put(char(rng())).put(char(rng()));
    }
    struct Case {
        const char* name;
        const char* from;
        const char* options;
        const char* format;  // ImageMagick's name for the PNG layout
        const char* pnm;     // the same picture's PNM
        unsigned channels;
        int depth, colour_type, interlace;  // as the PNG's header must say; depth 0: any
    } cases[] = {
        {"rgb8", "src.ppm", "", "PNG24:", "ppm", 3, 8, 2, 0},
        {"gray8", "src.ppm", "-colorspace Gray", "", "pgm", 1, 8, 0, 0},
        {"rgb16", "deep.ppm", "", "PNG48:", "ppm", 3, 16, 2, 0},
        {"gray16", "deep.ppm", "-colorspace Gray -depth 16", "", "pgm", 1, 16, 0, 0},
        {"palette", "src.ppm", "-colors 7", "PNG8:", "ppm", 3, 0, 3, 0},
        {"rgba interlaced", "src.ppm", "-alpha set -channel A -evaluate set 50% +channel -interlace PNG",
         "PNG32:", "ppm", 3, 8, 6, 1},
        {"one bit", "src.ppm", "-monochrome", "", "pgm", 1, 1, 0, 0},
    };
    SimOptions o = quick();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string png = d + "/" + c.name + ".png", pnm = d + "/" + c.name + "." + c.pnm;
        // The case names contain spaces, as in "one bit"; the file names get underscores instead.
        for (char& ch : png)
            if (ch == ' ')
                ch = '_';
        for (char& ch : pnm)
            if (ch == ' ')
                ch = '_';
        // The PNM is made from the finished PNG, not from the source, so both hold the same pixels
        // even after colours were reduced to a palette. Alpha is switched off because a PNM cannot
        // store it.
        shell("convert " + d + "/" + c.from + " " + c.options + " '" + c.format + png + "' && convert '" + png +
              "' -alpha off '" + pnm + "'");
        Bytes head = file_bytes(png);
        // The header chunk comes first in a PNG: 8 bytes of signature, 4 of length, 4 of name,
        // then width and height with 4 each. That puts the bit depth at 24, the colour type at 25
        // and the interlace method at 28, the highest index read here.
        ASSERT_GT(head.size(), 28u);
        if (c.depth) {
            EXPECT_EQ(head[24], c.depth) << "bit depth";
        }
        // Confirms that convert really wrote the layout this case is about. Otherwise a different
        // choice by the tool would leave a layout untested without notice.
        EXPECT_EQ(head[25], c.colour_type) << "colour type";
        EXPECT_EQ(head[28], c.interlace) << "interlace";
        Picture a, b;
        std::string err;
        ASSERT_TRUE(load_picture(png, a, err)) << err;
        ASSERT_TRUE(load_picture(pnm, b, err)) << err;
        EXPECT_EQ(a.width, 61u);
        EXPECT_EQ(a.height, 47u);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(b.channels, c.channels);
        EXPECT_TRUE(a.pixels == b.pixels) << "PNG and PNM differ";
        // Each PNG goes in directly before its PNM. The comparison of the frames at the end steps
        // by two and depends on it.
        o.pictures.push_back(png);
        o.pictures.push_back(pnm);
    }
    // And through the board: each PNG frame equals the next, its PNM's.
    auto l = connect(o);
    ASSERT_TRUE(l);
    configure(l->pc, 0xFC4E);  // rgb16 80x60
    for (size_t i = 0; i < o.pictures.size(); ++i) {
        send_bytes(l->pc, kCapture);
        ASSERT_EQ(read_n(l->pc, 9600, 3).size(), 9600u);
    }
    auto pics = l->sim->pictures_sent();
    ASSERT_EQ(pics.size(), o.pictures.size());
    for (size_t i = 0; i < pics.size(); i += 2)
        EXPECT_TRUE(pics[i].pixels == pics[i + 1].pixels) << o.pictures[i];
}

// ---------------------------------------------------------------------------
// Faults: each option set on its own, checked on what the PC receives.

struct FaultCase {
    const char* name;
    std::function<void(SimOptions&)> set;
    // Gets a line that is open but not configured, so each check sends its own configuration
    // command.
    std::function<void(Line&)> check;
};

TEST(Faults, EachDoesWhatItSays)
{
    // soi is the number of noise bytes ahead of the start marker. Without it, an answer with two
    // bytes of noise would seem whole at the wrong length, as the fill is counted from the marker.
    auto capture_jpeg = [](Line& l, size_t soi = 0) {
        configure(l.pc, 0x7E4F);
        send_bytes(l.pc, kCapture);
        return read_until(
            l.pc, [soi](const Bytes& b) { return jpeg_answer_done(b, soi); }, 5);
    };
    // Reads for the whole time instead of up to an expected end. It serves the faults whose answer
    // has no recognisable end or stops short, and it would also catch bytes sent after that.
    auto capture_for = [](Line& l, uint16_t word, double s) {
        configure(l.pc, word);
        send_bytes(l.pc, kCapture);
        return read_for(l.pc, s);
    };
    const FaultCase cases[] = {
        {"echo swapped", [](SimOptions& o) { o.echo = EchoFault::swapped; },
         [](Line& l) {
             send_bytes(l.pc, configure_cmd(0xFC49));
             // Read for a time, not up to two bytes, so a further byte after the swapped echo
             // would fail the comparison too.
             EXPECT_EQ(read_for(l.pc, 0.2), Bytes({0x49, 0xFC}));
             send_bytes(l.pc, kCapture);
             // Only the echo is at fault: the full gray2 frame of 1200 bytes shows that the word
             // was accepted.
             EXPECT_EQ(read_n(l.pc, 1200, 3).size(), 1200u) << "configured all the same";
         }},
        {"echo one byte", [](SimOptions& o) { o.echo = EchoFault::one_byte; },
         [](Line& l) {
             send_bytes(l.pc, configure_cmd(0xFC49));
             EXPECT_EQ(read_for(l.pc, 0.2), Bytes({0xFC}));
         }},
        {"no echo", [](SimOptions& o) { o.echo = EchoFault::silent; },
         [](Line& l) {
             send_bytes(l.pc, configure_cmd(0xFC49));
             EXPECT_TRUE(read_for(l.pc, 0.2).empty());
             send_bytes(l.pc, kCapture);
             EXPECT_EQ(read_n(l.pc, 1200, 3).size(), 1200u) << "configured all the same";
         }},
        {"noise FF 12 D8 00",
         [](SimOptions& o) {
             o.noise = {0xFF, 0x12, 0xD8, 0x00};
         },
         [&](Line& l) {
             Bytes got = capture_jpeg(l, 4);
             ASSERT_GE(got.size(), 6u);
             EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Bytes({0xFF, 0x12, 0xD8, 0x00, 0xFF, 0xD8}));
             EXPECT_EQ((got.size() - 4) % 4, 0u) << "fill counts from the start marker";
         }},
        {"noise FF FF",
         [](SimOptions& o) {
             o.noise = {0xFF, 0xFF};
         },
         [&](Line& l) {
             Bytes got = capture_jpeg(l, 2);
             ASSERT_GE(got.size(), 4u);
             // The start marker follows a run of FF bytes, so a reader that skips a pair after
             // each FF would miss it. Here it sits at index 2.
             EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes({0xFF, 0xFF, 0xFF, 0xD8}));
         }},
        {"no fill", [](SimOptions& o) { o.no_fill = true; },
         [&](Line& l) {
             Bytes got = capture_for(l, 0x7E4F, 0.3);
             ASSERT_GE(got.size(), 4u);
             // The first end marker is also the last thing in the answer, so no fill byte came
             // after it.
             EXPECT_EQ(find_eoi(got), got.size() - 2) << "ends at its end marker";
             EXPECT_EQ(got, compress_jpeg(l.sim->pictures_sent().back(), 75));
         }},
        {"no end marker", [](SimOptions& o) { o.no_eoi = true; },
         [&](Line& l) {
             Bytes got = capture_for(l, 0x7E4F, 0.3);
             ASSERT_GE(got.size(), 4u);
             EXPECT_EQ(find_eoi(got), std::string::npos);
             Bytes whole = compress_jpeg(l.sim->pictures_sent().back(), 75);
             // The whole stream less its last two bytes, and nothing else: without an end marker
             // there is no fill either.
             EXPECT_EQ(got, Bytes(whole.begin(), whole.end() - 2));
         }},
        {"corrupt jpeg", [](SimOptions& o) { o.corrupt_jpeg = true; },
         [&](Line& l) {
             Bytes got = capture_jpeg(l);
             ASSERT_TRUE(jpeg_answer_done(got));
             EXPECT_EQ(find_eoi(got) + 2 + (4 - (find_eoi(got) + 2) % 4) % 4, got.size());
             Decoded d = reference_decode(got);
             // The answer looks complete from outside, with its end marker and fill in place, yet
             // the library refuses it. The next case is the milder one: a picture of the right
             // size does come out, with warnings.
             EXPECT_FALSE(d.ok);
         }},
        {"corrupt entropy", [](SimOptions& o) { o.corrupt_entropy = true; },
         [&](Line& l) {
             Bytes got = capture_jpeg(l);
             ASSERT_TRUE(jpeg_answer_done(got));
             Decoded d = reference_decode(got);
             ASSERT_TRUE(d.ok);
             EXPECT_GT(d.warnings, 0);
             EXPECT_EQ(d.width, 80);
             EXPECT_EQ(d.height, 64);
         }},
        {"short raw", [](SimOptions& o) { o.short_raw = 100; },
         [&](Line& l) {
             Bytes got = capture_for(l, 0xFC4B, 0.3);
             Bytes pic = l.sim->pictures_sent().back().pixels;
             // gray8 is sent as it is, so the 100 bytes can be compared directly with the first
             // 100 pixels.
             EXPECT_EQ(got, Bytes(pic.begin(), pic.begin() + 100));
         }},
        {"stall", [](SimOptions& o) { o.stall_s = 0.3; },
         [](Line& l) {
             auto t0 = Clock::now();
             send_bytes(l.pc, configure_cmd(0xFC49));
             EXPECT_EQ(read_n(l.pc, 2, 3).size(), 2u);
             // The delay applies to each answer, the echo and the frame alike. 0.28 leaves a
             // little slack below the 0.3 s that was set.
             EXPECT_GE(since(t0), 0.28) << "echo";
             t0 = Clock::now();
             send_bytes(l.pc, kCapture);
             EXPECT_FALSE(read_n(l.pc, 1, 3).empty());
             EXPECT_GE(since(t0), 0.28) << "frame";
         }},
        {"hang up after 1 frame", [](SimOptions& o) { o.hangup_after = 1; },
         [](Line& l) {
             configure(l.pc, 0xFC4B);
             send_bytes(l.pc, kCapture);
             // The first frame still comes through whole; the hang-up comes in place of an answer
             // to the second capture, without a single byte.
             EXPECT_EQ(read_n(l.pc, 4800, 3).size(), 4800u);
             send_bytes(l.pc, kCapture);
             bool eof;
             EXPECT_TRUE(read_until(
                             l.pc, [](const Bytes&) { return false; }, 3, &eof)
                             .empty());
             EXPECT_TRUE(eof);
         }},
        {"hang up mid frame", [](SimOptions& o) { o.hangup_mid = 1; },
         [](Line& l) {
             configure(l.pc, 0xFC4B);
             send_bytes(l.pc, kCapture);
             EXPECT_EQ(read_n(l.pc, 4800, 3).size(), 4800u);
             send_bytes(l.pc, kCapture);
             bool eof;
             EXPECT_EQ(read_until(
                           l.pc, [](const Bytes&) { return false; }, 3, &eof)
                           .size(),
                       2400u);
             EXPECT_TRUE(eof);
             EXPECT_EQ(l.sim->frames_sent(), 1u);
             EXPECT_EQ(l.sim->answers().back().size(), 2400u);
         }},
        {"random corruption",
         [](SimOptions& o) {
             o.corrupt_rate = 0.01;
             o.seed = 7;
         },
         [&](Line& l) {
             Bytes got = capture_for(l, 0xFC4B, 0.3);  // the echo came through: 2 bytes at 1 %
             Bytes pic = l.sim->pictures_sent().back().pixels;
             ASSERT_EQ(got.size(), pic.size());
             // At 1 % of 4800 bytes about 48 changes are expected, and the limits lie well to
             // either side. The fixed seed makes the outcome the same in each run.
             size_t changed = 0;
             for (size_t i = 0; i < got.size(); ++i)
                 changed += got[i] != pic[i];
             EXPECT_GE(changed, 10u);
             EXPECT_LE(changed, 150u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh options and a new simulator, so no fault carries over to the
        // next.
        SimOptions o = quick();
        c.set(o);
        auto l = connect(o);
        ASSERT_TRUE(l);
        c.check(*l);
    }
}

TEST(Faults, CorruptionFollowsTheSeed)
{
    auto run = [](uint32_t seed) {
        SimOptions o = quick();
        o.corrupt_rate = 0.05;
        o.seed = seed;
        o.echo = EchoFault::silent;  // the echo could be hit and fail configure()
        auto l = connect(o);
        send_bytes(l->pc, configure_cmd(0xFC4B));
        // Nothing is expected here; it gives the simulator time to take the command, since there
        // is no echo to wait for.
        read_for(l->pc, 0.1);
        send_bytes(l->pc, kCapture);
        return read_n(l->pc, 4800, 3);
    };
    // Each run captures the first frame of a new simulator, so the pictures agree and only the
    // seed can make the received bytes differ.
    Bytes a = run(3), b = run(3), c = run(4);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// ---------------------------------------------------------------------------
// The program, as a child process.

namespace {

struct Child {
    // -1 means there is no child to kill or wait for: before the fork, or after end() has
    // collected it.
    pid_t pid = -1;
    // The read ends of the child's standard output and error, owned by this object. A test that
    // closes one early has to set it to -1.
    int out = -1, err = -1;
    std::string first_line;

    explicit Child(const std::vector<std::string>& args)
    {
        int o[2], e[2];
        // O_CLOEXEC keeps these ends out of children started later, which would otherwise hold a
        // pipe open and delay its end of file. The copies that dup2() makes as 1 and 2 do not
        // inherit the flag, so the program itself keeps its output.
        if (pipe2(o, O_CLOEXEC) < 0 || pipe2(e, O_CLOEXEC) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            std::vector<char*> argv;
            // execv() wants pointers to non-const characters, so the path is copied into a string
            // of its own, which lives until the call.
            std::string bin = VORN_BOARD_SIM_BIN;
            argv.push_back(&bin[0]);
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv() fails. Status 127 is the shell's code for a command that was
            // not found.
            _exit(127);
        }
        // The parent must give up its write ends. While it held them, reading to the end of the
        // output would run into the time-out even after the program had ended.
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
    }
    ~Child()
    {
        if (pid > 0) {
            // Kills a child that a failed test left running and collects it, so no process or
            // zombie remains. SIGKILL cannot be handled, so the wait is short.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
        if (err >= 0)
            close(err);
    }
    std::string read_line(double timeout_s)
    {
        // Stops when the last byte received is a newline. If several lines arrive together they
        // are all returned, newlines included; after a time-out the result is whatever part had
        // come.
        Bytes b = read_until(
            out, [](const Bytes& v) { return !v.empty() && v.back() == '\n'; }, timeout_s);
        return std::string(b.begin(), b.end());
    }
    // Exit status after the signal (or of its own accord), -1 on a time-out.
    int end(int sig, double timeout_s = 5)
    {
        // Signal 0 stands for none: the call then only waits for the program to end by itself.
        if (sig)
            kill(pid, sig);
        auto t0 = Clock::now();
        int status;
        while (since(t0) < timeout_s) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                // Once collected, the process id may be given to another process, so it is
                // forgotten here and the destructor will not signal it.
                pid = -1;
                // A death by signal is reported as 128 plus its number, as shells do, so SIGKILL
                // gives 137 and cannot be mistaken for status 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    std::string all_err()
    {
        // Reads until the program's end closes the pipe. The pipe keeps what was written after the
        // program has ended, so the tests call end() first and collect the output afterwards.
        Bytes b = read_until(
            err, [](const Bytes&) { return false; }, 2);
        return std::string(b.begin(), b.end());
    }
    std::string all_out()
    {
        Bytes b = read_until(
            out, [](const Bytes&) { return false; }, 2);
        return std::string(b.begin(), b.end());
    }
    // The device it printed on its first line, "" if none within timeout_s.
    std::string device(double timeout_s = 5)
    {
        std::string line = read_line(timeout_s);
        // Strips the newline. A line cut short by the time-out counts as no device, so a test does
        // not go on to open half a path.
        return line.empty() || line.back() != '\n' ? "" : line.substr(0, line.size() - 1);
    }
};

}  // namespace

// Every stop signal ends it with status 0, the link and its lock removed.
TEST(Program, PrintsTheDeviceAndStopsCleanly)
{
    vorntest::TempDir dir;
    const std::string link = dir.path() + "/vorn0";
    struct Case {
        const char* name;
        bool with_link;
        int sig;
    } cases[] = {{"device, SIGTERM", false, SIGTERM}, {"link, SIGTERM", true, SIGTERM},
                 {"link, SIGINT", true, SIGINT},      {"link, SIGHUP", true, SIGHUP},
                 {"link, SIGPIPE", true, SIGPIPE},    {"device, SIGHUP", false, SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--quiet"};
        if (c.with_link)
            args.insert(args.end(), {"--link", link});
        Child p(args);
        std::string dev = p.device();
        ASSERT_FALSE(dev.empty());
        if (c.with_link) {
            EXPECT_EQ(dev, link);
            struct stat st;
            ASSERT_EQ(lstat(link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_TRUE(exists(link + ".lock"));
        } else {
            EXPECT_EQ(dev.compare(0, 9, "/dev/pts/"), 0) << dev;
        }
        int pc = open_pc(dev);
        ASSERT_GE(pc, 0) << dev;
        // The echo proves that the program is serving when the signal arrives, so the shutdown is
        // tested from normal running.
        configure(pc, 0xFA4B);
        close(pc);
        // Status 0 means that the signal was handled. Its default action would show as 128 plus
        // the signal's number.
        EXPECT_EQ(p.end(c.sig), 0);
        EXPECT_FALSE(exists(link)) << "link left behind";
        EXPECT_FALSE(exists(link + ".lock")) << "lock file left behind";
    }
}

// A log pipe whose reader went away does not kill it: the write's SIGPIPE
// ends it cleanly, as a sent one does.
TEST(Program, ClosedLogPipeEndsItCleanly)
{
    vorntest::TempDir dir;
    const std::string link = dir.path() + "/vorn0";
    // Started without --quiet, because the test needs the program to write a log line.
    Child p({"--link", link});
    ASSERT_EQ(p.device(), link);
    // With the only read end gone, the program's next write to standard error raises SIGPIPE. The
    // field is set to -1 so the destructor does not close the number again.
    close(p.err);
    p.err = -1;
    // Logged, unless it has ended already at an earlier line.
    int pc = open(link.c_str(), O_RDWR | O_NOCTTY);
    // The test sends no signal of its own; the program has to end because of its failed log write.
    EXPECT_EQ(p.end(0), 0);
    if (pc >= 0)
        close(pc);
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(link + ".lock"));
}

// Usage errors are one line pointing at --help, status 64; -h, --help and
// --version print to standard output and exit 0.
TEST(Program, UsageAndInformation)
{
    const std::string see = "; see 'vorn_board_sim --help'\n";
    Child h({"--help"});
    ASSERT_EQ(h.end(0), 0);
    // Kept as the expected output of -h, so the short and the long option must print the same
    // text.
    const std::string help = h.all_out();
    ASSERT_EQ(help.compare(0, 29, "Usage: vorn_board_sim [option"), 0) << help;
    struct Case {
        std::vector<std::string> args;
        int status;
        // Both streams are compared whole: usage errors leave standard output empty, and the
        // information options write nothing to standard error. Status 64 is EX_USAGE from
        // sysexits.h.
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, help, ""},
        {{"--version"}, 0, "vorn_board_sim " VORN_VERSION "\n", ""},
        {{"--frobnicate"}, 64, "", "vorn_board_sim: unknown option '--frobnicate'" + see},
        {{"--frobnicate=3"}, 64, "", "vorn_board_sim: unknown option '--frobnicate'" + see},
        {{"-x"}, 64, "", "vorn_board_sim: unknown option '-x'" + see},
        {{"--stall", "soon"}, 64, "", "vorn_board_sim: bad value for --stall: 'soon'" + see},
        {{"--baud", "0"}, 64, "", "vorn_board_sim: bad value for --baud: '0'" + see},
        {{"--link"}, 64, "", "vorn_board_sim: option '--link' needs a value" + see},
        {{"--quiet=1"}, 64, "", "vorn_board_sim: option '--quiet' takes no value" + see},
        {{"--replug-after", "2"}, 64, "", "vorn_board_sim: --replug-after needs --replug" + see},
        {{"--replug", "1", "--replug-after", "0"}, 64, "", "vorn_board_sim: bad value for --replug-after: '0'" + see},
        {{"--replug", "-1"}, 64, "", "vorn_board_sim: bad value for --replug: '-1'" + see},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Child p(c.args);
        EXPECT_EQ(p.end(0), c.status);
        EXPECT_EQ(p.all_out(), c.out);
        EXPECT_EQ(p.all_err(), c.err);
    }
}

// What cannot be opened is named, with status 1 and no device printed.
TEST(Program, FailsToOpenWithAMessage)
{
    vorntest::TempDir dir;
    const std::string d = dir.path();
    std::ofstream(d + "/bad.txt") << "hello";
    Bytes jpeg = compress_jpeg(test_pattern(40, 30, 3, 1), 80);
    damage_header(jpeg);
    write_file(d + "/bad.jpg", jpeg);
    // A correct PNG signature and the start of a header chunk that announces 13 bytes but has only
    // two. The file is recognised as a PNG and then fails as a damaged one, not as an unknown
    // format.
    write_file(d + "/bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2});
    std::ofstream(d + "/taken") << "a file";
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole of standard error, or its start when it ends in "..."
    } cases[] = {
        {{"/nonexistent/picture.ppm"}, "cannot read picture '/nonexistent/picture.ppm': No such file or directory"},
        {{d}, "cannot read picture '" + d + "': Is a directory"},
        {{d + "/bad.txt"},
         "cannot read picture '" + d + "/bad.txt': not a JPEG, PNG, binary PPM (P6) or binary PGM (P5) file"},
        {{d + "/bad.jpg"}, "cannot read picture '" + d + "/bad.jpg': Bogus marker length"},
        {{d + "/bad.png"}, "cannot read picture '" + d + "/bad.png': bad PNG file: ..."},
        {{"--link", "/nonexistent/dir/vorn0"},
         "cannot make the link '/nonexistent/dir/vorn0': open(/nonexistent/dir/vorn0.lock) failed: No such file or "
         "directory"},
        {{"--link", d + "/taken"}, "cannot make the link '" + d + "/taken': it exists and is not a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Child p(c.args);
        EXPECT_EQ(p.end(0), 1);
        EXPECT_EQ(p.all_out(), "") << "no device printed";
        std::string err = p.all_err(), want = "vorn_board_sim: " + c.message;
        // The PNG library's wording is left open: only the text before the dots is compared, and
        // the whole must still be a single line.
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
            want.resize(want.size() - 3);
            EXPECT_EQ(err.compare(0, want.size(), want), 0) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, want + "\n");
        }
    }
    // The ordinary file in the link's place must survive the refusal.
    EXPECT_TRUE(exists(d + "/taken"));
}

// A link that a running simulator serves is refused, and it goes on serving;
// one left by a simulator that was killed is taken over.
TEST(Program, LiveLinkIsRefusedStaleOneReplaced)
{
    vorntest::TempDir dir;
    const std::string link = dir.path() + "/vorn0";
    // Held by pointer so that it can be destroyed in the middle of the test, before the third
    // program starts.
    auto first = std::make_unique<Child>(std::vector<std::string>{"--quiet", "--link", link});
    ASSERT_EQ(first->device(), link);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    {
        Child second({"--quiet", "--link", link});
        EXPECT_EQ(second.end(0), 1);
        EXPECT_EQ(second.all_out(), "");
        // The message names the process that holds the link, so it must contain the first
        // program's id and not that of the one refused.
        EXPECT_EQ(second.all_err(), "vorn_board_sim: the link '" + link +
                                        "' is in use: another vorn_board_sim (process " + std::to_string(first->pid) +
                                        ") serves it and holds '" + link + ".lock'\n");
    }
    char now[256] = {};
    // An unchanged target shows that the refused program did not replace the link even for a
    // moment and leave its own device there.
    ASSERT_GT(readlink(link.c_str(), now, sizeof now - 1), 0);
    EXPECT_STREQ(now, target) << "the link still names the first one's device";
    int pc = open_pc(link);
    ASSERT_GE(pc, 0);
    configure(pc, 0xFA4B);
    close(pc);

    // Killed: the link dangles and the lock file stays, but nobody holds it.
    ASSERT_EQ(first->end(SIGKILL), 128 + SIGKILL);
    first.reset();
    // Confirms the starting point for the takeover: SIGKILL gave the program no chance to clean
    // up. exists() does not follow the link, so a dangling one counts.
    ASSERT_TRUE(exists(link));
    ASSERT_TRUE(exists(link + ".lock"));
    Child third({"--quiet", "--link", link});
    ASSERT_EQ(third.device(), link);
    pc = open_pc(link);
    ASSERT_GE(pc, 0);
    configure(pc, 0xFA4B);
    close(pc);
    EXPECT_EQ(third.end(SIGTERM), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(link + ".lock"));
}

// Unplugged after every frame: the PC sees the hang-up at its next command,
// the device is gone for the pause, then a new one is printed on a line of
// its own, and serves from the start (unconfigured).
TEST(Program, ReplugGivesANewDeviceAfterThePause)
{
    vorntest::TempDir dir;
    const std::string link = dir.path() + "/vorn0";
    for (bool with_link : {false, true}) {
        SCOPED_TRACE(with_link ? "link" : "device");
        // Without --replug-after the device is unplugged after each single frame.
        std::vector<std::string> args = {"--quiet", "--no-pace", "--replug", "0.5"};
        if (with_link)
            args.insert(args.end(), {"--link", link});
        Child p(args);
        std::string dev = p.device();
        ASSERT_FALSE(dev.empty());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            char target[256] = {};
            // Without a link there is nothing to read, so the constant 1 lets the check pass and
            // the printed device is used directly.
            ASSERT_GT(with_link ? readlink(link.c_str(), target, sizeof target - 1) : 1, 0);
            // The pseudo-terminal's own path, needed to see the device itself vanish; with a link,
            // dev names only the link.
            std::string pts = with_link ? target : dev;
            int pc = open_pc(dev);
            ASSERT_GE(pc, 0) << dev;
            configure(pc, 0xFA4B);
            send_bytes(pc, kCapture);
            EXPECT_EQ(read_n(pc, 4800, 3).size(), 4800u);
            send_bytes(pc, kCapture);
            bool eof;
            EXPECT_TRUE(read_until(
                            pc, [](const Bytes&) { return false; }, 3, &eof)
                            .empty());
            EXPECT_TRUE(eof) << "the PC sees a hang-up";
            auto gone = Clock::now();
            // The PC still holds its descriptor here. The path must go away because the simulator
            // gave up its side, without waiting for the PC to close.
            EXPECT_TRUE(eventually([&] { return !exists(pts); }, 2)) << pts << " is gone";
            if (with_link) {
                EXPECT_FALSE(exists(link));
            }
            close(pc);
            std::string again = p.device(3);
            // Measured from when the PC noticed the hang-up, slightly after the pause began, hence
            // 0.4 and not the full 0.5 s.
            EXPECT_GE(since(gone), 0.4) << "back only after the pause";
            ASSERT_FALSE(again.empty());
            if (with_link) {
                EXPECT_EQ(again, link);
            } else {
                EXPECT_EQ(again.compare(0, 9, "/dev/pts/"), 0) << again;
            }
            // Without a link the new device may have a different number, so the next round has to
            // use the name just printed.
            dev = again;
        }
        int pc = open_pc(dev);
        ASSERT_GE(pc, 0);
        // The earlier rounds configured the board, but on devices that are gone. Silence shows
        // that the setting did not survive the replug.
        send_bytes(pc, kCapture);
        EXPECT_TRUE(read_for(pc, 0.2).empty()) << "unconfigured after the replug";
        configure(pc, 0xFA4B);
        close(pc);
        EXPECT_EQ(p.end(SIGTERM), 0);
        EXPECT_FALSE(exists(link));
    }
}

TEST(Program, HelpListsEveryOption)
{
    Child p({"--help"});
    EXPECT_EQ(p.end(0), 0);
    Bytes b = read_until(
        p.out, [](const Bytes&) { return false; }, 2);
    std::string help(b.begin(), b.end());
    for (const char* opt : {"--link",         "--baud",    "--no-pace",      "--quality",       "--crop",
                            "--jpeg-as-is",   "--quiet",   "--echo-swapped", "--echo-one-byte", "--no-echo",
                            "--noise",        "--no-fill", "--no-eoi",       "--corrupt-jpeg",  "--corrupt-entropy",
                            "--short-raw",    "--stall",   "--hangup-after", "--hangup-mid",    "--replug",
                            "--replug-after", "--corrupt", "--seed",         "-h, --help",      "--version"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    // The README shows the usage as the program prints it, indented by four.
    std::ifstream readme(VORN_SOURCE_DIR "/sim/README.md");
    std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>()), indented;
    for (size_t pos = 0; pos < help.size();) {
        size_t end = help.find('\n', pos);
        std::string line = help.substr(pos, end - pos);
        // Empty lines get no indentation, so the README must not have trailing spaces there.
        indented += (line.empty() ? "" : "    ") + line + "\n";
        pos = end + 1;
    }
    EXPECT_NE(text.find(indented), std::string::npos) << "sim/README.md does not show this usage:\n" << indented;
}

// Paced, an 80x60 gray2 frame (1200 bytes) takes 0.31 s of line time at
// 38400 bit/s; unpaced it is there at once. A bound, not a speed test.
TEST(Program, PacesToTheLineRateAndLogs)
{
    struct Case {
        std::vector<std::string> args;
        // Limits for the 1200-byte frame: at ten bits a byte it needs 0.3125 s at 38400 bit/s and
        // 0.625 s at 19200. The lower limits sit somewhat below those times, and 0.2 s for the
        // unpaced case is less than the paced frame could take.
        double min_s, max_s;
    } cases[] = {{{}, 0.25, 5}, {{"--no-pace"}, 0, 0.2}, {{"--baud", "19200"}, 0.5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "paced" : c.args[0]);
        Child p(c.args);
        std::string line = p.read_line(5);
        ASSERT_FALSE(line.empty());
        int pc = open_pc(line.substr(0, line.size() - 1));
        ASSERT_GE(pc, 0);
        configure(pc, 0xFA49);
        // Started after the echo has been read, so only the frame's own time is measured.
        auto t0 = Clock::now();
        send_bytes(pc, kCapture);
        ASSERT_EQ(read_n(pc, 1200, 5).size(), 1200u);
        double t = since(t0);
        EXPECT_GE(t, c.min_s);
        EXPECT_LE(t, c.max_s);
        configure(pc, 0xFA49);  // answered only once the frame is done and logged
        close(pc);
        EXPECT_EQ(p.end(SIGTERM), 0);
        // Read after the program has ended, when its log is complete. The lines are only searched
        // for, so others may stand between them.
        std::string err = p.all_err();
        for (const char* want : {"vorn_board_sim: received configure FA 49", "vorn_board_sim: sent echo FA 49",
                                 "vorn_board_sim: received capture", "vorn_board_sim: sent frame 1"})
            EXPECT_NE(err.find(want), std::string::npos) << want << " in:\n" << err;
    }
    Child quiet({"--quiet", "--no-pace"});
    std::string line = quiet.read_line(5);
    int pc = open_pc(line.substr(0, line.size() - 1));
    ASSERT_GE(pc, 0);
    configure(pc, 0xFA49);
    close(pc);
    EXPECT_EQ(quiet.end(SIGTERM), 0);
    // The same configuration command as above, but with --quiet it must leave no trace on standard
    // error.
    EXPECT_EQ(quiet.all_err(), "");
}
