// What the benchmark's two baseline servers share: the board's line opened
// raw at a rate, whole writes, and the configuration with its echo. Each
// ends the process on a failure, with the program's name: a yardstick, not
// a product.
#ifndef VORN_BENCH_BASELINE_LINE_H
#define VORN_BENCH_BASELINE_LINE_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

namespace baseline {

const char kBoundary[] = "vornframe";

// A frame as both baselines serve it: the board's JPEG and its part's head,
// shaped like vorn_cam_serve's.
struct Frame {
    unsigned long number;
    std::string head;  // the part's head, boundary to blank line
    std::vector<unsigned char> jpeg;
};

inline std::string part_head(unsigned long number, size_t bytes)
{
    return std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(bytes) + "\r\nX-Frame: " + std::to_string(number) + "\r\n\r\n";
}

inline bool write_all(int fd, const void* p, size_t n)
{
    const char* c = (const char*)p;
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

inline speed_t speed_of(long baud)
{
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B38400;
    }
}

// The device opened raw at baud, its queues emptied.
inline int open_line(const char* device, long baud)
{
    int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror(device);
        exit(1);
    }
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed_of(baud));
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

const unsigned char kGetImage[4] = {0xAA, 0x01, 0x00, 0x00};

// The board configured for video JPEG at the small size; its two-byte
// echo read (not checked).
inline void configure_board(int fd, const char* program)
{
    const unsigned char configure[4] = {0xAA, 0xCC, 0x7E, 0x4F};
    unsigned char echo[2];
    size_t got = 0;
    if (!write_all(fd, configure, 4))
        exit(1);
    while (got < 2) {
        ssize_t n = read(fd, echo + got, 2 - got);
        if (n <= 0) {
            fprintf(stderr, "%s: no echo\n", program);
            exit(1);
        }
        got += (size_t)n;
    }
}

// One answer of the board as it comes, by blocking reads of up to 64 KiB:
// bytes before the start marker dropped, the frame ending at the first end
// marker, filled to a multiple of 4 (found with memchr).
struct Answer {
    std::vector<unsigned char> buf = std::vector<unsigned char>(65536);
    size_t have = 0, end = 0, soi = (size_t)-1;

    void clear()
    {
        have = end = 0;
        soi = (size_t)-1;
    }
    bool whole() const { return end != 0 && have >= end; }
    // One read of what the line has; ends the process when it fails.
    void read_from(int fd, const char* program)
    {
        if (have == buf.size())
            buf.resize(buf.size() * 2);
        ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0) {
            fprintf(stderr, "%s: the line failed\n", program);
            exit(1);
        }
        size_t from = have ? have - 1 : 0;
        have += (size_t)n;
        for (const unsigned char* p; end == 0 && from + 1 < have; from = (size_t)(p - buf.data()) + 1) {
            p = (const unsigned char*)memchr(buf.data() + from, 0xFF, have - 1 - from);
            if (!p)
                break;
            if (soi == (size_t)-1 && p[1] == 0xD8)
                soi = (size_t)(p - buf.data());
            else if (soi != (size_t)-1 && p[1] == 0xD9)
                end = soi + ((size_t)(p + 2 - buf.data()) - soi + 3) / 4 * 4;
        }
        if (soi == (size_t)-1) {  // nothing of a frame yet, but perhaps the marker's first byte
            buf[0] = buf[have - 1];
            have = buf[0] == 0xFF ? 1 : 0;
        }
    }
    std::vector<unsigned char> frame() const
    {
        return std::vector<unsigned char>(buf.begin() + (long)soi, buf.begin() + (long)end);
    }
};

}  // namespace baseline

#endif
