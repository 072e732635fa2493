// Camera driver: state, geometry, connection, and the command protocol.
#include "vornCAM.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iostream>

#include "vornUtils.h"

namespace {

// Frame buffers come straight from mmap and end at an inaccessible page, so an
// overrun faults at once instead of corrupting memory; mmap and munmap are
// plain system calls, which lets close() run inside the Ctrl-C handler.
size_t page_size;  // set before the first buffer exists

size_t mapping_size(size_t n) { return ((n + page_size - 1) / page_size + 1) * page_size; }

unsigned char* frame_alloc(size_t n)
{
    if (page_size == 0)
        page_size = (size_t)sysconf(_SC_PAGESIZE);
    size_t total = mapping_size(n);
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    unsigned char* guard = (unsigned char*)base + total - page_size;
    if (mprotect(guard, page_size, PROT_NONE) != 0) {
        munmap(base, total);
        return nullptr;
    }
    return guard - n;
}

void frame_free(unsigned char* buffer, size_t n)
{
    size_t total = mapping_size(n);
    munmap(buffer + n + page_size - total, total);
}

// Bytes the board sends for one raw frame of n pixels.
uint32_t packed_size(uint8_t color_type, uint32_t n)
{
    switch (color_type) {
    case COLOR_GRAY2: return n / 4;
    case COLOR_GRAY4: return n / 2;
    case COLOR_RGB12: return n * 3 / 2;
    case COLOR_RGB16: return n * 2;
    default: return n;
    }
}

}  // namespace

VornCAM::VornCAM()
    : color_type(0), resolution_type(0), baud_rate_pc(0), video_stream(false), compression(false),
      error_code(0), width(0), height(0), channel(0), data_size(0), buff1(nullptr), buff2(nullptr),
      connected(false), init(false), config(false), stream_size(0), buff_size(0)
{
}

void VornCAM::release_buffers()
{
    // Each pointer is cleared before its memory goes, so a Ctrl-C landing in
    // the middle never releases a buffer twice.
    for (unsigned char** slot : {&buff1, &buff2}) {
        unsigned char* b = *slot;
        *slot = nullptr;
        if (b)
            frame_free(b, buff_size);
    }
}

bool VornCAM::moved(int status, uint32_t failure)
{
    if (status == -1)
        error_code = failure;
    else if (status == 0)
        error_code = ERR_NO_DATA;
    return status != -1 && status != 0;
}

bool VornCAM::set_image_type(unsigned char type, unsigned char size, bool is_video)
{
    init = false;
    switch (type) {
    case COLOR_GRAY2:
    case COLOR_GRAY4:
    case COLOR_GRAY8:
        channel = 1;
        compression = false;
        break;
    case COLOR_RGB12:
    case COLOR_RGB16:
        channel = 3;
        compression = false;
        break;
    case COLOR_JPEG:
        compression = true;
        channel = 3;
        break;
    default:
        error_code = ERR_BAD_COLOR_TYPE;
        return false;
    }
    color_type = type;

    switch (size) {
    case RES_SMALL:
        width = 80;
        height = type == COLOR_JPEG ? 64 : 60;
        break;
    case RES_MEDIUM:
        width = 160;
        height = type == COLOR_JPEG ? 128 : 120;
        break;
    case RES_LARGE:
        width = 320;
        height = 240;
        break;
    default:
        error_code = ERR_BAD_RESOLUTION;
        return false;
    }
    resolution_type = size;
    video_stream = is_video;
    data_size = width * height * channel;
    // A new type on a connected driver no longer matches the board's setting.
    if (connected)
        config = false;
    init = true;
    return true;
}

bool VornCAM::connect(const char* serial_name)
{
    connected = false;
    if (!init) {
        error_code = ERR_NO_IMAGE_TYPE;
        return false;
    }

    // 1. Fresh, zeroed buffers of the current geometry.
    release_buffers();
    buff_size = width * height * channel;
    buff1 = frame_alloc(buff_size);
    buff2 = frame_alloc(buff_size);
    if (!buff1 || !buff2) {
        error_code = ERR_OPEN_PORT;
        return false;
    }
    memset(buff1, 0, buff_size);
    memset(buff2, 0, buff_size);

    // 2. The port.
    if (vorn_Serial_init(&serial_port, serial_name ? serial_name : "com1", (unsigned int)baud_rate_pc) == 0) {
        error_code = ERR_OPEN_PORT;
        return false;
    }
    connected = true;
    return true;
}

