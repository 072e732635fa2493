// Standard streams, signal-safe console writes and the keyboard, on POSIX.
#include "vornProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <termios.h>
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

namespace {

// The terminal's settings while a secret is read without echo, for a stop
// request's handler to put back.
termios secret_terminal;
const int kSecretStops[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void restore_echo_and_stop(int signo)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &secret_terminal);
    // The handler is reset on entry (SA_RESETHAND): the request, raised
    // again, ends the program as it would have.
    raise(signo);
}

// One byte of standard input: 1, 0 at its end, -1 on an error.
int read_byte(char& c)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n >= 0 || errno != EINTR)
            return (int)n;
    }
}

}  // namespace

VornSecretRead vorn_read_secret(const char* prompt, char* buf, size_t size, size_t& length)
{
    length = 0;
    // 1. Echo off, the typed line end still shown (ECHONL), before the
    //    prompt: nothing typed after the prompt is echoed.
    termios quiet;
    bool hidden = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &secret_terminal) == 0;
    struct sigaction was[sizeof kSecretStops / sizeof kSecretStops[0]];
    if (hidden) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = restore_echo_and_stop;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < sizeof kSecretStops / sizeof kSecretStops[0]; ++i)
            sigaction(kSecretStops[i], &sa, &was[i]);
        quiet = secret_terminal;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        quiet.c_lflag |= ECHONL | ICANON;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        vorn_put_fd(STDERR_FILENO, prompt);
    }
    // 2. The line, a byte at a time: what follows it stays unread.
    VornSecretRead result = VornSecretRead::line;
    char c = 0;
    int got;
    while ((got = read_byte(c)) == 1 && c != '\n') {
        if (length + 1 < size)
            buf[length] = c;
        ++length;
    }
    int read_errno = errno;
    if (got < 0)
        result = VornSecretRead::failed;
    else if (got == 0 && length == 0)
        result = VornSecretRead::end;
    else if (length + 1 > size)
        result = VornSecretRead::too_long;
    if (result == VornSecretRead::line && length > 0 && buf[length - 1] == '\r')
        --length;
    if (result != VornSecretRead::line) {
        vorn_wipe(buf, size);
        length = 0;
    } else {
        buf[length] = '\0';
    }
    c = 0;
    // 3. The terminal as it was, then the handlers.
    if (hidden) {
        tcsetattr(STDIN_FILENO, TCSANOW, &secret_terminal);
        for (size_t i = 0; i < sizeof kSecretStops / sizeof kSecretStops[0]; ++i)
            sigaction(kSecretStops[i], &was[i], nullptr);
    }
    errno = read_errno;
    return result;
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
