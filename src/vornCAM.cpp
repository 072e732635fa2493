// Camera driver: state, geometry, connection, and the command protocol.
#include "vornCAM.h"

#include <stdio.h>
#include <string.h>

#include <iostream>

#include "vornClock.h"
#include "vornFrameBuffer.h"

// cppcheck-suppress[uninitMemberVar symbolName=VornCAM::serial_port] untouched: a null handle of its own
VornCAM::VornCAM()
    : color_type(0), resolution_type(0), baud_rate_pc(0), video_stream(false), compression(false), error_code(0),
      width(0), height(0), channel(0), data_size(0), buff1(nullptr), buff2(nullptr), connected(false), init(false),
      config(false), stream_size(0), stream_end(0), buff_size(0), timeout_ms(VORN_SERIAL_TIMEOUT_MS), flow_rtscts(true),
      returning_decode(false), jpeg_bounds(false), jpeg_verdict_only(false), bounds{VORN_BOUND_NONE, 0, 0, 0},
      console(&std::cout), sys_error{0, ""}, jpeg_report(), picture_width(0), picture_height(0), received(0),
      buff1_written(0), buff2_black(true), answer_done(false)
{
}

VornCAMState VornCAM::get_state() const
{
    return VornCAMState{color_type, resolution_type, video_stream, compression, connected,
                        init,       config,          data_size,    buff1,       buff2};
}

void VornCAM::release_buffers()
{
    // Each pointer is cleared before its memory goes, so a Ctrl-C landing in
    // the middle never releases a buffer twice.
    for (unsigned char** slot : {&buff1, &buff2}) {
        unsigned char* b = *slot;
        *slot = nullptr;
        if (b)
            vorn_frame_free(b, buff_size);
    }
}

bool VornCAM::fail_system(uint32_t code)
{
    error_code = code;
    sys_error.err = (int)GetLastError();
    sys_error.call = vorn_last_error_call();
    return false;
}

bool VornCAM::moved(int status, uint32_t failure)
{
    if (status == -1)
        return fail_system(failure);
    if (status == 0) {
        error_code = ERR_NO_DATA;
        sys_error = VornSysError{0, ""};
        return false;
    }
    return true;
}

bool VornCAM::set_image_type(unsigned char type, unsigned char size, bool is_video)
{
    init = false;
    const VornTypeInfo* t = vorn_wire_type(type);
    if (!t) {
        error_code = ERR_BAD_COLOR_TYPE;
        return false;
    }
    channel = t->channels;
    compression = t->compressed;
    color_type = type;

    const VornResInfo* r = vorn_wire_resolution(size);
    if (!r) {
        error_code = ERR_BAD_RESOLUTION;
        return false;
    }
    width = r->width;
    height = vorn_wire_height(type, size);
    resolution_type = size;
    video_stream = is_video;
    data_size = width * height * channel;
    // A new type on a connected driver no longer matches the board's setting.
    if (connected)
        config = false;
    init = true;
    return true;
}

unsigned long VornCAM::get_expected() const
{
    return init && !compression ? vorn_wire_packed_size(color_type, width, height) : 0;
}

bool VornCAM::connect(const char* serial_name)
{
    connected = false;
    if (!init) {
        error_code = ERR_NO_IMAGE_TYPE;
        return false;
    }

    // A port an earlier connect opened is closed first: its descriptor
    // and lock would otherwise stay with the process. Closing a record that
    // holds no open port does nothing.
    vorn_Serial_close(&serial_port);
    config = false;
    answer_done = false;

    // Fresh, zeroed buffers of the current geometry.
    release_buffers();
    buff_size = width * height * channel;
    buff1 = vorn_frame_alloc(buff_size);
    buff2 = vorn_frame_alloc(buff_size);
    if (!buff1 || !buff2) {
        error_code = ERR_OPEN_PORT;
        sys_error = VornSysError{ENOMEM, "mmap"};
        return false;
    }
    memset(buff1, 0, buff_size);
    memset(buff2, 0, buff_size);
    buff1_written = 0;
    buff2_black = true;

    // The port.
    Vorn_Serial_settings settings = {(unsigned int)baud_rate_pc, flow_rtscts, timeout_ms};
    if (vorn_Serial_open(&serial_port, serial_name ? serial_name : "com1", &settings) == 0)
        return fail_system(ERR_OPEN_PORT);
    connected = true;
    return true;
}