void VornCAM::close()
{
    vorn_Serial_close(&serial_port);
    release_buffers();
    connected = false;
    config = false;
}

bool VornCAM::configure(const char* serial_name)
{
    (void)serial_name;
    unsigned char command[4] = {CMD_LEAD, CMD_CONFIGURE, 0x00, 0x00};
    unsigned char ack[2] = {0x00, 0x00};
    uint16_t cc = 0;
    int status;

    config = false;
    if (!connected) {
        error_code = ERR_NOT_CONNECTED;
        return false;
    }

    std::cout << "Loading image settings ... ";
    fflush(stdout);
    Sleep(500);

    unsigned mode = !video_stream ? MODE_SNAPSHOT : (!compression ? MODE_VIDEO_RAW : MODE_VIDEO_JPEG);
    cc = (uint16_t)(color_type + (resolution_type << 3) + (resolution_type << 6) + (mode << 9) + 0x0800 +
                    0x7000 + (compression ? 0 : 0x8000));
    command[2] = (unsigned char)(cc >> 8);
    command[3] = (unsigned char)(cc & 0xFF);

    status = vorn_Serial_write(&serial_port, (char*)command, 4);
    if (!moved(status, ERR_WRITE))
        return false;

    // A one-byte answer leaves ack[1] at 0, which no configuration word has.
    status = vorn_Serial_read(&serial_port, (char*)ack, 2);
    if (!moved(status, ERR_READ))
        return false;
    if (ack[1] != command[3] || ack[0] != command[2]) {
        error_code = ERR_BAD_ACK;
        return false;
    }

    config = true;
    return true;
}

bool VornCAM::get_image(unsigned char*& image)
{
    unsigned char command[4] = {CMD_LEAD, CMD_GET_IMAGE, 0x00, 0x00};
    int s = 0;
    unsigned long byte_count = 0;
    unsigned char byte = 0;
    bool is_marker = false, is_soi = false, is_eoi = false;
    int w, h, bpp;

    if (!config) {
        error_code = ERR_NOT_CONFIGURED;
        return false;
    }
    // A type chosen after connect may need more than the buffers hold.
    if (data_size > buff_size) {
        error_code = ERR_NOT_CONFIGURED;
        return false;
    }

    // 1. Clear both buffers: whatever does not arrive shows black.
    memset(buff1, 0, data_size);
    memset(buff2, 0, data_size);

    // 2. Ask for a frame.
    s = vorn_Serial_write(&serial_port, (char*)command, 4);
    if (!moved(s, ERR_WRITE))
        return false;

    // 3. Receive it.
    if (!compression) {
        // The board sends the packed frame alone, so ask for exactly that;
        // asking for more would wait out the interval time-out every frame.
        s = vorn_Serial_read(&serial_port, (char*)buff1, packed_size(color_type, width * height));
        if (!moved(s, ERR_READ))
            return false;
    } else {
        for (;;) {
            s = vorn_Serial_getc(&serial_port, (char*)&byte);
            if (!moved(s, ERR_READ))
                return false;
            if (!is_soi) {
                if (byte_count == 0 && byte == 0xFF) {
                    buff1[0] = byte;
                    byte_count = 1;
                    is_marker = true;
                } else if (is_marker && byte == 0xD8) {
                    buff1[1] = byte;
                    byte_count = 2;
                    is_soi = true;
                    is_marker = false;
                } else if (is_marker && byte != 0xFF) {
                    byte_count = 0;
                    is_marker = false;
                }
                continue;
            }
            // A frame that does not fit is refused here; what is left of it
            // on the line is dropped by the next capture's marker search.
            if (byte_count >= buff_size) {
                stream_size = 0;
                error_code = ERR_JPEG;
                return false;
            }
            buff1[byte_count++] = byte;
            if (is_marker && byte == 0xD9)
                is_eoi = true;
            else
                is_marker = false;
            if (byte == 0xFF)
                is_marker = true;
            if (is_eoi && byte_count % 4 == 0)
                break;
        }
        stream_size = byte_count;
    }

    // 4. Convert and hand out.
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
    case COLOR_JPEG:
        if (!vorn_JPEG_decompress(buff1, (int)byte_count, buff2, w, h, bpp, buff_size)) {
            error_code = ERR_JPEG;
            return false;
        }
        image = buff2;
        break;
    }
    return true;
}
