#include "chunk_reader.h"

#include <fcntl.h>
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

}  // namespace vornbench