void VornCAM::close()
{
    vorn_Serial_close(&serial_port);
    release_buffers();
    connected = false;
    config = false;
    answer_done = false;
}

bool VornCAM::configure(const char* serial_name)
{
    (void)serial_name;
    unsigned char command[4] = {CMD_LEAD, CMD_CONFIGURE, 0x00, 0x00};
    unsigned char ack[2] = {0x00, 0x00};
    uint16_t cc = 0;
    int status;

    config = false;
    answer_done = false;
    if (!connected) {
        error_code = ERR_NOT_CONNECTED;
        return false;
    }

    *console << "Loading image settings ... ";
    console->flush();
    // Text the caller wrote with printf before this must come first.
    if (console == &std::cout)
        fflush(stdout);
    Sleep(500);

    cc = vorn_wire_config_word(color_type, resolution_type, video_stream);
    command[2] = (unsigned char)(cc >> 8);
    command[3] = (unsigned char)(cc & 0xFF);

    // What is waiting now answers nothing we asked: the rest of a frame from
    // before (an interrupted run, a frame that came late) would be taken for
    // the echo.
    if (!vorn_Serial_purge(&serial_port))
        return fail_system(ERR_READ);

    status = vorn_Serial_write(&serial_port, (char*)command, 4);
    if (!moved(status, ERR_WRITE))
        return false;

    // A one-byte answer leaves ack[1] at 0, which no configuration word has.
    status = vorn_Serial_read(&serial_port, (char*)ack, 2);
    if (!moved(status, ERR_READ))
        return false;
    if (ack[1] != command[3] || ack[0] != command[2]) {
        error_code = ERR_BAD_ACK;
        sys_error = VornSysError{0, ""};
        return false;
    }

    config = true;
    return true;
}

// One read of the packed frame, under a total limit of its own: the port's
// (10 s and 10 s per byte) would keep a silent board waiting for hours.
// The limit is the time-out plus two byte times per byte; the interval
// limit, which ends a read that stalls mid-frame, stays the port's.
bool VornCAM::read_raw()
{
    const uint32_t packed = vorn_wire_packed_size(color_type, width, height);
    const unsigned long bps = baud_rate_pc ? baud_rate_pc : 38400;
    COMMTIMEOUTS t = serial_port.CommTimeouts;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant =
        (DWORD)(serial_port.CommTimeouts.ReadTotalTimeoutConstant + (2ull * 10 * 1000 * packed + bps - 1) / bps);
    if (!vorn_Serial_set_timeouts(&serial_port, &t))
        return fail_system(ERR_READ);

    // The board sends the packed frame alone, so ask for exactly that;
    // asking for more would wait out the interval time-out every frame.
    int s = vorn_Serial_read(&serial_port, (char*)buff1, packed);
    bool ok = moved(s, ERR_READ);
    received = s > 0 ? (unsigned long)s : 0;
    if (!vorn_Serial_set_timeouts(&serial_port, &serial_port.CommTimeouts) && ok)
        return fail_system(ERR_READ);
    return ok;
}

// The wait for the board's first byte (the port's limit for one byte; 20 s
// when the port has none) plus twice the receive buffer's bytes at the line
// rate, 10 bits a byte: room for a buffer's worth of bytes dropped before
// the start marker and a buffer's worth of stream.
unsigned long VornCAM::frame_limit_ms() const
{
    const COMMTIMEOUTS& t = serial_port.CommTimeouts;
    unsigned long long wait = (unsigned long long)t.ReadTotalTimeoutMultiplier + t.ReadTotalTimeoutConstant;
    if (wait == 0)
        wait = 2ull * VORN_SERIAL_TIMEOUT_MS;
    const unsigned long bps = baud_rate_pc ? baud_rate_pc : 38400;
    const unsigned long long line = (2ull * buff_size * 10 * 1000 + bps - 1) / bps;
    const unsigned long long ms = wait + line;
    return ms > 0xFFFFFFFFull ? 0xFFFFFFFFul : (unsigned long)ms;
}

