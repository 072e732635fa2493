// The camera driver: its state and geometry, the connection, and the link
// protocol against the board simulator over a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <thread>

#include "boardsim.h"
#include "simrig.h"
#include "jpegref.h"
#include "testsupport.h"
#include "wirecases.h"
#include "vornCAM.h"

// The driver's state as it reports it.
struct VornCAMProbe {
    static const unsigned char* buff1(VornCAM& d) { return d.get_state().buff1; }
    static const unsigned char* buff2(VornCAM& d) { return d.get_state().buff2; }
    static uint32_t data_size(VornCAM& d) { return d.get_state().data_size; }
    static bool compression(VornCAM& d) { return d.get_state().compression; }
    static uint8_t color_type(VornCAM& d) { return d.get_state().color_type; }
    static uint8_t resolution_type(VornCAM& d) { return d.get_state().resolution_type; }
    static bool video_stream(VornCAM& d) { return d.get_state().video_stream; }
    static bool connected(VornCAM& d) { return d.get_state().connected; }
    static bool init(VornCAM& d) { return d.get_state().init; }
    static bool config(VornCAM& d) { return d.get_state().config; }
    static const Vorn_Serial& port(VornCAM& d) { return d.get_port(); }
};
using P = VornCAMProbe;

namespace {

using vornsim::BoardSim;
using vornsim::EchoFault;
using vornsim::SimOptions;

// Line time-outs of the drivers that the fixtures connect: the real 10 s,
// or 100 ms in tests that wait for one.
const unsigned FAST_MS = 100;
unsigned g_timeout_ms = VORN_SERIAL_TIMEOUT_MS;

struct FastTimeouts {
    FastTimeouts() { g_timeout_ms = FAST_MS; }
    ~FastTimeouts() { g_timeout_ms = VORN_SERIAL_TIMEOUT_MS; }
};

SimOptions quick()
{
    return vorntest::quick_sim();
}

// A driver connected to a running simulator.
struct Rig {
    explicit Rig(const SimOptions& o = quick()) : sim(o) {}
    ~Rig() { cam.close(); }
    bool up(unsigned char type, unsigned char res = RES_SMALL, bool video = true)
    {
        if (!sim.open() || !sim.start() || !cam.set_image_type(type, res, video))
            return false;
        cam.set_baud_rate_pc(38400);
        cam.set_timeout_ms(g_timeout_ms);
        return cam.connect(sim.device().c_str());
    }
    bool configured(unsigned char type, unsigned char res = RES_SMALL, bool video = true)
    {
        return up(type, res, video) && cam.configure(nullptr);
    }
    BoardSim sim;
    VornCAM cam;
};

// ---- State, geometry, connection ----------------------------------------

struct Geometry {
    unsigned char type, res;
    uint32_t w, h, c;
};

TEST(Geometry, EveryTypeAtEveryResolution)
{
    const Geometry table[] = {
        {COLOR_GRAY2, RES_SMALL, 80, 60, 1},    {COLOR_GRAY4, RES_SMALL, 80, 60, 1},
        {COLOR_GRAY8, RES_SMALL, 80, 60, 1},    {COLOR_RGB12, RES_SMALL, 80, 60, 3},
        {COLOR_RGB16, RES_SMALL, 80, 60, 3},    {COLOR_JPEG, RES_SMALL, 80, 64, 3},
        {COLOR_GRAY2, RES_MEDIUM, 160, 120, 1}, {COLOR_GRAY8, RES_MEDIUM, 160, 120, 1},
        {COLOR_RGB16, RES_MEDIUM, 160, 120, 3}, {COLOR_JPEG, RES_MEDIUM, 160, 128, 3},
        {COLOR_GRAY4, RES_LARGE, 320, 240, 1},  {COLOR_RGB12, RES_LARGE, 320, 240, 3},
        {COLOR_RGB16, RES_LARGE, 320, 240, 3},  {COLOR_JPEG, RES_LARGE, 320, 240, 3},
    };
    for (const auto& g : table) {
        VornCAM cam;
        SCOPED_TRACE(testing::Message() << "type " << int(g.type) << " res " << int(g.res));
        ASSERT_TRUE(cam.set_image_type(g.type, g.res, true));
        EXPECT_EQ(cam.get_width(), g.w);
        EXPECT_EQ(cam.get_height(), g.h);
        EXPECT_EQ(cam.get_channel(), g.c);
        EXPECT_EQ(P::data_size(cam), g.w * g.h * g.c);
        EXPECT_EQ(P::compression(cam), g.type == COLOR_JPEG);
        EXPECT_TRUE(P::init(cam));
        EXPECT_EQ(cam.get_error(), 0u);
    }
}

TEST(SetImageType, BadTypeChangesOnlyInitAndTheCode)
{
    for (unsigned char bad : {0, 4, 8, 255}) {
        VornCAM cam;
        ASSERT_TRUE(cam.set_image_type(COLOR_RGB16, RES_MEDIUM, true));
        EXPECT_FALSE(cam.set_image_type(bad, RES_SMALL, false));
        EXPECT_EQ(cam.get_error(), uint32_t(ERR_BAD_COLOR_TYPE));
        EXPECT_FALSE(P::init(cam));
        EXPECT_EQ(P::color_type(cam), COLOR_RGB16);
        EXPECT_EQ(cam.get_width(), 160u);
        EXPECT_EQ(cam.get_height(), 120u);
        EXPECT_EQ(cam.get_channel(), 3u);
        EXPECT_FALSE(P::compression(cam));
        EXPECT_TRUE(P::video_stream(cam));
        EXPECT_EQ(P::data_size(cam), 160u * 120 * 3);
    }
}

TEST(SetImageType, BadResolutionKeepsTheGeometryButTakesTheType)
{
    for (unsigned char bad : {0, 2, 4, 6, 7}) {
        VornCAM cam;
        ASSERT_TRUE(cam.set_image_type(COLOR_GRAY8, RES_LARGE, false));
        EXPECT_FALSE(cam.set_image_type(COLOR_JPEG, bad, true));
        EXPECT_EQ(cam.get_error(), uint32_t(ERR_BAD_RESOLUTION));
        EXPECT_FALSE(P::init(cam));
        EXPECT_EQ(P::color_type(cam), COLOR_JPEG);
        EXPECT_EQ(cam.get_channel(), 3u);
        EXPECT_TRUE(P::compression(cam));
        EXPECT_EQ(cam.get_width(), 320u);
        EXPECT_EQ(cam.get_height(), 240u);
        EXPECT_EQ(P::resolution_type(cam), RES_LARGE);
        EXPECT_FALSE(P::video_stream(cam));
        EXPECT_EQ(P::data_size(cam), 320u * 240);
    }
}

TEST(Connect, WithoutAValidTypeFailsWithCode7AndTouchesNothing)
{
    VornCAM fresh;
    EXPECT_FALSE(fresh.connect("/dev/null"));
    EXPECT_EQ(fresh.get_error(), uint32_t(ERR_NO_IMAGE_TYPE));
    EXPECT_EQ(P::buff1(fresh), nullptr);
    EXPECT_EQ(P::buff2(fresh), nullptr);

    // A failed set_image_type undoes an earlier success.
    VornCAM cam;
    ASSERT_TRUE(cam.set_image_type(COLOR_GRAY8, RES_SMALL, true));
    EXPECT_FALSE(cam.set_image_type(COLOR_GRAY8, 9, true));
    EXPECT_FALSE(cam.connect("/dev/null"));
    EXPECT_EQ(cam.get_error(), uint32_t(ERR_NO_IMAGE_TYPE));
}

TEST(Connect, MissingPortGivesCode1AndTwoZeroedBuffers)
{
    VornCAM cam;
    ASSERT_TRUE(cam.set_image_type(COLOR_RGB12, RES_SMALL, false));
    EXPECT_FALSE(cam.connect("/dev/vorn-test-no-such-port"));
    EXPECT_EQ(cam.get_error(), uint32_t(ERR_OPEN_PORT));
    EXPECT_FALSE(P::connected(cam));
    ASSERT_NE(P::buff1(cam), nullptr);
    ASSERT_NE(P::buff2(cam), nullptr);
    std::vector<unsigned char> zero(80 * 60 * 3, 0);
    EXPECT_EQ(memcmp(P::buff1(cam), zero.data(), zero.size()), 0);
    EXPECT_EQ(memcmp(P::buff2(cam), zero.data(), zero.size()), 0);
    // A later success leaves the old code.
    ASSERT_TRUE(cam.set_image_type(COLOR_GRAY2, RES_SMALL, false));
    EXPECT_EQ(cam.get_error(), uint32_t(ERR_OPEN_PORT));
    cam.close();
}

TEST(Close, OnAFreshDriverDoesNothingHarmful)
{
    VornCAM cam;
    cam.close();
    cam.close();
    EXPECT_EQ(P::buff1(cam), nullptr);
    EXPECT_EQ(P::buff2(cam), nullptr);
    EXPECT_FALSE(P::connected(cam));
    EXPECT_FALSE(P::config(cam));
    EXPECT_FALSE(P::init(cam));
}

TEST(Close, ThenConnectWorksWithoutANewImageType)
{
    Rig rig;
    ASSERT_TRUE(rig.configured(COLOR_GRAY4));
    rig.cam.close();
    EXPECT_EQ(P::buff1(rig.cam), nullptr);
    EXPECT_FALSE(P::config(rig.cam));
    EXPECT_TRUE(P::init(rig.cam));
    unsigned char* image = nullptr;
    EXPECT_FALSE(rig.cam.get_image(image));
    EXPECT_EQ(rig.cam.get_error(), uint32_t(ERR_NOT_CONFIGURED));

    ASSERT_TRUE(rig.cam.connect(rig.sim.device().c_str())) << rig.cam.get_error();
    ASSERT_TRUE(rig.cam.configure(nullptr)) << rig.cam.get_error();
    EXPECT_TRUE(rig.cam.get_image(image)) << rig.cam.get_error();
}

// connect(null) opens "com1", which is /dev/ttyS0. In a private mount
// namespace the simulator's device is bound over /dev/ttyS0, so the default
// port leads to the simulator. Needs root; skipped otherwise.
TEST(Connect, NullNameOpensCom1)
{
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start());
    std::string pts = sim.device();
    char real[4096];
    ssize_t n = readlink(pts.c_str(), real, sizeof real - 1);
    if (n > 0)
        real[n] = 0, pts = real;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        if (access("/dev/ttyS0", F_OK) != 0 && mknod("/dev/ttyS0", S_IFCHR | 0600, makedev(4, 64)) != 0)
            _exit(77);
        if (mount(pts.c_str(), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        VornCAM cam;
        cam.set_baud_rate_pc(38400);
        if (!cam.set_image_type(COLOR_GRAY8, RES_SMALL, true) || !cam.connect(nullptr))
            _exit(10);
        _exit(cam.configure(nullptr) ? 0 : 11);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto got = sim.received();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), (std::vector<uint8_t>{0xAA, 0xCC, 0xFC, 0x4B}));
}

