// Standard streams, signal-safe console writes and the keyboard, on POSIX.
#include "vornProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

bool vorn_guard_std_streams()
{
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd itself: the ones below are open.
        int got = open("/dev/null", O_RDWR);
        if (got != fd) {
            if (got >= 0)
                close(got);
            ok = false;
        }
    }
    return ok;
}

bool vorn_use_utf8(int& argc, char**& argv)
{
    (void)argc;
    (void)argv;
    return true;  // names are bytes, given as they are
}

bool vorn_put_text(FILE* stream, const char* text)
{
    return fputs(text, stream) >= 0;
}

bool vorn_is_terminal(int fd)
{
    return isatty(fd) == 1;
}

bool vorn_binary_stream(int fd)
{
    (void)fd;
    return true;  // one mode
}

void vorn_wipe(void* p, size_t n)
{
    explicit_bzero(p, n);
}

bool vorn_random_bytes(void* out, size_t n)
{
    unsigned char* p = (unsigned char*)out;
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0)
            got += (size_t)r;
    }
    return true;
}

bool vorn_write_all(int fd, const void* data, size_t n)
{
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += k;
        n -= (size_t)k;
    }
    return true;
}

bool vorn_put_fd(int fd, const char* text)
{
    return vorn_write_all(fd, text, strlen(text));
}

bool vorn_put_number(int fd, unsigned long v)
{
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do
        *--p = (char)('0' + v % 10);
    while ((v /= 10) != 0);
    return vorn_put_fd(fd, p);
}

void vorn_exit_now(int status)
{
    _exit(status);
}

int vorn_getchar_serviced(void (*service)(void))
{
    // Standard input is a descriptor that poll can watch: wait until a read
    // would not block (a character, end of input or an error).
    for (;;) {
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) != 0)
            break;
        service();
    }
    return getchar();
}

bool vorn_console_is_own()
{
    return false;
}

void vorn_hold_console_at_exit(const char* note)
{
    (void)note;
}

const char* vorn_command_line_help()
{
    return "";
}