bool VornCAM::read_jpeg()
{
    bounds = VornJpegBounds{VORN_BOUND_NONE, 0, buff_size, jpeg_bounds ? frame_limit_ms() : 0};
    bool shortened = false;
    bool ok = frame_jpeg(shortened);
    // The port keeps its own limits for everything after this read.
    if (shortened && !vorn_Serial_set_timeouts(&serial_port, &serial_port.CommTimeouts) && ok)
        return fail_system(ERR_READ);
    return ok;
}

// shortened: the port's limit for a byte was cut to what is left of the
// frame's, and must be put back.
//
// The frame's deadline bounds the time its reads wait, so the clock is read
// only where a read may wait: bytes the serial layer already holds are taken
// without one.
bool VornCAM::frame_jpeg(bool& shortened)
{
    VornJpegFramer f;
    unsigned char byte = 0;
    vorn_jpeg_framer_reset(&f);
    received = 0;
    const bool bounded = jpeg_bounds;
    const long long start = bounded ? vorn_now_ns() : 0;
    const long long deadline = start + (long long)bounds.frame_ms * 1000000LL;
    const COMMTIMEOUTS& port = serial_port.CommTimeouts;
    const unsigned long long per_byte =
        (unsigned long long)port.ReadTotalTimeoutMultiplier + port.ReadTotalTimeoutConstant;
    // Members the loop reads at every byte, kept where the calls in it
    // cannot be taken to change them.
    unsigned char* const store = buff1;
    const unsigned long capacity = buff_size;
    unsigned long ready = 0;  // bytes the layer holds: their reads do not wait
    for (;;) {
        bool cut = false;  // this byte waits only for what the frame has left
        if (bounded && ready == 0)
            ready = vorn_Serial_input_held(&serial_port);
        if (bounded && ready == 0) {
            // The byte may wait no longer than the frame has left. The port
            // is only touched once that is less than its own limit.
            const long long left = (deadline - vorn_now_ns()) / 1000000LL;
            if (left <= 0) {
                bounds.hit = VORN_BOUND_FRAME_TIME;
                error_code = ERR_NO_DATA;
                sys_error = VornSysError{0, ""};
                return false;
            }
            if (per_byte == 0 || (unsigned long long)left < per_byte) {
                COMMTIMEOUTS t = port;
                t.ReadTotalTimeoutMultiplier = 0;
                t.ReadTotalTimeoutConstant = (DWORD)left;
                shortened = cut = true;
                if (!vorn_Serial_set_timeouts(&serial_port, &t))
                    return fail_system(ERR_READ);
            }
        } else if (ready > 0) {
            --ready;
        }
        int s = vorn_Serial_getc(&serial_port, (char*)&byte);
        if (s == 0 && (cut || (bounded && vorn_now_ns() >= deadline))) {
            bounds.hit = VORN_BOUND_FRAME_TIME;
            error_code = ERR_NO_DATA;
            sys_error = VornSysError{0, ""};
            return false;
        }
        if (!moved(s, ERR_READ))
            return false;
        int r = vorn_jpeg_framer_feed(&f, byte);
        if (!f.is_soi && ++bounds.dropped > bounds.max_dropped && bounded) {
            // Line noise, a board set to another type or rate: it would be
            // searched for ever.
            bounds.hit = VORN_BOUND_NO_START;
            stream_size = 0;
            error_code = ERR_JPEG;
            sys_error = VornSysError{0, ""};
            snprintf(jpeg_report.message, sizeof jpeg_report.message,
                     "no JPEG start marker in %lu bytes, the size of the receive buffer", bounds.max_dropped);
            return false;
        }
        if (r == VORN_JPEG_DROP)
            continue;
        // A frame that does not fit is refused here; what is left of it on
        // the line is discarded before the next command.
        if (f.byte_count > capacity) {
            stream_size = 0;
            stream_end = 0;
            error_code = ERR_JPEG;
            sys_error = VornSysError{0, ""};
            snprintf(jpeg_report.message, sizeof jpeg_report.message,
                     "the stream is longer than the %u bytes of the receive buffer", buff_size);
            return false;
        }
        store[f.byte_count - 1] = byte;
        received = f.byte_count;
        if (r == VORN_JPEG_DONE)
            break;
    }
    stream_size = f.byte_count;
    stream_end = f.stream_end;
    return true;
}

