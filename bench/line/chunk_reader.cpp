#include "chunk_reader.h"

#include <fcntl.h>
#include <stdint.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "vornWire.h"

namespace vornbench {

bool chunk_open(ChunkReader& r, const char* device, unsigned baud)
{
    termios t;
    r.fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (r.fd < 0 || tcgetattr(r.fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    // The rates the benchmark uses; a pseudo-terminal takes any.
    speed_t s = baud == 38400 ? B38400 : baud == 115200 ? B115200 : baud == 921600 ? B921600 : B3000000;
    cfsetspeed(&t, s);
    r.at = r.have = 0;
    return tcsetattr(r.fd, TCSANOW, &t) == 0;
}

void chunk_close(ChunkReader& r)
{
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
}

// The next byte, refilling the chunk when it is used up; false on failure or
// after 10 s of silence.
static bool next(ChunkReader& r, unsigned char& c)
{
    if (r.at == r.have) {
        pollfd p = {r.fd, POLLIN, 0};
        ssize_t n;
        if (poll(&p, 1, 10000) != 1 || (n = read(r.fd, r.chunk, sizeof r.chunk)) <= 0)
            return false;
        r.at = 0;
        r.have = (size_t)n;
    }
    c = r.chunk[r.at++];
    return true;
}

bool chunk_configure(ChunkReader& r, uint16_t word)
{
    unsigned char cmd[4] = {CMD_LEAD, CMD_CONFIGURE, (unsigned char)(word >> 8), (unsigned char)word}, a, b;
    return write(r.fd, cmd, 4) == 4 && next(r, a) && next(r, b) && a == cmd[2] && b == cmd[3];
}

long chunk_capture(ChunkReader& r, size_t raw_size, unsigned char* out, size_t capacity)
{
    static const unsigned char cmd[4] = {CMD_LEAD, CMD_GET_IMAGE, 0x00, 0x00};
    if (write(r.fd, cmd, 4) != 4)
        return -1;
    size_t n = 0;
    unsigned char c;
    if (raw_size) {
        // Straight from the chunk: a raw frame needs no look at its bytes.
        while (n < raw_size && next(r, c)) {
            size_t k = raw_size - n - 1 < r.have - r.at ? raw_size - n - 1 : r.have - r.at;
            out[n++] = c;
            memcpy(out + n, r.chunk + r.at, k);
            n += k;
            r.at += k;
        }
        return n == raw_size ? (long)n : -1;
    }
    VornJpegFramer f;
    vorn_jpeg_framer_reset(&f);
    while (next(r, c)) {
        int k = vorn_jpeg_framer_feed(&f, c);
        if (k == VORN_JPEG_DROP)
            continue;
        if (f.byte_count > capacity)
            return -1;
        out[f.byte_count - 1] = c;
        if (k == VORN_JPEG_DONE)
            return (long)f.byte_count;
    }
    return -1;
}

bool block_open(BlockReader& r, const char* device, unsigned baud)
{
    termios t;
    r.fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (r.fd < 0 || tcgetattr(r.fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    speed_t s = baud == 38400 ? B38400 : baud == 115200 ? B115200 : baud == 921600 ? B921600 : B3000000;
    cfsetspeed(&t, s);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 100;  // a read returns with the first bytes, or empty after 10 s
    r.at = r.have = 0;
    return tcsetattr(r.fd, TCSANOW, &t) == 0;
}

void block_close(BlockReader& r)
{
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
}

// Takes up to want bytes of what has arrived (reading when nothing is left)
// into out; their number, 0 on failure or silence.
static size_t take(BlockReader& r, unsigned char* out, size_t want)
{
    if (r.at == r.have) {
        ssize_t n = read(r.fd, r.buf, sizeof r.buf);
        if (n <= 0)
            return 0;
        r.at = 0;
        r.have = (size_t)n;
    }
    size_t k = want < r.have - r.at ? want : r.have - r.at;
    memcpy(out, r.buf + r.at, k);
    r.at += k;
    return k;
}

bool block_configure(BlockReader& r, uint16_t word)
{
    unsigned char cmd[4] = {CMD_LEAD, CMD_CONFIGURE, (unsigned char)(word >> 8), (unsigned char)word}, a[2];
    if (write(r.fd, cmd, 4) != 4)
        return false;
    for (size_t n = 0, k; n < 2; n += k)
        if ((k = take(r, a + n, 2 - n)) == 0)
            return false;
    return a[0] == cmd[2] && a[1] == cmd[3];
}

long block_capture(BlockReader& r, size_t raw_size, unsigned char* out, size_t capacity)
{
    static const unsigned char cmd[4] = {CMD_LEAD, CMD_GET_IMAGE, 0x00, 0x00};
    if (write(r.fd, cmd, 4) != 4)
        return -1;
    size_t n = 0, k;
    if (raw_size) {
        if (raw_size > capacity)
            return -1;
        for (; n < raw_size; n += k)
            if ((k = take(r, out + n, raw_size - n)) == 0)
                return -1;
        return (long)n;
    }
    // Everything after the command is the answer: found by its markers, it
    // ends after the end marker's fill bytes; bytes past it stay for later.
    size_t soi = SIZE_MAX, scan = 0, need = SIZE_MAX;
    while (n < need) {
        if (n == capacity || (k = take(r, out + n, capacity - n)) == 0)
            return -1;
        n += k;
        while (need == SIZE_MAX && scan + 1 < n) {
            const unsigned char* ff = (const unsigned char*)memchr(out + scan, 0xFF, n - 1 - scan);
            if (!ff) {
                scan = n - 1;
                break;
            }
            size_t i = (size_t)(ff - out);
            scan = i + 1;
            if (soi == SIZE_MAX && out[i + 1] == 0xD8) {
                soi = i;
                scan = i + 2;
            } else if (soi != SIZE_MAX && out[i + 1] == 0xD9) {
                need = soi + ((i + 2 - soi + 3) & ~(size_t)3);
            }
        }
    }
    r.at -= n - need;  // the bytes past the answer arrived with its last chunk
    if (soi > 0)
        memmove(out, out + soi, need - soi);
    return (long)(need - soi);
}

}  // namespace vornbench
