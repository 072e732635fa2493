// Fuzz harness over the driver's receive path: configure and get_image on
// the platform's simulated line, whose bytes are the input's and whose time
// is simulated, so a time-out costs nothing.
//
// Input: type code, resolution code, settings, tail, then the bytes the
// board sends, in order, for every command. Settings: bit 0 video, bit 1 the
// decode that ends the process (else the returning one), bits 2-3 the
// time-out, bits 4-5 the line rate, bits 6-7 one to four captures. A tail of
// n > 0 sends the last n bytes again for ever (an endless sender); 0 falls
// silent after the last byte.
//
// Every operation must end, within a bound of bytes and simulated time, in
// success or one of the codes its header names; the line aborts a capture
// that goes on past its bound, and a wrong result aborts here.
#include "vornCAM.h"
#include "vornPlatformTest.h"

#include <stdlib.h>

#include <sstream>

#include "fuzz_main.h"

namespace {

const unsigned kTimeoutsMs[4] = {1, 20, 500, 10000};
const unsigned long kBauds[4] = {9600, 38400, 115200, 921600};

// The bound on the JPEG read, where the driver has one.
template <typename T>
auto bound_jpeg_read(T& cam, int) -> decltype(cam.set_jpeg_bounds(true), bool())
{
    cam.set_jpeg_bounds(true);
    return true;
}
template <typename T>
bool bound_jpeg_read(T&, long)
{
    return false;
}

[[noreturn]] void wrong(const char* what, const VornCAM& cam)
{
    fprintf(stderr, "fuzz_receive: %s (code %u, %s)\n", what, (unsigned)cam.get_error(),
            cam.get_jpeg_report().message);
    abort();
}

bool one_of(uint32_t code, std::initializer_list<uint32_t> codes)
{
    for (uint32_t c : codes)
        if (c == code)
            return true;
    return false;
}

void note(const char* step, bool ok, const VornCAM& cam)
{
#ifndef __AFL_FUZZ_TESTCASE_LEN
    fprintf(stderr, "%s: %s, code %u, %lu bytes received, %llu bytes and %llu ms on the line so far%s%s\n", step,
            ok ? "ok" : "failed", (unsigned)cam.get_error(), cam.get_received(), vorn_platform_simulated_bytes(),
            vorn_platform_simulated_ns() / 1000000ull, cam.get_jpeg_report().message[0] ? ": " : "",
            cam.get_jpeg_report().message);
#else
    (void)step;
    (void)ok;
    (void)cam;
#endif
}

void capture(VornCAM& cam, bool configured, unsigned timeout_ms, unsigned long bps)
{
    const VornCAMState st = cam.get_state();
    const unsigned long long byte_ms1000 = 10ull * 1000 * 1000 / bps;  // a byte time in microseconds
    // What a capture may take: a raw frame's packed bytes, a JPEG stream's
    // bytes dropped before the start marker and stored after it, each at
    // most the receive buffer, and the time-outs that end a silent line.
    const unsigned long long packed = vorn_wire_packed_size(st.color_type, cam.get_width(), cam.get_height());
    const unsigned long long max_bytes = st.compression ? 2ull * st.data_size + 16 : packed;
    const unsigned long long max_ms = 4ull * timeout_ms + 3 * (max_bytes + 8) * byte_ms1000 / 1000 + 100;
    vorn_platform_simulate_budget(max_bytes, max_ms);

    const unsigned long long before = vorn_platform_simulated_bytes();
    unsigned char* const sentinel = (unsigned char*)&cam;
    unsigned char* image = sentinel;
    const bool ok = cam.get_image(image);
    note("get_image", ok, cam);
    if (!configured) {
        if (ok || cam.get_error() != ERR_NOT_CONFIGURED || vorn_platform_simulated_bytes() != before)
            wrong("get_image before a configure did more than refuse", cam);
        return;
    }
    if (!ok) {
        if (!one_of(cam.get_error(), {ERR_READ, ERR_WRITE, ERR_NO_DATA, ERR_JPEG}))
            wrong("get_image failed with a code it does not name", cam);
        if (image != sentinel)
            wrong("a failed get_image changed the image", cam);
        return;
    }
    const VornCAMState after = cam.get_state();
    if (image != (st.color_type == COLOR_GRAY8 ? after.buff1 : after.buff2))
        wrong("get_image handed out the wrong buffer", cam);
    unsigned w, h;
    cam.get_picture_size(w, h);
    if (w == 0 || h == 0 || w > cam.get_width() || h > cam.get_height())
        wrong("the picture does not fit the frame", cam);
    if (cam.get_received() > (st.compression ? st.data_size : packed))
        wrong("more bytes received than a frame holds", cam);
}

}  // namespace

static void vorn_fuzz_one(const unsigned char* data, size_t len)
{
    if (len < 4)
        return;
    const unsigned char type = data[0] & 7, resolution = data[1] & 7, settings = data[2];
    const size_t size = len - 4;
    const VornSimLine line = {data + 4, size, data[3] < size ? data[3] : size};
    vorn_platform_simulate(&line);

    const unsigned timeout_ms = kTimeoutsMs[(settings >> 2) & 3];
    const unsigned long bps = kBauds[(settings >> 4) & 3];
    std::ostringstream text;
    VornCAM cam;
    cam.set_output(text);
    cam.set_baud_rate_pc(bps);
    cam.set_timeout_ms(timeout_ms);
    cam.set_returning_decode(!(settings & 2));
#ifndef VORN_FUZZ_UNBOUNDED
    bound_jpeg_read(cam, 0);
#endif

    if (!cam.set_image_type(type, resolution, settings & 1)) {
        if (!one_of(cam.get_error(), {ERR_BAD_COLOR_TYPE, ERR_BAD_RESOLUTION}))
            wrong("set_image_type failed with a code it does not name", cam);
    } else {
        if (!cam.connect("sim"))
            wrong("the simulated line did not open", cam);
        // The pause, the command, and a two-byte echo under the port's limits.
        vorn_platform_simulate_budget(2, 500 + 4ull * timeout_ms + 100);
        const bool configured = cam.configure(nullptr);
        note("configure", configured, cam);
        if (!configured && !one_of(cam.get_error(), {ERR_READ, ERR_WRITE, ERR_NO_DATA, ERR_BAD_ACK}))
            wrong("configure failed with a code it does not name", cam);
        const unsigned captures = 1 + (settings >> 6);
        for (unsigned i = 0; i < captures; ++i)
            capture(cam, configured, timeout_ms, bps);
        cam.close();
    }
    vorn_platform_simulate(nullptr);
}