// The decoder lays the picture's rows at its own width; the frame's rows are
// width pixels long. A smaller picture moves to the top left, rows from the
// last one up (each goes no lower than it was), black to the right and
// below. The buffer was not cleared before the decode: the rows below the
// picture are cleared here.
bool VornCAM::place_picture(int w, int h)
{
    if (w <= 0 || h <= 0 || (unsigned)w > width || (unsigned)h > height)
        return false;
    picture_width = (unsigned)w;
    picture_height = (unsigned)h;
    const size_t in_row = (size_t)w * 3, out_row = (size_t)width * 3;
    if ((unsigned)w != width) {
        for (size_t y = (size_t)h; y-- > 0;) {
            memmove(buff2 + y * out_row, buff2 + y * in_row, in_row);
            memset(buff2 + y * out_row + in_row, 0, out_row - in_row);
        }
    }
    memset(buff2 + (size_t)h * out_row, 0, (size_t)(height - (unsigned)h) * out_row);
    return true;
}

bool VornCAM::decode_jpeg(bool verdict, int& w, int& h)
{
    int bpp = 0;
    if (!returning_decode)
        return vorn_JPEG_decompress(buff1, (int)stream_size, buff2, w, h, bpp, buff_size);
    bool ok = verdict
                  ? vorn_JPEG_check(buff1, stream_size, buff_size, vorn_jpeg_check_method(width, height), &jpeg_report)
                  : vorn_JPEG_try_decode(buff1, stream_size, buff2, buff_size, &jpeg_report);
    w = jpeg_report.width;
    h = jpeg_report.height;
    return ok;
}

// Discards what is left of an earlier answer, sends the capture command and
// receives the answer into buff1.
bool VornCAM::ask_and_receive()
{
    unsigned char command[4] = {CMD_LEAD, CMD_GET_IMAGE, 0x00, 0x00};
    // Nothing left over from the last frame may wait: it would be taken for
    // the start of this one. After a whole JPEG answer the board sends
    // nothing until the next command, so when the layer holds no byte past
    // it there is nothing to discard, and the flush's system call is saved
    // (a stray byte before the next start marker is dropped by the framing).
    // A raw frame has no marker to guard it: its purge always runs.
    const bool nothing_waiting = answer_done && compression && vorn_Serial_input_drained(&serial_port);
    answer_done = false;
    if (!nothing_waiting && !vorn_Serial_purge(&serial_port))
        return fail_system(ERR_READ);
    int s = vorn_Serial_write(&serial_port, (char*)command, 4);
    if (!moved(s, ERR_WRITE))
        return false;
    if (!compression) {
        bool ok = read_raw();
        buff1_written = buff_size;  // a gray8 frame is the caller's to write
        return ok;
    }
    bool ok = read_jpeg();
    if (received > buff1_written)
        buff1_written = (uint32_t)received;
    answer_done = ok;
    return ok;
}

