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

namespace baseline {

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

}  // namespace baseline

#endif