// ---- configure ------------------------------------------------------------

using vorntest::all_words;
using vorntest::Word;

class ConfigurationWord : public ::testing::TestWithParam<Word> {};

TEST_P(ConfigurationWord, IsSentHighByteFirstAndEchoed)
{
    const Word& w = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.up(w.type, w.res, w.video));
    ASSERT_TRUE(rig.cam.configure("ignored")) << rig.cam.get_error();
    EXPECT_TRUE(P::config(rig.cam));
    EXPECT_EQ(rig.sim.received(), (std::vector<uint8_t>{0xAA, 0xCC, w.hi, w.lo}));
    EXPECT_TRUE(rig.sim.config().valid);
}

INSTANTIATE_TEST_SUITE_P(All36, ConfigurationWord, ::testing::ValuesIn(all_words()), [](const auto& info) {
    char name[32];
    snprintf(name, sizeof name, "%02X%02X", info.param.hi, info.param.lo);
    return std::string(name);
});

TEST(Configure, PrintsItsProgressTextOnlyWhenConnected)
{
    VornCAM cam;
    ASSERT_TRUE(cam.set_image_type(COLOR_GRAY2, RES_SMALL, true));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cam.configure(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cam.get_error(), uint32_t(ERR_NOT_CONNECTED));
    EXPECT_FALSE(P::config(cam));

    Rig rig;
    ASSERT_TRUE(rig.up(COLOR_GRAY2));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(rig.cam.configure(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading image settings ... ");
}

struct EchoCase {
    const char* name;
    EchoFault fault;
    bool ok;
    uint32_t code;
};

void PrintTo(const EchoCase& c, std::ostream* os)
{
    *os << c.name;
}

class Echo : public ::testing::TestWithParam<EchoCase> {};

TEST_P(Echo, DecidesTheOutcome)
{
    FastTimeouts fast;
    SimOptions o = quick();
    o.echo = GetParam().fault;
    Rig rig(o);
    ASSERT_TRUE(rig.up(COLOR_GRAY2));
    EXPECT_EQ(rig.cam.configure(nullptr), GetParam().ok);
    EXPECT_EQ(P::config(rig.cam), GetParam().ok);
    EXPECT_TRUE(P::connected(rig.cam));
    if (!GetParam().ok) {
        EXPECT_EQ(rig.cam.get_error(), GetParam().code);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Echo,
                         ::testing::Values(EchoCase{"Right", EchoFault::none, true, 0},
                                           EchoCase{"Swapped", EchoFault::swapped, false, ERR_BAD_ACK},
                                           EchoCase{"OneByte", EchoFault::one_byte, false, ERR_BAD_ACK},
                                           EchoCase{"Silent", EchoFault::silent, false, ERR_NO_DATA}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real time-outs: a 2-byte read on a silent line gives up after 30 s.
VORN_SLOW("Echo.SilentBoardAtTheRealTimeOuts");
TEST(Echo, SilentBoardAtTheRealTimeOuts)
{
    SimOptions o = quick();
    o.echo = EchoFault::silent;
    Rig rig(o);
    ASSERT_TRUE(rig.up(COLOR_JPEG));
    double t0 = vorntest::now_s();
    EXPECT_FALSE(rig.cam.configure(nullptr));
    double took = vorntest::now_s() - t0 - 0.5;  // configure's own pause
    EXPECT_EQ(rig.cam.get_error(), uint32_t(ERR_NO_DATA));
    EXPECT_NEAR(took, 30.0, 1.0);
}

// ---- get_image --------------------------------------------------------------

TEST(GetImage, BeforeConfigureOrAfterCloseTouchesNothing)
{
    Rig rig;
    ASSERT_TRUE(rig.up(COLOR_GRAY8));
    memset((unsigned char*)P::buff1(rig.cam), 0x5A, 80 * 60);  // a canary in the driver's buffer
    unsigned char* image = (unsigned char*)&rig;
    EXPECT_FALSE(rig.cam.get_image(image));
    EXPECT_EQ(rig.cam.get_error(), uint32_t(ERR_NOT_CONFIGURED));
    EXPECT_EQ(image, (unsigned char*)&rig);
    EXPECT_EQ(P::buff1(rig.cam)[80 * 60 - 1], 0x5A);
    usleep(50000);
    EXPECT_TRUE(rig.sim.received().empty());

    ASSERT_TRUE(rig.cam.configure(nullptr));
    rig.cam.close();
    size_t sent = rig.sim.received().size();
    EXPECT_FALSE(rig.cam.get_image(image));
    EXPECT_EQ(rig.cam.get_error(), uint32_t(ERR_NOT_CONFIGURED));
    usleep(50000);
    EXPECT_EQ(rig.sim.received().size(), sent);
}

// The top k bits of each sample survive the line.
std::vector<uint8_t> quantised(const vornsim::Picture& p, unsigned char type)
{
    std::vector<uint8_t> v = p.pixels;
    for (size_t i = 0; i < v.size(); i++) {
        switch (type) {
        case COLOR_GRAY2:
            v[i] &= 0xC0;
            break;
        case COLOR_GRAY4:
            v[i] &= 0xF0;
            break;
        case COLOR_RGB12:
            v[i] &= 0xF0;
            break;
        case COLOR_RGB16:
            v[i] &= (i % 3 == 1) ? 0xFC : 0xF8;
            break;
        default:
            break;
        }
    }
    return v;
}

struct FrameCase {
    unsigned char type, res;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << "type " << int(c.type) << " resolution " << int(c.res);
}

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, ArriveAsTheBoardSentThem)
{
    const unsigned char type = GetParam().type;
    Rig rig;
    ASSERT_TRUE(rig.configured(type, GetParam().res));
    const size_t size = rig.cam.get_width() * rig.cam.get_height() * rig.cam.get_channel();
    std::vector<uint8_t> previous;
    for (int k = 0; k < 3; k++) {
        unsigned char* image = nullptr;
        ASSERT_TRUE(rig.cam.get_image(image)) << rig.cam.get_error();
        EXPECT_EQ(image, type == COLOR_GRAY8 ? P::buff1(rig.cam) : P::buff2(rig.cam));
        std::vector<uint8_t> got(image, image + size);
        if (type == COLOR_JPEG) {
            auto ref = vorntest::reference_decode(rig.sim.answers().back());
            ASSERT_TRUE(ref.ok);
            EXPECT_EQ(got, ref.rgb);
            unsigned long n = 0;
            const unsigned char* s = rig.cam.get_stream(n);
            EXPECT_EQ(std::vector<uint8_t>(s, s + n), rig.sim.answers().back());
            // Without its fill bytes: through the end marker, 0 to 3 short of
            // what is stored, and the same picture.
            const unsigned long len = rig.cam.get_stream_length();
            ASSERT_GE(len, 4u);
            ASSERT_LE(len, n);
            EXPECT_LT(n - len, 4u);
            EXPECT_EQ(s[len - 2], 0xFF);
            EXPECT_EQ(s[len - 1], 0xD9);
            EXPECT_EQ(vorntest::reference_decode(std::vector<uint8_t>(s, s + len)).rgb, ref.rgb);
            EXPECT_EQ(rig.cam.get_expected(), 0u) << "a JPEG stream's length is not known before it comes";
        } else {
            auto pic = rig.sim.pictures_sent().back();
            ASSERT_EQ(pic.pixels.size(), size);
            EXPECT_EQ(got, quantised(pic, type));
            // The packed frame the board sent, all of it.
            EXPECT_EQ(rig.cam.get_expected(), rig.sim.answers().back().size());
            EXPECT_EQ(rig.cam.get_received(), rig.cam.get_expected());
            EXPECT_EQ(rig.cam.get_stream_length(), 0u);
        }
        EXPECT_NE(got, previous) << "frame " << k << " repeats the one before";
        previous = got;
    }
}

std::vector<FrameCase> all_frames()
{
    std::vector<FrameCase> v;
    for (unsigned char t : {COLOR_GRAY2, COLOR_GRAY4, COLOR_GRAY8, COLOR_RGB12, COLOR_RGB16, COLOR_JPEG})
        for (unsigned char r : {RES_SMALL, RES_MEDIUM, RES_LARGE})
            v.push_back({t, r});
    return v;
}

std::string frame_name(const ::testing::TestParamInfo<FrameCase>& info)
{
    static const char* names[] = {"", "gray2", "gray4", "gray8", "", "rgb12", "rgb16", "jpeg"};
    return std::string(names[info.param.type]) + "_res" + std::to_string(info.param.res);
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndResolution, Frames, ::testing::ValuesIn(all_frames()), frame_name);

TEST(GetImage, ShortRawAnswerLeavesABlackTail)
{
    FastTimeouts fast;
    SimOptions o = quick();
    o.short_raw = 600;  // of 2400 bytes of rgb12
    Rig rig(o);
    ASSERT_TRUE(rig.configured(COLOR_RGB12));
    unsigned char* image = nullptr;
    ASSERT_TRUE(rig.cam.get_image(image)) << rig.cam.get_error();
    auto pic = rig.sim.pictures_sent().back();
    auto want = quantised(pic, COLOR_RGB12);
    const size_t arrived = 600 * 2;  // 600 packed bytes = 400 pixels = 1200 output bytes
    EXPECT_EQ(std::vector<uint8_t>(image, image + arrived), std::vector<uint8_t>(want.begin(), want.begin() + arrived));
    EXPECT_EQ(std::vector<uint8_t>(image + arrived, image + 80 * 60 * 3),
              std::vector<uint8_t>(80 * 60 * 3 - arrived, 0));
}

TEST(GetImage, FailedCaptureLeavesTheImagePointer)
{
    FastTimeouts fast;
    SimOptions o = quick();
    o.hangup_after = 1;
    Rig rig(o);
    ASSERT_TRUE(rig.configured(COLOR_RGB16));
    unsigned char* image = nullptr;
    ASSERT_TRUE(rig.cam.get_image(image));
    unsigned char* first = image;
    EXPECT_FALSE(rig.cam.get_image(image));
    EXPECT_EQ(rig.cam.get_error(), uint32_t(ERR_READ));  // the board hangs up instead of answering
    EXPECT_EQ(image, first);
    EXPECT_TRUE(P::config(rig.cam));
}

// The raw read asks for the packed frame, so a paced frame takes its line
// time, not an interval time-out on top. A bound, not a speed test.
TEST(GetImage, PacedGray2FrameIsNotHeldUpByATimeOut)
{
    SimOptions o = quick();
    o.pace = true;
    Rig rig(o);
    ASSERT_TRUE(rig.configured(COLOR_GRAY2));
    unsigned char* image = nullptr;
    double t0 = vorntest::now_s();
    ASSERT_TRUE(rig.cam.get_image(image));
    double took = vorntest::now_s() - t0;
    EXPECT_GT(took, 0.25);  // 1204 bytes at 3840 bytes/s: the line was paced
    EXPECT_LT(took, 3.0);   // and not 10 s
}

// ---- JPEG framing, on a line the test writes itself -------------------------

// A driver on one side of a pseudo-terminal pair whose other side the test
// writes: configured for jpeg at 80x64 unless told otherwise. The driver
// discards what waits on the line before each command, so every answer goes
// out once the command has arrived, from a thread that plays the board.
struct Line {
    explicit Line(unsigned char type = COLOR_JPEG, unsigned char res = RES_SMALL)
    {
        char name[256];
        if (openpty(&master, &slave_fd, name, nullptr, nullptr) != 0)
            return;
        path = name;
        cam.set_image_type(type, res, true);
        cam.set_baud_rate_pc(38400);
        cam.set_timeout_ms(g_timeout_ms);
        if (!cam.connect(path.c_str()))
            return;
        uint16_t cc = vorn_wire_config_word(type, res, true);
        reply({(uint8_t)(cc >> 8), (uint8_t)(cc & 0xFF)});
        ok = cam.configure(nullptr);
        done();
    }
    ~Line()
    {
        done();
        cam.close();
        ::close(master);
        ::close(slave_fd);
    }
    // Once the next 4-byte command has arrived, writes bytes (then calls
    // after, when given, which may write more).
    void reply(std::vector<uint8_t> bytes, std::function<void()> after = nullptr)
    {
        done();
        board = std::thread([this, bytes, after] {
            uint8_t cmd[4];
            size_t got = 0;
            while (got < 4) {
                pollfd p = {master, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0)
                    return;
                ssize_t n = read(master, cmd + got, 4 - got);
                if (n <= 0)
                    return;
                got += (size_t)n;
            }
            put(bytes);
            if (after)
                after();
        });
    }
    void done()
    {
        if (board.joinable())
            board.join();
    }
    void put(const std::vector<uint8_t>& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = write(master, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                return;
            sent += (size_t)n;
        }
    }
    std::string path;
    int master = -1, slave_fd = -1;
    bool ok = false;
    VornCAM cam;
    std::thread board;
};

std::vector<uint8_t> small_jpeg()
{
    std::vector<uint8_t> px(16 * 8 * 3);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (uint8_t)(i * 7);
    return vorntest::reference_encode(px.data(), 16, 8, 3);
}

// A decoded picture as the frame must hold it: at the top left, rows of the
// frame's width, black around it.
std::vector<uint8_t> placed(const vorntest::Decoded& pic, unsigned width, unsigned height)
{
    std::vector<uint8_t> f((size_t)width * height * 3, 0);
    for (int y = 0; y < pic.height; y++)
        memcpy(&f[(size_t)y * width * 3], &pic.rgb[(size_t)y * pic.width * 3], (size_t)pic.width * 3);
    return f;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> padded(std::vector<uint8_t> s, uint8_t fill = 0x00)
{
    while (s.size() % 4)
        s.push_back(fill);
    return s;
}

struct Framing {
    const char* name;
    std::vector<uint8_t> noise;
};

void PrintTo(const Framing& c, std::ostream* os)
{
    *os << c.name;
}

class JpegNoise : public ::testing::TestWithParam<Framing> {};

// Noise before the start marker is dropped; the stored frame is the stream
// and its fill bytes, and it decodes.
TEST_P(JpegNoise, IsDroppedBeforeTheStartMarker)
{
    Line line;
    ASSERT_TRUE(line.ok);
    auto frame = padded(small_jpeg(), 0xEE);
    line.reply(cat(GetParam().noise, frame));
    unsigned char* image = nullptr;
    ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
    unsigned long n = 0;
    const unsigned char* s = line.cam.get_stream(n);
    EXPECT_EQ(std::vector<uint8_t>(s, s + n), frame);
    auto ref = vorntest::reference_decode(frame);
    EXPECT_EQ(std::vector<uint8_t>(image, image + 80 * 64 * 3), placed(ref, 80, 64));
}

INSTANTIATE_TEST_SUITE_P(Framing, JpegNoise,
                         ::testing::Values(Framing{"None", {}}, Framing{"TwoBytes", {0x12, 0x34}},
                                           Framing{"OneExtraFF", {0xFF}},                         // FF FF D8
                                           Framing{"ExtraFFBeforeD8", {0xFF, 0xFF}},              // FF FF FF D8
                                           Framing{"ThreeExtraFF", {0xFF, 0xFF, 0xFF}},           // FF FF FF FF D8
                                           Framing{"NoiseThenFFFF", {0x12, 0xFF}},                // 12 FF FF D8
                                           Framing{"CancelledMarker", {0xFF, 0x12, 0xD8, 0x00}},  // FF 12 D8 00 FF D8
                                           Framing{"LoneD9", {0x00, 0xD9, 0xFF, 0x00}}),
                         [](const auto& info) { return std::string(info.param.name); });

// For streams the decoder refuses, the stored frame is reported from the
// library's exit path: a child registers an exit handler that writes
// get_stream() and any byte left on the line to a pipe.
struct Stored {
    int status = -1;
    std::vector<uint8_t> stream;
    int left = -1;  // the next byte on the line, -1 for none
};

Line* g_line;
int g_pipe;
void dump_stream()
{
    unsigned long n = 0;
    const unsigned char* s = g_line->cam.get_stream(n);
    uint32_t len = (uint32_t)n;
    if (write(g_pipe, &len, 4) != 4 || write(g_pipe, s, n) != (ssize_t)n) {
    }
    char next = 0;
    g_line->done();  // the whole answer is on the line
    Vorn_Serial port = P::port(g_line->cam);
    COMMTIMEOUTS t = {FAST_MS, 0, FAST_MS, 0, 0};
    vorn_Serial_set_timeouts(&port, &t);
    int got = vorn_Serial_getc(&port, &next);
    int16_t left = got == 1 ? (uint8_t)next : -1;
    if (write(g_pipe, &left, 2) != 2) {
    }
}

Stored capture_in_child(const std::vector<uint8_t>& answer)
{
    Stored r;
    int p[2];
    if (pipe(p) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[0]);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);  // the library's message is checked elsewhere
        Line line;
        if (!line.ok)
            _exit(20);
        g_line = &line;
        g_pipe = p[1];
        line.reply(answer);
        atexit(dump_stream);
        unsigned char* image = nullptr;
        bool ok = line.cam.get_image(image);
        exit(ok ? 0 : 30 + (int)line.cam.get_error());
    }
    ::close(p[1]);
    uint32_t len = 0;
    if (read(p[0], &len, 4) == 4) {
        r.stream.resize(len);
        size_t got = 0;
        while (got < len) {
            ssize_t n = read(p[0], r.stream.data() + got, len - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        int16_t left = -1;
        if (read(p[0], &left, 2) == 2)
            r.left = left;
    }
    ::close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TEST(JpegFraming, ExamplesOfTheWireFormat)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> answer, stored;
        int left;
    };
    const Case cases[] = {
        {"noise then an 8-byte stream",
         {0x12, 0x34, 0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9},
         {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9},
         -1},
        {"three fill bytes",
         {0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0xA1, 0xA2, 0xA3, 0x77},
         {0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0xA1, 0xA2, 0xA3},
         0x77},
        {"markers only, the rest left", {0xFF, 0xD8, 0xFF, 0xD9, 0x55}, {0xFF, 0xD8, 0xFF, 0xD9}, 0x55},
        {"extra FF before D8", {0xFF, 0xFF, 0xFF, 0xD8, 0xFF, 0xD9, 0, 0}, {0xFF, 0xD8, 0xFF, 0xD9}, 0},
        {"cancelled marker", {0xFF, 0x12, 0xD8, 0x00, 0xFF, 0xD8, 0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xD9}, -1},
        {"00 D9 does not end, FF FF D9 does",
         {0xFF, 0xD8, 0x00, 0xD9, 0xFF, 0xFF, 0xD9, 0x00},
         {0xFF, 0xD8, 0x00, 0xD9, 0xFF, 0xFF, 0xD9, 0x00},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stored r = capture_in_child(c.answer);
        EXPECT_EQ(r.status, 1) << "the decoder refuses these streams";
        EXPECT_EQ(r.stream, c.stored);
        EXPECT_EQ(r.left, c.left);
    }
}

// The stream without its fill bytes is the picture as the board made it,
// however many fill bytes (0 to 3) and whatever they are, markers' bytes
// included.
TEST(JpegFraming, StreamLengthLeavesOutTheFillBytes)
{
    Line line;
    ASSERT_TRUE(line.ok);
    for (size_t extra = 0; extra < 4; extra++) {
        for (uint8_t fill : {0x00, 0xFF, 0xD9}) {
            SCOPED_TRACE("extra FFs " + std::to_string(extra) + ", fill " + std::to_string(fill));
            auto stream = small_jpeg();
            stream.insert(stream.end() - 2, extra, 0xFF);  // FF fill before the marker keeps it a valid stream
            auto sent = padded(stream, fill);
            line.reply(sent);
            unsigned char* image = nullptr;
            ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
            unsigned long n = 0;
            const unsigned char* s = line.cam.get_stream(n);
            EXPECT_EQ(std::vector<uint8_t>(s, s + n), sent);
            EXPECT_EQ(line.cam.get_stream_length(), stream.size());
        }
    }
}

TEST(JpegFraming, MissingFillBytesTimeOutWithCode9)
{
    FastTimeouts fast;
    Line line;
    ASSERT_TRUE(line.ok);
    auto s = small_jpeg();
    if (s.size() % 4 == 0)
        s.insert(s.end() - 2, 0xFF);  // an FF fill byte before the marker keeps it a valid stream
    line.reply(s);
    unsigned char* image = nullptr;
    EXPECT_FALSE(line.cam.get_image(image));
    EXPECT_EQ(line.cam.get_error(), uint32_t(ERR_NO_DATA));
}

// A frame longer than the receive buffer is refused when the buffer is full.
TEST(JpegFraming, FrameLargerThanTheBufferFailsWithCode10)
{
    Line line;
    ASSERT_TRUE(line.ok);
    std::vector<uint8_t> big = {0xFF, 0xD8};
    big.resize(80 * 64 * 3 + 100, 0x11);
    // More than the line holds: written while the driver reads. What the
    // driver leaves is drained so the writer can finish.
    line.reply(big);
    unsigned char* image = nullptr;
    EXPECT_FALSE(line.cam.get_image(image));
    std::thread drain([&] {
        char sink[4096];
        COMMTIMEOUTS t = {FAST_MS, 0, FAST_MS, 0, 0};
        Vorn_Serial port = P::port(line.cam);
        vorn_Serial_set_timeouts(&port, &t);
        while (vorn_Serial_read(&port, sink, sizeof sink) > 0) {
        }
    });
    line.done();
    drain.join();
    EXPECT_EQ(line.cam.get_error(), uint32_t(ERR_JPEG));
    EXPECT_EQ(image, nullptr);
}

// A picture larger than the conversion buffer is never decoded into it.
TEST(JpegFraming, PictureLargerThanTheFrameFailsWithCode10)
{
    Line line;
    ASSERT_TRUE(line.ok);
    std::vector<uint8_t> px(320 * 240 * 3, 0x80);
    auto s = padded(vorntest::reference_encode(px.data(), 320, 240, 3, vorntest::Encoding{50}));
    ASSERT_LT(s.size(), 80u * 64 * 3);
    line.reply(s);
    unsigned char* image = nullptr;
    EXPECT_FALSE(line.cam.get_image(image));
    EXPECT_EQ(line.cam.get_error(), uint32_t(ERR_JPEG));
}

}  // namespace

namespace {

// ---- A second connect, and the port left free ------------------------------

// Whether another process can take the port's lock now.
bool lockable_by_another_process(const std::string& path)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(Connect, AgainClosesTheEarlierPortAndCloseLeavesItFree)
{
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();
    const std::string dev = sim.device();
    VornCAM cam;
    cam.set_baud_rate_pc(38400);
    ASSERT_TRUE(cam.set_image_type(COLOR_GRAY8, RES_SMALL, true));
    ASSERT_TRUE(cam.connect(dev.c_str())) << cam.get_error();
    EXPECT_FALSE(lockable_by_another_process(dev)) << "the port is not held while connected";

    // A larger type, then connect again on the same port: new buffers, the
    // old descriptor gone, and the frames of the new size arrive.
    ASSERT_TRUE(cam.set_image_type(COLOR_RGB16, RES_MEDIUM, true));
    ASSERT_TRUE(cam.connect(dev.c_str()))
        << "second connect: code " << cam.get_error() << ", " << strerror(cam.get_sys_error().err);
    ASSERT_TRUE(cam.configure(nullptr)) << cam.get_error();
    unsigned char* image = nullptr;
    ASSERT_TRUE(cam.get_image(image)) << cam.get_error();
    EXPECT_EQ(cam.get_received(), 160u * 120 * 2);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        cam.close();
        EXPECT_TRUE(lockable_by_another_process(dev)) << "the port stayed locked after close";
        ASSERT_TRUE(cam.connect(dev.c_str())) << cam.get_error();
    }
    cam.close();
    EXPECT_TRUE(lockable_by_another_process(dev));
}

// A driver in storage that held something else before (a stack frame, a
// reused allocation) starts closed: its first connect closes nothing, not
// even a port whose handle the old bytes happen to spell.
TEST(Connect, DriverInUsedStorageClosesNoOtherPort)
{
    Rig other;
    ASSERT_TRUE(other.configured(COLOR_GRAY8)) << other.cam.get_error();
    const HANDLE held = P::port(other.cam).handlerCom;
    BoardSim sim(quick());
    ASSERT_TRUE(sim.open() && sim.start()) << sim.error();

    struct Fill {
        const char* name;
        std::function<void(unsigned char*, size_t)> write;
    };
    const Fill fills[] = {
        {"bytes A5", [](unsigned char* p, size_t n) { memset(p, 0xA5, n); }},
        {"the other port's handle at every word",
         [&](unsigned char* p, size_t n) {
             for (size_t i = 0; i + sizeof held <= n; i += sizeof held)
                 memcpy(p + i, &held, sizeof held);
         }},
    };
    for (const Fill& fill : fills) {
        SCOPED_TRACE(fill.name);
        alignas(VornCAM) unsigned char storage[sizeof(VornCAM)];
        fill.write(storage, sizeof storage);
        VornCAM* cam = new (storage) VornCAM;
        EXPECT_EQ(P::port(*cam).handlerCom, nullptr);
        cam->set_baud_rate_pc(38400);
        ASSERT_TRUE(cam->set_image_type(COLOR_GRAY4, RES_SMALL, true));
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(cam->connect(sim.device().c_str())) << cam->get_error();
            ASSERT_TRUE(cam->configure(nullptr)) << cam->get_error();
            unsigned char* image = nullptr;
            EXPECT_TRUE(cam->get_image(image)) << cam->get_error();
            cam->close();
        }
        cam->~VornCAM();

        unsigned char* image = nullptr;
        EXPECT_TRUE(other.cam.get_image(image)) << "the other port was closed: code " << other.cam.get_error();
    }
}

// ---- Pictures of other sizes, from encoders no one here wrote --------------

struct Outside {
    const char* name;
    unsigned w, h;                // of the picture in out.jpg
    const char* command;          // makes out.jpg in the folder from in.ppm
    bool fits;                    // within the 80 x 64 frame
    unsigned in_w = 0, in_h = 0;  // of in.ppm, when not w x h
};

void PrintTo(const Outside& c, std::ostream* os)
{
    *os << c.name;
}

class OutsidePicture : public ::testing::TestWithParam<Outside> {};

std::vector<uint8_t> read_all(const std::string& path)
{
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    int c;
    while ((c = fgetc(f)) != EOF)
        data.push_back((uint8_t)c);
    fclose(f);
    return data;
}

// A picture smaller than the frame lands at its top left with black around
// it; one wider or taller (even with fewer bytes than the buffer) fails
// with code 10 and leaves the caller's image as it was.
TEST_P(OutsidePicture, IsPlacedAtTheTopLeftOrRefused)
{
    const Outside& c = GetParam();
    vorntest::TempDir dir;
    const unsigned iw = c.in_w ? c.in_w : c.w, ih = c.in_h ? c.in_h : c.h;
    std::string ppm = "P6\n" + std::to_string(iw) + " " + std::to_string(ih) + "\n255\n";
    for (unsigned y = 0; y < ih; y++)
        for (unsigned x = 0; x < iw; x++)
            ppm += {(char)(x * 255 / iw), (char)(y * 255 / ih), (char)((x ^ y) * 8)};
    FILE* f = fopen((dir.path() + "/in.ppm").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(ppm.data(), 1, ppm.size(), f);
    fclose(f);
    auto made = vorntest::run({"/bin/sh", "-c", std::string("cd '") + dir.path() + "' && " + c.command});
    ASSERT_EQ(made.status, 0) << c.command << ": " << made.err;
    auto stream = read_all(dir.path() + "/out.jpg");
    auto ref = vorntest::reference_decode(stream);
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ((unsigned)ref.width, c.w);
    ASSERT_EQ((unsigned)ref.height, c.h);

    Line line;
    ASSERT_TRUE(line.ok);
    line.reply(padded(stream));
    unsigned char* image = (unsigned char*)&line;
    if (!c.fits) {
        EXPECT_FALSE(line.cam.get_image(image));
        EXPECT_EQ(line.cam.get_error(), uint32_t(ERR_JPEG));
        EXPECT_EQ(image, (unsigned char*)&line);
        return;
    }
    ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
    EXPECT_EQ(std::vector<uint8_t>(image, image + 80 * 64 * 3), placed(ref, 80, 64));
    unsigned w = 0, h = 0;
    line.cam.get_picture_size(w, h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, OutsidePicture,
    ::testing::Values(Outside{"cjpeg_64x48", 64, 48, "cjpeg -quality 80 -outfile out.jpg in.ppm", true},
                      Outside{"imagemagick_80x60", 80, 60, "convert in.ppm -quality 85 out.jpg", true},
                      Outside{"cjpeg_80x64", 80, 64, "cjpeg -sample 1x1 -outfile out.jpg in.ppm", true},
                      Outside{"jpegtran_crop_64x48", 64, 48,
                              "cjpeg -outfile big.jpg in.ppm && jpegtran -crop 64x48+16+16 -outfile out.jpg big.jpg",
                              true, 112, 96},
                      Outside{"cjpeg_96x48_wider", 96, 48, "cjpeg -quality 50 -outfile out.jpg in.ppm", false},
                      Outside{"imagemagick_227x149", 227, 149, "convert in.ppm -quality 40 out.jpg", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Raw reads: a silent board, a frame in two pieces ----------------------

// Nothing after the capture command: code 9 once the time-out and two byte
// times per byte of the frame have passed (100 ms + 2 x 1200 x 10 / 38400 s),
// not the port's 10 s per byte. A bound with slack for a busy machine.
TEST(RawRead, SilentBoardFailsWithCode9AfterItsOwnTimeOut)
{
    FastTimeouts fast;
    Line line(COLOR_GRAY2);
    ASSERT_TRUE(line.ok);
    unsigned char* image = nullptr;
    double t0 = vorntest::now_s();
    EXPECT_FALSE(line.cam.get_image(image));
    double took = vorntest::now_s() - t0;
    EXPECT_EQ(line.cam.get_error(), uint32_t(ERR_NO_DATA));
    EXPECT_GT(took, 0.70);
    EXPECT_LT(took, 0.73 + 1.0);
}

// Half a frame, then the rest after a pause longer than the interval
// time-out: the first capture ends short (black tail), and the late rest is
// discarded before the next command instead of starting the next frame.
TEST(RawRead, LateRestOfAFrameDoesNotShiftTheNext)
{
    FastTimeouts fast;
    Line line(COLOR_GRAY8);
    ASSERT_TRUE(line.ok);
    std::vector<uint8_t> first(4800), second(4800);
    for (size_t i = 0; i < 4800; i++) {
        first[i] = (uint8_t)(i * 3);
        second[i] = (uint8_t)(255 - i % 251);
    }
    std::vector<uint8_t> head(first.begin(), first.begin() + 2400), rest(first.begin() + 2400, first.end());
    line.reply(head, [&] {
        usleep(400000);  // well past the 100 ms interval limit
        line.put(rest);
    });
    unsigned char* image = nullptr;
    ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
    EXPECT_EQ(line.cam.get_received(), 2400u);
    EXPECT_EQ(line.cam.get_expected(), 4800u) << "a short frame is told by received below expected";
    EXPECT_EQ(std::vector<uint8_t>(image, image + 2400), head);
    line.done();  // the rest is on the line now

    line.reply(second);
    ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
    EXPECT_EQ(std::vector<uint8_t>(image, image + 4800), second);
}

// ---- What an earlier JPEG answer leaves ------------------------------------

// A picture of w x h pixels whose pattern depends on seed, as a padded stream.
std::vector<uint8_t> jpeg_picture(unsigned seed, int w, int h)
{
    std::vector<uint8_t> px((size_t)w * h * 3);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (uint8_t)(i * (seed * 2 + 1) + seed * 40);
    return padded(vorntest::reference_encode(px.data(), w, h, 3));
}

struct Leftover {
    const char* name;
    std::vector<uint8_t> answer;  // the board's answer to the first command
    std::vector<uint8_t> late;    // sent well after the first capture has ended
    bool first_ok;
};

void PrintTo(const Leftover& c, std::ostream* os)
{
    *os << c.name;
}

class JpegLeftover : public ::testing::TestWithParam<Leftover> {};

// Whatever is still on the line from the first answer, the second capture
// frames the second answer. Each leftover holds a whole stream of its own
// (as an embedded thumbnail would), which the start marker search would take.
TEST_P(JpegLeftover, NeverReachesTheNextFrame)
{
    FastTimeouts fast;
    const Leftover& c = GetParam();
    Line line;
    ASSERT_TRUE(line.ok);
    line.reply(c.answer, [&] {
        if (c.late.empty())
            return;
        usleep(400000);  // well past the 100 ms limits of the first capture
        line.put(c.late);
    });
    unsigned char* image = nullptr;
    EXPECT_EQ(line.cam.get_image(image), c.first_ok) << line.cam.get_error();
    line.done();  // everything of the first answer is on the line now

    const auto next = jpeg_picture(3, 80, 64);
    line.reply(next);
    ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
    unsigned long n = 0;
    const unsigned char* s = line.cam.get_stream(n);
    EXPECT_EQ(std::vector<uint8_t>(s, s + n), next);
    auto ref = vorntest::reference_decode(next);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(std::vector<uint8_t>(image, image + 80 * 64 * 3), ref.rgb);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, JpegLeftover,
    ::testing::Values(
        // A frame that stops after its first bytes fails on the time-out; its
        // rest comes later.
        Leftover{"RestOfATimedOutFrame",
                 {0xFF, 0xD8, 0xFF, 0xE1},
                 cat(jpeg_picture(1, 16, 8), {0xFF, 0xD9, 0x00, 0x00}),
                 false},
        // A whole answer and, in the same write, bytes the board should not
        // have sent: they reach the layer's queue with the answer.
        Leftover{"BytesPastAWholeAnswer", cat(jpeg_picture(1, 80, 64), jpeg_picture(2, 16, 8)), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each JPEG capture shows what it received over black, whatever earlier
// frames or the caller left in the buffers: a full picture, then a smaller
// one, one too wide for the frame, and an answer that stops short.
TEST(JpegFraming, EveryCaptureStartsFromClearedBuffers)
{
    FastTimeouts fast;
    Line line;
    ASSERT_TRUE(line.ok);
    const size_t frame = 80 * 64 * 3;
    const uint32_t size = P::data_size(line.cam);
    ASSERT_EQ(size, frame);
    unsigned char* image = nullptr;
    // The receive buffer past the stored stream, and what the caller sees.
    auto check = [&](const std::vector<uint8_t>& stored, const std::vector<uint8_t>& picture) {
        const unsigned char* b1 = P::buff1(line.cam);
        EXPECT_EQ(std::vector<uint8_t>(b1, b1 + stored.size()), stored);
        EXPECT_EQ(std::vector<uint8_t>(b1 + stored.size(), b1 + size), std::vector<uint8_t>(size - stored.size(), 0));
        const unsigned char* b2 = P::buff2(line.cam);
        EXPECT_EQ(std::vector<uint8_t>(b2, b2 + size), picture);
    };
    auto scribble = [&] { memset(image, 0x77, frame); };  // the caller writes over its image

    const auto full = jpeg_picture(4, 80, 64);
    line.reply(full);
    ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
    {
        SCOPED_TRACE("a full picture");
        check(full, vorntest::reference_decode(full).rgb);
    }

    scribble();
    const auto smaller = jpeg_picture(5, 64, 48);
    ASSERT_LT(smaller.size(), full.size());
    line.reply(smaller);
    ASSERT_TRUE(line.cam.get_image(image)) << line.cam.get_error();
    {
        SCOPED_TRACE("a smaller picture after it");
        check(smaller, placed(vorntest::reference_decode(smaller), 80, 64));
    }

    scribble();
    const auto wide = jpeg_picture(6, 96, 48);  // fewer bytes than the frame, but wider
    line.reply(wide);
    EXPECT_FALSE(line.cam.get_image(image));
    EXPECT_EQ(line.cam.get_error(), uint32_t(ERR_JPEG));
    {
        SCOPED_TRACE("a picture too wide: decoded at its own width, black after it");
        auto rgb = vorntest::reference_decode(wide).rgb;
        rgb.resize(frame, 0);
        check(wide, rgb);
    }

    scribble();
    const std::vector<uint8_t> head = {0xFF, 0xD8, 0xFF, 0xE0};
    line.reply(head);
    EXPECT_FALSE(line.cam.get_image(image));
    EXPECT_EQ(line.cam.get_error(), uint32_t(ERR_NO_DATA));
    {
        SCOPED_TRACE("an answer that stops short");
        check(head, std::vector<uint8_t>(frame, 0));
    }
}

// A run that ends mid-frame (Ctrl-C) leaves the rest of the frame coming; a
// new connection's configuration must not take it for the echo.
TEST(Configure, RestOfAnInterruptedFrameIsNotTakenForTheEcho)
{
    FastTimeouts fast;
    Line line(COLOR_GRAY8);
    ASSERT_TRUE(line.ok);
    line.cam.close();
    ASSERT_TRUE(line.cam.connect(line.path.c_str())) << line.cam.get_error();
    line.put(std::vector<uint8_t>(3000, 0x5A));  // the rest of the earlier frame
    uint16_t cc = vorn_wire_config_word(COLOR_GRAY8, RES_SMALL, true);
    line.reply({(uint8_t)(cc >> 8), (uint8_t)(cc & 0xFF)});
    EXPECT_TRUE(line.cam.configure(nullptr)) << line.cam.get_error();
}

}  // namespace