bool VornCAM::get_image(unsigned char*& image)
{
    int w = 0, h = 0;

    if (!config) {
        error_code = ERR_NOT_CONFIGURED;
        return false;
    }
    // A type chosen after connect may need more than the buffers hold.
    if (data_size > buff_size) {
        error_code = ERR_NOT_CONFIGURED;
        return false;
    }

    // Both buffers as cleared: whatever does not arrive shows black. Of the
    // receive buffer of a JPEG frame only what earlier frames wrote needs
    // it (the rest is still zero, and only the driver writes there: the
    // caller's image is buff2). The conversion buffer of a JPEG frame is
    // written by the decoder and cleared where it is not, after the decode.
    if (compression) {
        memset(buff1, 0, buff1_written < data_size ? buff1_written : data_size);
        if (buff1_written <= data_size)
            buff1_written = 0;
    } else {
        memset(buff1, 0, data_size);
        memset(buff2, 0, data_size);
        buff2_black = false;  // the conversion writes it
    }
    received = 0;
    jpeg_report = VornJpegReport{};
    bounds.hit = VORN_BOUND_NONE;
    bounds.dropped = 0;

    if (!ask_and_receive()) {
        if (compression && !buff2_black)
            memset(buff2, 0, data_size);  // nothing was converted: all black
        return false;
    }

    // Convert and hand out.
    picture_width = width;
    picture_height = height;
    switch (color_type) {
    case COLOR_GRAY2:
        vorn_gray2_to_gray8(buff1, buff2, width, height);
        image = buff2;
        break;
    case COLOR_GRAY4:
        vorn_gray4_to_gray8(buff1, buff2, width, height);
        image = buff2;
        break;
    case COLOR_GRAY8:
        image = buff1;
        break;
    case COLOR_RGB12:
        vorn_rgb12_to_rgb24(buff1, buff2, width, height);
        image = buff2;
        break;
    case COLOR_RGB16:
        vorn_rgb16_to_rgb24(buff1, buff2, width, height);
        image = buff2;
        break;
    case COLOR_JPEG: {
        // Checked only: no pixel is written, and the frame stays black.
        const bool verdict = jpeg_verdict_only && returning_decode;
        if (verdict && !buff2_black)
            memset(buff2, 0, buff_size);
        buff2_black = verdict;
        bool ok = decode_jpeg(verdict, w, h);
        const bool fits = w > 0 && h > 0 && (unsigned)w <= width && (unsigned)h <= height;
        const bool placed = ok && (verdict ? fits : place_picture(w, h));
        if (verdict && placed) {
            picture_width = (unsigned)w;
            picture_height = (unsigned)h;
        }
        // Too large for the buffer (the decoder refused it) or for the frame.
        const bool too_large = w > 0 && h > 0 && (unsigned long long)w * h * 3 > buff_size;
        // The buffer was not cleared before the decode: what a failed one
        // leaves must lie over black all the same. A picture too large for
        // the frame was decoded whole, at its own width; one too large for
        // the buffer wrote nothing; a returning decode that stopped part way
        // keeps the rows it handed over, at the picture's width, black below.
        if (!verdict && ok && !placed) {
            const size_t wrote = (size_t)w * (size_t)h * 3;
            if (wrote < data_size)
                memset(buff2 + wrote, 0, data_size - wrote);
        } else if (!verdict && !ok) {
            const size_t wrote = returning_decode && !too_large && w > 0 ? (size_t)jpeg_report.rows * (size_t)w * 3 : 0;
            if (wrote < data_size)
                memset(buff2 + wrote, 0, data_size - wrote);
        }
        if ((ok && !placed) || (!ok && too_large)) {
            ok = false;
            snprintf(jpeg_report.message, sizeof jpeg_report.message,
                     "picture of %dx%d pixels is larger than the %ux%u frame", w, h, width, height);
        } else if (!ok && !jpeg_report.message[0]) {
            snprintf(jpeg_report.message, sizeof jpeg_report.message, "the decoder stopped before the last row");
        }
        if (!ok) {
            error_code = ERR_JPEG;
            sys_error = VornSysError{0, ""};
            return false;
        }
        image = buff2;
        break;
    }
    }
    return true;
}
