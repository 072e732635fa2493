// The serial link and the platform layer under it, over real
// pseudo-terminals: the slave is the port, the master the board's end.
#include <pty.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <dirent.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"
#include "vornPlatformTest.h"
#include "vornSerial.h"

namespace {

// The layer's time-outs are measured on the clock that keeps them.
using Clock = VornClock;

// Returns fractional milliseconds on the steady clock, so a change of the system time during a
// test cannot distort a bound, and a limit such as 200 - 1 is compared against the exact time and
// not a truncated one.
double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Upper slack for a time-out bound: a loaded machine or a sanitizer build
// wakes late, never early.
constexpr double kLate = 150.0;

// Opens a port without setting up its line: no SetCommState follows, so the terminal keeps the
// settings it had. On failure the result is INVALID_HANDLE_VALUE and the cause is in errno; on
// success the caller owes a CloseHandle.
HANDLE open_port(const char* path)
{
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

int open_fd_count()
{
    // The count takes in ".", ".." and the descriptor that opendir itself holds, so it means
    // nothing by itself. Compare two calls: equal results before and after an operation mean that
    // it left no descriptor open. If the directory cannot be opened the result is 0.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    return n;
}

// Reads from fd until n bytes came or timeout_ms passed.
std::string receive(int fd, size_t n, int timeout_ms = 1000)
{
    std::string got;
    auto t0 = Clock::now();
    while (got.size() < n) {
        // The time left is worked out again in each round, so timeout_ms bounds the whole call and
        // not the gap between two pieces. With 1000 ms and a first piece after 400 ms, the next
        // poll waits 600 ms at most.
        int left = timeout_ms - (int)ms_since(t0);
        if (left <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        // A hang-up with nothing left to read reports POLLHUP without POLLIN. The loop then ends
        // at once with what it has, which also makes the end of a pipe finish the wait early.
        if (poll(&p, 1, left) <= 0 || !(p.revents & POLLIN))
            break;
        char buf[4096];
        // Asks for no more than is still missing, so bytes beyond n stay in the kernel for the
        // next receive. With n = 6 and one byte in hand, the read asks for 5.
        ssize_t k = read(fd, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf);
        if (k <= 0)
            break;
        got.append(buf, (size_t)k);
    }
    return got;
}

void send_all(int fd, const std::string& bytes)
{
    // The ASSERT below needs a function that returns void, and it leaves only this function: a
    // caller goes on after a failed send, with the failure recorded. An empty string writes
    // nothing at all.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
        // A signal that arrives before a byte was written is no failure of the line, and the same
        // bytes are offered again. A short write is handled by done, which moves on by what the
        // kernel took.
        if (k < 0 && errno == EINTR)
            continue;
        ASSERT_GT(k, 0) << strerror(errno);
        done += (size_t)k;
    }
}

// Sends one byte from the board's end at each offset, in ms after t0.
std::thread trickle(int fd, std::vector<int> offsets, Clock::time_point t0)
{
    // The thread outlives this call, so it takes copies of its arguments. It sleeps until fixed
    // points after t0, not for a span after each byte, so one late wake-up does not push back the
    // bytes that follow. The caller has to join it, also when offsets is empty.
    return std::thread([fd, offsets, t0] {
        char c = 'a';
        for (int at : offsets) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(at));
            if (write(fd, &c, 1) != 1)
                return;
            ++c;
        }
    });
}

// Waits, bounded, until the port's side of the line holds n bytes.
bool input_waiting(int fd, int n)
{
    // Bytes written to the master reach the slave's input queue a little later, through work the
    // kernel does in the background. A purge or a read without waiting, straight after the write,
    // could run before them. FIONREAD on the slave tells when they are there; after 2 s the answer
    // is false.
    auto t0 = Clock::now();
    int have = 0;
    while (ioctl(fd, FIONREAD, &have) == 0 && have < n && ms_since(t0) < 2000)
        usleep(1000);
    return have >= n;
}

// A macro rather than a function, so that a failure is reported at the line of the test that used
// it and names the member. The arguments are evaluated once for each comparison, so pass plain
// objects and no calls. A DCB member that is not listed here is not compared.
#define EXPECT_SAME_DCB(a, b)                                                                                          \
    do {                                                                                                               \
        EXPECT_EQ((a).DCBlength, (b).DCBlength);                                                                       \
        EXPECT_EQ((a).BaudRate, (b).BaudRate);                                                                         \
        EXPECT_EQ((a).fBinary, (b).fBinary);                                                                           \
        EXPECT_EQ((a).fParity, (b).fParity);                                                                           \
        EXPECT_EQ((a).fOutxCtsFlow, (b).fOutxCtsFlow);                                                                 \
        EXPECT_EQ((a).fOutxDsrFlow, (b).fOutxDsrFlow);                                                                 \
        EXPECT_EQ((a).fDtrControl, (b).fDtrControl);                                                                   \
        EXPECT_EQ((a).fDsrSensitivity, (b).fDsrSensitivity);                                                           \
        EXPECT_EQ((a).fTXContinueOnXoff, (b).fTXContinueOnXoff);                                                       \
        EXPECT_EQ((a).fOutX, (b).fOutX);                                                                               \
        EXPECT_EQ((a).fInX, (b).fInX);                                                                                 \
        EXPECT_EQ((a).fErrorChar, (b).fErrorChar);                                                                     \
        EXPECT_EQ((a).fNull, (b).fNull);                                                                               \
        EXPECT_EQ((a).fRtsControl, (b).fRtsControl);                                                                   \
        EXPECT_EQ((a).fAbortOnError, (b).fAbortOnError);                                                               \
        EXPECT_EQ((a).XonLim, (b).XonLim);                                                                             \
        EXPECT_EQ((a).XoffLim, (b).XoffLim);                                                                           \
        EXPECT_EQ((a).ByteSize, (b).ByteSize);                                                                         \
        EXPECT_EQ((a).Parity, (b).Parity);                                                                             \
        EXPECT_EQ((a).StopBits, (b).StopBits);                                                                         \
        EXPECT_EQ((a).XonChar, (b).XonChar);                                                                           \
        EXPECT_EQ((a).XoffChar, (b).XoffChar);                                                                         \
        EXPECT_EQ((a).ErrorChar, (b).ErrorChar);                                                                       \
        EXPECT_EQ((a).EofChar, (b).EofChar);                                                                           \
        EXPECT_EQ((a).EvtChar, (b).EvtChar);                                                                           \
    } while (0)

bool same_termios(const termios& a, const termios& b)
{
    // The speeds are read through cfgetispeed and cfgetospeed, since where a termios keeps them is
    // the C library's business. The whole c_cc array is compared, so a changed VMIN, VTIME or flow
    // control character counts as a difference too.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Gives each test a new pseudo-terminal pair. The port under test opens the slave again by its
// name, while slave_ stays open as the test's own view of the same terminal: through it the
// settings, the exclusive flag and the waiting input can be read, even after the port has been
// closed. master_ plays the board.
class SerialLink : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test's body, but TearDown still runs.
    void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, path_, nullptr, nullptr), 0) << strerror(errno); }

    void TearDown() override
    {
        // An ASSERT can leave a test between setting a fault and clearing it. Clearing it here
        // keeps it from reaching the next test.
        vorn_platform_set_faults(VORN_FAULT_NONE);
        // Runs whether or not the test opened com_ or has closed it already, so TearDown depends
        // on vorn_Serial_close accepting a zeroed or closed record. SerialClose and
        // SecondCloseLeavesALaterPortAlone check that rule.
        vorn_Serial_close(&com_);
        if (master_ >= 0)
            close(master_);
        close(slave_);
    }

    // The program's set-up, with all five time-outs timeout_ms.
    void init(unsigned timeout_ms = VORN_SERIAL_TIMEOUT_MS)
    {
        // The default goes through vorn_Serial_init, the other values through vorn_Serial_open
        // with the same rate and flow control. An ASSERT that fails in here ends only this helper,
        // not the test that called it.
        if (timeout_ms == VORN_SERIAL_TIMEOUT_MS) {
            ASSERT_EQ(vorn_Serial_init(&com_, path_, 38400), 1) << strerror(errno);
        } else {
            const Vorn_Serial_settings s = {38400, true, timeout_ms};
            ASSERT_EQ(vorn_Serial_open(&com_, path_, &s), 1) << strerror(errno);
        }
    }

    void set_timeouts(DWORD interval, DWORD multiplier, DWORD constant, DWORD write_multiplier = 0,
                      DWORD write_constant = 0)
    {
        // The members stand in the order interval, read multiplier, read constant, write
        // multiplier, write constant. A transfer's total limit is multiplier x bytes asked +
        // constant, and with both at 0 there is no total limit. The values go to the port alone;
        // the record in com_.CommTimeouts keeps what the open put there.
        COMMTIMEOUTS t = {interval, multiplier, constant, write_multiplier, write_constant};
        ASSERT_TRUE(SetCommTimeouts(com_.handlerCom, &t));
    }

    termios line() const
    {
        termios t;
        // EXPECT and not ASSERT, because googletest's ASSERT cannot be used in a function that
        // returns a value. The settings are read through slave_, so this works while the port is
        // closed as well.
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }

    // Fills the way from the port to the board until the kernel takes no
    // more, as a board holding CTS off would: nothing written leaves.
    void stall_output()
    {
        // Without O_NONBLOCK the filling write would block for good as soon as the line is full.
        // The flag belongs to the open file behind slave_; the port made an open of its own and is
        // not affected. The old flags are put back at the end.
        int flags = fcntl(slave_, F_GETFL);
        ASSERT_EQ(fcntl(slave_, F_SETFL, flags | O_NONBLOCK), 0);
        // The kernel moves queued bytes on to the master's side in the
        // background, which frees room again: fill until a pause frees none.
        char junk[4096] = {};
        for (;;) {
            // Counts what this round got rid of. The inner loop ends with -1 when the kernel takes
            // no more, and EAGAIN confirms that it was fullness and no other error. A round that
            // starts after a 20 ms pause and moves nothing means that the line stays full.
            ssize_t more = 0;
            ssize_t k;
            while ((k = write(slave_, junk, sizeof junk)) > 0)
                more += k;
            ASSERT_EQ(errno, EAGAIN);
            if (more == 0)
                break;
            usleep(20000);
        }
        ASSERT_EQ(fcntl(slave_, F_SETFL, flags), 0);
    }

    void hang_up()
    {
        close(master_);
        // Keeps TearDown from closing the descriptor number a second time, when it may already
        // belong to something else. HangUpFailsTransfers also tells by the -1 that it needs a new
        // pair.
        master_ = -1;
    }

    int master_ = -1;
    int slave_ = -1;
    // Filled in by openpty with the slave's name. The tests open the port by this name, and some
    // of them open it a second time to see whether it is free.
    char path_[64] = {};
    Vorn_Serial com_{};  // zeroed, as inside the driver's static object
};

// --- Set-up ------------------------------------------------------------------

TEST_F(SerialLink, InitSetsUpTheLineAndTheRecord)
{
    init();
    termios t = line();
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B38400);
    // termios keeps the input and the output speed apart, so both are checked.
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B38400);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CREAD);
    // CLOCAL makes the line ignore the modem's carrier signal, so a board that raises none does
    // not hold up an open or end a read, while CRTSCTS still lets CTS hold the output back.
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & HUPCL);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY));
    // None of these may be on, because each changes or removes input: ICRNL, INLCR and IGNCR act
    // on the bytes 0x0D and 0x0A, ISTRIP cuts the eighth bit, and IGNPAR would drop a byte with a
    // line error before it could arrive marked.
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | IGNBRK | IGNPAR));
    EXPECT_TRUE((t.c_iflag & (PARMRK | INPCK)) == (PARMRK | INPCK));  // line errors arrive marked
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    // With VMIN and VTIME both 0 a read on the descriptor returns at once with whatever is there.
    // The kernel therefore keeps no time limit here, and the time-outs are measured above it.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    EXPECT_EQ(com_.ctrl.BaudRate, 38400u);
    EXPECT_EQ(com_.ctrl.ByteSize, 8);
    EXPECT_EQ(com_.ctrl.Parity, NOPARITY);
    EXPECT_EQ(com_.ctrl.StopBits, ONESTOPBIT);
    EXPECT_EQ(com_.ctrl.fOutxCtsFlow, 1u);
    EXPECT_EQ(com_.ctrl.fOutxDsrFlow, 0u);
    EXPECT_EQ(com_.ctrl.fRtsControl, (DWORD)RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(com_.ctrl.fDtrControl, (DWORD)DTR_CONTROL_ENABLE);
    EXPECT_EQ(com_.ctrl.fOutX, 0u);
    EXPECT_EQ(com_.ctrl.fInX, 0u);
    EXPECT_EQ(com_.ctrl.fAbortOnError, 1u);
    EXPECT_EQ(com_.ctrl.DCBlength, sizeof(DCB));
    EXPECT_EQ(com_.ctrl.fBinary, 1u);
    EXPECT_TRUE(com_.bPortReady);
    // Walks the five DWORD members of COMMTIMEOUTS as an array, starting at the first one. They
    // follow each other without gaps, so t5[0] is the read interval and t5[4] the write constant.
    const DWORD* t5 = &com_.CommTimeouts.ReadIntervalTimeout;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(t5[i], 10000u) << "time-out member " << i;

    // The record says what the set-up asked for, and this reads back what the port holds. The two
    // must agree member by member, or later code that starts from com_.ctrl would work from a
    // wrong picture.
    DCB back;
    ASSERT_TRUE(GetCommState(com_.handlerCom, &back));
    EXPECT_SAME_DCB(back, com_.ctrl);
    COMMTIMEOUTS tb;
    ASSERT_TRUE(GetCommTimeouts(com_.handlerCom, &tb));
    EXPECT_EQ(memcmp(&tb, &com_.CommTimeouts, sizeof tb), 0);
}

TEST_F(SerialLink, CommStateRoundTripCarriesTheKeptMembers)
{
    init();
    // Starts from the record of a working line and changes members away from it, so a member that
    // was dropped on the way would come back with its old value and show.
    DCB d = com_.ctrl;
    d.BaudRate = 115200;
    d.StopBits = TWOSTOPBITS;
    d.fOutX = TRUE;
    d.fAbortOnError = FALSE;
    // This value and several below it have no counterpart in termios. They can come back from
    // GetCommState only if the layer keeps them itself, which is why even an odd length such as
    // 4321 has to survive the round trip.
    d.DCBlength = 4321;
    d.fBinary = FALSE;
    d.fParity = TRUE;
    d.fDsrSensitivity = TRUE;
    d.fTXContinueOnXoff = TRUE;
    d.fErrorChar = TRUE;
    d.fNull = TRUE;
    d.XonLim = 77;
    d.XoffLim = 99;
    d.XonChar = 0x01;
    d.XoffChar = 0x02;
    d.ErrorChar = '?';
    d.EofChar = 0x1a;
    d.EvtChar = '\n';
    ASSERT_TRUE(SetCommState(com_.handlerCom, &d)) << strerror(errno);
    DCB back;
    ASSERT_TRUE(GetCommState(com_.handlerCom, &back));
    EXPECT_SAME_DCB(back, d);
    // The members that do have a place on the line are checked there as well: the rate, the second
    // stop bit, fOutX as IXON, and the XON and XOFF characters as VSTART and VSTOP.
    termios t = line();
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);
}

TEST_F(SerialLink, StandardRatesApply)
{
    init();
    // A termios speed is a code and need not equal the number of bits per second, so the table
    // pairs the two. It reaches from 50 to 4000000, the highest rate that Linux has such a code
    // for.
    const struct {
        DWORD bps;
        speed_t code;
    } cases[] = {{50, B50}, {9600, B9600}, {115200, B115200}, {921600, B921600}, {4000000, B4000000}};
    for (const auto& c : cases) {
        DCB d = com_.ctrl;
        d.BaudRate = c.bps;
        ASSERT_TRUE(SetCommState(com_.handlerCom, &d)) << c.bps;
        termios t = line();
        EXPECT_EQ(cfgetospeed(&t), c.code) << c.bps;
        EXPECT_EQ(cfgetispeed(&t), c.code) << c.bps;
        DCB back;
        ASSERT_TRUE(GetCommState(com_.handlerCom, &back));
        EXPECT_EQ(back.BaudRate, c.bps);
    }
}

TEST_F(SerialLink, SettingsTheLineCannotTakeAreRefusedWhole)
{
    init();
    // Each case alters one setting of a line that works, except the last, which needs several
    // members. The lambdas capture nothing and so convert to plain function pointers. For the
    // pseudo-terminal cases the result of tcsetattr is not enough to go by: it reports success as
    // soon as any of the requested changes was made.
    const struct {
        const char* what;
        void (*change)(DCB*);
    } cases[] = {
        {"a rate termios lacks", [](DCB* d) { d->BaudRate = 12345; }},
        {"rate 0", [](DCB* d) { d->BaudRate = 0; }},
        {"nine data bits", [](DCB* d) { d->ByteSize = 9; }},
        {"seven data bits (a pseudo-terminal keeps eight)", [](DCB* d) { d->ByteSize = 7; }},
        {"even parity (a pseudo-terminal has none)", [](DCB* d) { d->Parity = EVENPARITY; }},
        {"an unknown parity", [](DCB* d) { d->Parity = 9; }},
        {"1.5 stop bits", [](DCB* d) { d->StopBits = 1; }},
        {"DSR output flow control", [](DCB* d) { d->fOutxDsrFlow = TRUE; }},
        {"DTR handshake", [](DCB* d) { d->fDtrControl = 2; }},
        {"RTS toggle", [](DCB* d) { d->fRtsControl = 3; }},
        {"XON equal to XOFF",
         [](DCB* d) {
             // Input flow control is switched on as well, so that the two characters are in use
             // when they collide.
             d->fInX = TRUE;
             d->XonChar = d->XoffChar = 0x11;
         }},
    };
    DCB before;
    // Both views are saved: the layer's own through GetCommState and the kernel's through the
    // slave. A refused call must change neither, also when it fails after part of the settings had
    // been looked at.
    ASSERT_TRUE(GetCommState(com_.handlerCom, &before));
    termios line_before = line();
    for (const auto& c : cases) {
        DCB d = com_.ctrl;
        d.BaudRate = 9600;  // would show if anything were applied
        c.change(&d);
        // Cleared first, so that a value other than 0 afterwards can only come from the refused
        // call.
        errno = 0;
        EXPECT_FALSE(SetCommState(com_.handlerCom, &d)) << c.what;
        EXPECT_NE(errno, 0) << c.what;
        EXPECT_TRUE(same_termios(line(), line_before)) << c.what;
        DCB after;
        ASSERT_TRUE(GetCommState(com_.handlerCom, &after));
        EXPECT_SAME_DCB(after, before);
    }
}

TEST_F(SerialLink, OpenIsExclusive)
{
    init();
    // A second open within the same process meets the lock as well, because flock works between
    // separate opens of a file and not between processes. The refused record gets
    // INVALID_HANDLE_VALUE, so that closing it cannot touch the first port.
    Vorn_Serial second{};
    EXPECT_EQ(vorn_Serial_init(&second, path_, 38400), 0);
    EXPECT_EQ(second.handlerCom, INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, EBUSY);

    // From another process: as root through the lock, and as an ordinary
    // user by a program that takes no lock at all (TIOCEXCL).
    ASSERT_EQ(chmod(path_, 0666), 0);
    // Two kinds of exclusion need two kinds of intruder. TIOCEXCL does not stop a privileged
    // process, so root has to be stopped by the lock; a program that knows nothing of the lock is
    // stopped by TIOCEXCL, provided that it runs as an ordinary user. The chmod before this makes
    // sure that the ordinary user is refused with EBUSY and not for lack of permission.
    const struct {
        const char* who;
        bool plain_open;
    } cases[] = {{"root, CreateFileA", false}, {"nobody, plain open()", true}};
    for (const auto& c : cases) {
        // The child inherits the open port, but its own open of the path is a separate one and
        // competes with it like a stranger's. It leaves through _exit, so that googletest's
        // exit-time work and buffered output are not run twice; its end does not release the lock,
        // since the parent still holds the same open file.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.plain_open) {
                // Changing to user 65534 needs root. Status 3 keeps a failure to do so apart from
                // status 1, an open that ended in the wrong way.
                if (setuid(65534) != 0)
                    _exit(3);
                int fd = open(path_, O_RDWR | O_NOCTTY | O_NONBLOCK);
                _exit(fd < 0 && errno == EBUSY ? 0 : 1);
            }
            HANDLE h = open_port(path_);
            _exit(h == INVALID_HANDLE_VALUE && errno == EBUSY ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.who << ": status " << status;
    }

    // Closing gives the port back: the lock and the exclusive flag both go.
    vorn_Serial_close(&com_);
    // The test's own slave_ keeps the terminal alive, so the exclusive flag does not disappear
    // with the port's descriptor: the close has to clear it. An open by an ordinary user shows
    // whether it did, and the vorn_Serial_init below shows that the lock is gone.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setuid(65534) != 0)
            _exit(3);
        int fd = open(path_, O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(vorn_Serial_init(&second, path_, 38400), 1);
    vorn_Serial_close(&second);
}

// "comN" names are mapped, everything else is a path as given. The devices
// /dev/ttyS* are this machine's own (one may be its console), so the check
// runs in a child with a private mount namespace whose /dev holds only the
// pseudo-terminal, bound where the mapping must look.
TEST_F(SerialLink, PortNames)
{
    // The child cannot record googletest failures in the parent, so it sends its reason through
    // this pipe and ends with a status: 0 for success, 1 with a message, 2 if the message could
    // not be written, and 77 if this machine does not allow the private mounts.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        // Does not return: it adds the text of errno to the reason, sends it to the parent and
        // ends the child. Call it before anything else can change errno.
        auto fail = [&](const std::string& what) {
            std::string msg = what + ": " + strerror(errno);
            if (write(report[1], msg.data(), msg.size()) < 0)
                _exit(2);
            _exit(1);
        };
        // MS_PRIVATE on the whole tree comes before any other mount. Without it the mounts below
        // could spread from the new namespace to the one the rest of the machine uses, and cover
        // the real /dev.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        // A descriptor opened inside the new namespace, so that its mount
        // can be the source of a bind once /dev is covered.
        int here = open(path_, O_PATH);
        if (here < 0)
            fail("reopen the line");
        if (mount("vorn", "/dev", "tmpfs", 0, "mode=0755") != 0)
            _exit(77);
        // The path leads through the descriptor and not through /dev, so it still names the
        // pseudo-terminal after the empty tmpfs has covered /dev.
        std::string source = "/proc/self/fd/" + std::to_string(here);

        // The number in the name counts from 1 and the device's number from 0: com1 is ttyS0, COM3
        // is ttyS2, com10 is ttyS9. The word may be all small or all capital letters; a mix such
        // as "Com1" is in the other table below and stays a plain path.
        const struct {
            const char* name;
            const char* device;
        } mapped[] = {{"com1", "/dev/ttyS0"}, {"COM3", "/dev/ttyS2"}, {"com10", "/dev/ttyS9"}};
        for (const auto& m : mapped) {
            // A bind mount onto a file needs a file to sit on, so an empty one is created first
            // and the terminal is laid over it.
            int fd = open(m.device, O_CREAT | O_WRONLY, 0600);
            if (fd < 0)
                fail(std::string("create ") + m.device);
            close(fd);
            if (mount(source.c_str(), m.device, nullptr, MS_BIND, nullptr) != 0)
                _exit(77);
            HANDLE h = open_port(m.name);
            if (h == INVALID_HANDLE_VALUE)
                fail(std::string(m.name) + " did not open " + m.device);
            DWORD n = 0;
            // One byte sent through the mapped name has to come out at the master: the name's
            // first letter, 'c' for com1 and 'C' for COM3. That proves that the name led to this
            // very line and not merely to something that opens.
            if (!WriteFile(h, m.name, 1, &n, nullptr) || n != 1 || receive(master_, 1) != std::string(m.name, 1))
                fail(std::string(m.name) + " is not the line bound at " + m.device);
            // The handle goes first, since a mount with an open file on it cannot be taken away.
            // After the umount and the unlink /dev is empty again, which the com1 check below
            // counts on.
            CloseHandle(h);
            umount2(m.device, 0);
            unlink(m.device);
        }

        // Without /dev/ttyS0, "com1" fails even beside a file of that name;
        // names outside the pattern are opened as given.
        char dir[] = "/tmp/vorn-names-XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0)
            fail("temporary directory");
        // The links all lead to the pseudo-terminal under names in the current directory. The
        // first, "com1", is a decoy that must not be opened; the loop further down starts at index
        // 1 and expects the others to open as ordinary relative paths.
        const char* as_given[] = {"com1", "Com1", "com0", "com01", "com1x", "com", "cOM2"};
        for (const char* name : as_given)
            if (symlink(source.c_str(), name) != 0)
                fail(std::string("symlink ") + name);
        errno = 0;
        // ENOENT shows that /dev/ttyS0 was looked for and not found. Had the link in the current
        // directory been used, the open would have succeeded.
        if (open_port("com1") != INVALID_HANDLE_VALUE || errno != ENOENT)
            fail("com1 opened something other than /dev/ttyS0");
        for (size_t i = 1; i < sizeof as_given / sizeof as_given[0]; ++i) {
            HANDLE h = open_port(as_given[i]);
            if (h == INVALID_HANDLE_VALUE)
                fail(std::string(as_given[i]) + " was not used as given");
            CloseHandle(h);
        }
        // The links have to go before the directory, because rmdir removes only an empty one.
        for (const char* name : as_given)
            unlink(name);
        if (chdir("/") != 0 || rmdir(dir) != 0)
            fail("cleaning up");
        _exit(0);
    }
    // With the parent's copy of the write end closed, the pipe ends when the child does, and
    // receive returns then instead of waiting out its 10 s. After a successful run the message is
    // empty.
    close(report[1]);
    std::string msg = receive(report[0], 1000, 10000);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
}

TEST(SerialOpen, FailedOpenReturnsZeroAndReleasesEverything)
{
    // An ordinary file can be opened for reading and writing but is no terminal, so this case gets
    // past the open and fails at a later step, as /dev/null does. The names that fail in the open
    // itself are the missing device, the empty name and the directory, which cannot be opened for
    // writing.
    char file[] = "/tmp/vorn-not-a-tty-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    const struct {
        const char* name;
        int err;
    } cases[] = {
        {"/dev/vorn-no-such-port", ENOENT}, {"", ENOENT}, {"/", EISDIR}, {file, ENOTTY}, {"/dev/null", ENOTTY}};
    for (const auto& c : cases) {
        Vorn_Serial com;
        // With a known pattern in every byte, any member that the failed open writes to shows.
        // Only handlerCom may change, to INVALID_HANDLE_VALUE; the settings, the ready flag and
        // the time-outs must still hold the pattern.
        memset(static_cast<void*>(&com), 0x5A, sizeof com);  // filled on purpose
        Vorn_Serial before = com;
        int fds = open_fd_count();
        errno = 0;
        EXPECT_EQ(vorn_Serial_init(&com, c.name, 38400), 0) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_EQ(com.handlerCom, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(memcmp(&com.ctrl, &before.ctrl, sizeof com.ctrl), 0) << c.name;
        EXPECT_EQ(com.bPortReady, before.bPortReady) << c.name;
        EXPECT_EQ(memcmp(&com.CommTimeouts, &before.CommTimeouts, sizeof com.CommTimeouts), 0) << c.name;
        // Matters most for the two ENOTTY cases, where a descriptor had been opened before the
        // failure and has to be closed again.
        EXPECT_EQ(open_fd_count(), fds) << c.name;
        vorn_Serial_close(&com);
    }
    unlink(file);
}

// --- Transfers -------------------------------------------------------------

TEST_F(SerialLink, TransfersReportWhatMoved)
{
    // Short time-outs, because one of the reads below asks for more than was sent and has to run
    // into its limit.
    init(100);  // time-outs of 100 ms
    send_all(master_, "hello");
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(vorn_Serial_read(&com_, buf, 5), 5);
    // Six characters are compared for a read of five: the '#' after "hello" shows that nothing was
    // written past the count.
    EXPECT_EQ(std::string(buf, 6), "hello#");

    send_all(master_, "x");
    char c = 0;
    EXPECT_EQ(vorn_Serial_getc(&com_, &c), 1);
    EXPECT_EQ(c, 'x');

    EXPECT_EQ(vorn_Serial_putc(&com_, 'k'), 1);
    char board[] = "board";
    EXPECT_EQ(vorn_Serial_write(&com_, board, 5), 5);
    // The single byte of putc and the five of write reach the board in the order of the calls.
    EXPECT_EQ(receive(master_, 6), "kboard");

    // More asked than sent: the count of what came, the rest untouched.
    send_all(master_, "abc");
    memset(buf, '#', sizeof buf);
    // Three bytes are there and eight were asked for. The interval of 100 ms after the last byte
    // ends the read, and the partial count is the result, not an error.
    EXPECT_EQ(vorn_Serial_read(&com_, buf, 8), 3);
    EXPECT_EQ(std::string(buf, sizeof buf), "abc#############");

    // A count of 0 is a success that moved nothing. The same 0 from a larger request means that
    // the time-out passed, so a caller has to know what it asked for.
    EXPECT_EQ(vorn_Serial_read(&com_, buf, 0), 0);
    EXPECT_EQ(vorn_Serial_write(&com_, board, 0), 0);
}

// The line discipline doubles every 0xFF (PARMRK); the port undoes it, also
// when the two halves are read by separate calls.
TEST_F(SerialLink, EveryByteValueCrossesUnchanged)
{
    init(100);
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += (char)i;
    all += "\xff\x00\x41\xff\xff\xff";
    all += std::string(1, '\0');

    send_all(master_, all);
    // Four more bytes than were sent have room here and are asked for below. If the undoing of the
    // doubled 0xFF left one too many, it would land in these four, and the "####" check would
    // catch it.
    std::string got(all.size() + 4, '#');
    EXPECT_EQ(vorn_Serial_read(&com_, &got[0], (unsigned)all.size() + 4), (int)all.size());
    EXPECT_EQ(got.substr(0, all.size()), all);
    EXPECT_EQ(got.substr(all.size()), "####");

    send_all(master_, all);
    std::string one_by_one;
    char c;
    // Ends on the 0 that getc gives when the line has been silent for 1 x 100 + 100 = 200 ms.
    while (vorn_Serial_getc(&com_, &c) == 1)
        one_by_one += c;
    EXPECT_EQ(one_by_one, all);

    // The other direction has no escapes: the board must get each byte once and as it is. With
    // OPOST off the line does not turn a 0x0A into 0x0D 0x0A either.
    EXPECT_EQ(vorn_Serial_write(&com_, &all[0], (unsigned)all.size()), (int)all.size());
    EXPECT_EQ(receive(master_, all.size()), all);
}

// The 128-byte queue sizes limit nothing: a whole frame moves in one call.
TEST_F(SerialLink, WholeFrameInOneCall)
{
    init(100);
    // 160 x 120 = 19200 bytes. The term i / 251 shifts the pattern as it goes, so it does not
    // simply repeat every 256 bytes and a lost or doubled block cannot pass unnoticed.
    std::string frame(160 * 120, '\0');
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = (char)(i * 7 + i / 251);
    // The board writes from its own thread, because the kernel need not hold a whole frame: with a
    // single thread the writer could block before the read had started. The total limit of 19200 x
    // 100 + 100 ms is far away, so in practice the read ends with its last byte or after a gap of
    // 100 ms.
    std::thread board([&] { send_all(master_, frame); });
    std::string got(frame.size(), '\0');
    EXPECT_EQ(vorn_Serial_read(&com_, &got[0], (unsigned)got.size()), (int)frame.size());
    board.join();
    // A plain comparison inside EXPECT_TRUE keeps two binary frames out of the failure message.
    EXPECT_TRUE(got == frame);

    std::string echoed;
    std::thread reader([&] { echoed = receive(master_, frame.size(), 5000); });
    EXPECT_EQ(vorn_Serial_write(&com_, &frame[0], (unsigned)frame.size()), (int)frame.size());
    // The join has to come before echoed is looked at, since the reader thread fills it.
    reader.join();
    EXPECT_TRUE(echoed == frame);
}

// --- The input queue ---------------------------------------------------------
// A read takes whatever has arrived, up to the layer's own queue, from the
// device at once; what the caller did not ask for yet waits in that queue.

// Reads count bytes one getc at a time, as the JPEG reader does.
std::string getc_bytes(Vorn_Serial* com, size_t count)
{
    // A time-out (0) and a failure (-1) both end the loop, so the caller sees lost bytes as a
    // result shorter than count. Bytes past count stay in the port.
    std::string got;
    char c;
    while (got.size() < count && vorn_Serial_getc(com, &c) == 1)
        got += c;
    return got;
}

TEST_F(SerialLink, BytesAfterAFrameWaitForTheNextRead)
{
    std::string all;
    // 3 x 4096 + 777 = 13065 bytes, more than the first read's 5000, so the queue has to be filled
    // and emptied several times.
    for (int i = 0; i < 3 * 4096 + 777; ++i)
        all += (char)(i * 13 + i / 256);  // every byte value, 0xFF escapes across every edge
    const struct {
        const char* what;
        std::vector<std::string> chunks;  // as the board's end writes them, 20 ms apart
        bool escapes_on_the_wire;         // PARMRK off: the chunks are what the port reads
        std::string expected;
        size_t frame;  // the first read's size; the rest comes by getc
    } cases[] = {
        {"byte by byte",
         [] {
             // 36 pieces of one byte, 20 ms apart. The first read asks for 25, which come over
             // about 24 x 20 = 480 ms; its interval starts again with each byte, so the 500 ms
             // below apply to a single gap.
             std::vector<std::string> v;
             for (char c : std::string("0123456789abcdefghijklmnopqrstuvwxyz"))
                 v.push_back(std::string(1, c));
             return v;
         }(),
         false, "0123456789abcdefghijklmnopqrstuvwxyz", 25},
        {"in one burst", {"0123456789abcdefghijklmnopqrstuvwxyz"}, false, "0123456789abcdefghijklmnopqrstuvwxyz", 25},
        {"a burst larger than the queue", {all}, false, all, 5000},
        {"escapes split between device reads",
         {"ab\xff", "\xff", "cd\xff", "\xff\xff",
          "\xff"
          "e"},
         true,
         "ab\xff"
         "cd\xff\xff"
         "e",
         3},
    };
    for (const auto& c : cases) {
        Vorn_Serial port{};
        const Vorn_Serial_settings quick = {38400, true, 500};
        ASSERT_EQ(vorn_Serial_open(&port, path_, &quick), 1);
        if (c.escapes_on_the_wire) {
            termios t = line();
            // With PARMRK on, the kernel would double each 0xFF from the master, and the place
            // where an escape is split could not be chosen. Switched off behind the port's back,
            // the pieces arrive as written while the port still decodes them: "ab FF" and "FF"
            // give "ab" and one 0xFF, so the first read of 3 ends exactly on the second half of an
            // escape.
            t.c_iflag &= ~(tcflag_t)PARMRK;
            ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
        }
        std::thread board([&] {
            for (size_t i = 0; i < c.chunks.size(); ++i) {
                if (i > 0)
                    usleep(20000);
                send_all(master_, c.chunks[i]);
            }
        });
        // Eight spare bytes behind the frame keep their '#' unless the read hands over more than
        // it was asked for, which is the likely slip when the queue holds more than the caller
        // wants.
        std::string got(c.frame + 8, '#');
        EXPECT_EQ(vorn_Serial_read(&port, &got[0], (unsigned)c.frame), (int)c.frame) << c.what;
        EXPECT_EQ(got.substr(c.frame), "########") << c.what;  // nothing past the count
        got.resize(c.frame);
        got += getc_bytes(&port, c.expected.size() - c.frame);
        board.join();
        EXPECT_EQ(got.size(), c.expected.size()) << c.what;
        EXPECT_TRUE(got == c.expected) << c.what;
        // An interval of 0xFFFFFFFF with the other limits at 0 means: hand over what is there and
        // do not wait. Everything expected has been taken by now, so a count other than 0 would be
        // bytes delivered twice.
        COMMTIMEOUTS at_once = {0xFFFFFFFFu, 0, 0, 0, 0};
        ASSERT_EQ(vorn_Serial_set_timeouts(&port, &at_once), 1);
        char extra[16];
        EXPECT_EQ(vorn_Serial_read(&port, extra, sizeof extra), 0) << c.what << ": bytes delivered twice";
        vorn_Serial_close(&port);
    }
}

TEST_F(SerialLink, CloseAndPurgeDropTheQueue)
{
    enum Drop { Close, Purge };
    const struct {
        const char* what;
        Drop drop;
    } cases[] = {{"a new open sees only new bytes", Close}, {"a purge drops the queue and the kernel's input", Purge}};
    for (const auto& c : cases) {
        Vorn_Serial port{};
        const Vorn_Serial_settings quick = {38400, true, 100};
        ASSERT_EQ(vorn_Serial_open(&port, path_, &quick), 1);
        send_all(master_, "0123456789");
        ASSERT_TRUE(input_waiting(slave_, 10));
        char buf[16];
        ASSERT_EQ(vorn_Serial_getc(&port, buf), 1);  // the other nine wait in the queue
        // The first getc moved all ten bytes out of the kernel and gave out one. FIONREAD must
        // therefore show 0, which proves that the other nine are in the layer's queue, the very
        // thing this test wants to see dropped.
        int waiting = -1;
        ASSERT_EQ(ioctl(slave_, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 0) << c.what << ": the first read left bytes in the kernel";
        if (c.drop == Close) {
            vorn_Serial_close(&port);
            ASSERT_EQ(vorn_Serial_open(&port, path_, &quick), 1);
        } else {
            // For the purge, six more bytes wait in the kernel while nine wait in the queue, so a
            // purge that clears only one of the two places lets old bytes through.
            send_all(master_, "kernel");
            ASSERT_TRUE(input_waiting(slave_, 6));
            ASSERT_EQ(vorn_Serial_purge(&port), 1);
        }
        send_all(master_, "new");
        memset(buf, '#', sizeof buf);
        // Asks for more than the three new bytes, so that an old one left anywhere would come
        // first and change both the count and the text.
        EXPECT_EQ(vorn_Serial_read(&port, buf, 8), 3) << c.what;
        EXPECT_EQ(std::string(buf, 3), "new") << c.what;
        vorn_Serial_close(&port);
    }
}

// Bytes waiting in the queue count as delivered when the caller gets them:
// the interval runs from there, the total from the start of the read.
TEST_F(SerialLink, TimeOutsEndAReadServedFromTheQueue)
{
    init();
    const struct {
        const char* what;
        DWORD interval, multiplier, constant;
        unsigned asked;
        int count;
        double ms;
    } cases[] = {
        {"interval after the queued bytes", 100, 0, 0, 10, 2, 100},
        {"total: 0 x 10 + 200", 0, 0, 200, 10, 2, 200},
        {"MAXDWORD interval: what is there, at once", 0xFFFFFFFFu, 0, 0, 10, 2, 0},
        {"fewer asked than queued: no wait", 1000, 1000, 1000, 1, 1, 0},
    };
    for (const auto& c : cases) {
        // Limits for the getc that fills the queue. The limits under test are set only after it,
        // when "bc" is already waiting in the layer and the kernel has nothing more.
        set_timeouts(100, 0, 100);
        send_all(master_, "abc");
        ASSERT_TRUE(input_waiting(slave_, 3));
        char buf[16];
        ASSERT_EQ(vorn_Serial_getc(&com_, buf), 1);  // "bc" stay queued
        set_timeouts(c.interval, c.multiplier, c.constant);
        // The clock starts when the bytes have long been queued. In the case of 0 x 10 + 200 the
        // two bytes are there at once, and the read still has to hold out for its 200 ms because
        // ten were asked for.
        auto t0 = Clock::now();
        memset(buf, '#', sizeof buf);
        int r = vorn_Serial_read(&com_, buf, c.asked);
        double ms = ms_since(t0);
        EXPECT_EQ(r, c.count) << c.what;
        EXPECT_EQ(std::string(buf, (size_t)c.count), std::string("bc", (size_t)c.count)) << c.what;
        EXPECT_GE(ms, c.ms - 1) << c.what;
        EXPECT_LE(ms, c.ms + kLate) << c.what;
        // The last case takes only 'b' and leaves 'c' in the queue. The purge empties it, so that
        // each case starts from "abc" alone.
        ASSERT_EQ(vorn_Serial_purge(&com_), 1);
    }
}

// --- Time-outs -------------------------------------------------------------

// The driver's own transfers, with all five time-outs 100 ms instead of 10000.
TEST_F(SerialLink, DriverTimeOutsAtAHundredthOfTheRealOnes)
{
    init(100);
    // Reads back one of the limits, to be sure that the short ones are in force before times are
    // measured against them.
    COMMTIMEOUTS asked;
    ASSERT_TRUE(GetCommTimeouts(com_.handlerCom, &asked));
    EXPECT_EQ(asked.ReadTotalTimeoutConstant, 100u);

    enum Op { Getc, Read2, Read8AfterThree, Write4Stalled };
    // The total is multiplier x bytes asked + constant. For the read of 8 it would be 8 x 100 +
    // 100 = 900 ms, so a return after about 100 ms can only come from the interval that runs from
    // the last byte. The stalled write stands last because it leaves the line full.
    const struct {
        const char* what;
        Op op;
        int count;
        double ms;
    } cases[] = {
        {"getc on a silent line: 1 x 100 + 100", Getc, 0, 200},
        {"read of 2 on a silent line: 2 x 100 + 100", Read2, 0, 300},
        {"read of 8, 3 bytes came: the interval after them", Read8AfterThree, 3, 100},
        {"4-byte write, output stalled: 4 x 100 + 100", Write4Stalled, 0, 500},
    };
    for (const auto& c : cases) {
        char buf[8];
        if (c.op == Read8AfterThree)
            send_all(master_, "abc");
        if (c.op == Write4Stalled)
            stall_output();
        // The clock starts after the preparation, since stalling the output takes pauses of its
        // own.
        auto t0 = Clock::now();
        int r = c.op == Getc              ? vorn_Serial_getc(&com_, buf)
                : c.op == Read2           ? vorn_Serial_read(&com_, buf, 2)
                : c.op == Read8AfterThree ? vorn_Serial_read(&com_, buf, 8)
                                          : vorn_Serial_write(&com_, buf, 4);
        double ms = ms_since(t0);
        EXPECT_EQ(r, c.count) << c.what;
        EXPECT_GE(ms, c.ms - 1) << c.what;
        EXPECT_LE(ms, c.ms + kLate) << c.what;
    }
}

TEST_F(SerialLink, ReadTimeOutRules)
{
    init();
    // The expected times follow from the arrivals: the last byte at 80 ms and an interval of 120
    // give 200; the first at 250 and an interval of 100 give 350, before the total of 500. The
    // steady trickle never pauses for its interval of 150 ms, so only the total of 300 can end it.
    const struct {
        const char* what;
        DWORD interval, multiplier, constant;
        unsigned asked;
        int before;                 // bytes already there when the read starts
        std::vector<int> arrivals;  // ms after the start, one byte each
        // A range, because a byte due close to the limit may fall on either side of it. In the
        // trickle six bytes are due by 250 ms and the next at 350, so 5 to 7 are accepted around
        // the cut at 300.
        int min_count, max_count;
        double ms;
    } cases[] = {
        {"total: 30 x 4 + 60", 0, 30, 60, 4, 0, {}, 0, 0, 180},
        {"interval restarts with each byte", 120, 0, 0, 10, 0, {0, 40, 80}, 3, 3, 200},
        {"interval starts with the first byte", 100, 0, 500, 10, 0, {250}, 1, 1, 350},
        {"total cuts a steady trickle",
         150,
         0,
         300,
         100,
         0,
         {0, 50, 100, 150, 200, 250, 350, 400, 450, 500},
         5,
         7,
         300},
        {"all bytes arrived: done at once", 1000, 1000, 1000, 3, 0, {0, 20, 40}, 3, 3, 40},
        {"no limits: waits for all", 0, 0, 0, 2, 0, {0, 150}, 2, 2, 150},
        {"interval MAXDWORD: what is there, at once", 0xFFFFFFFFu, 0, 0, 10, 2, {}, 2, 2, 0},
        {"interval MAXDWORD on a silent line", 0xFFFFFFFFu, 0, 0, 10, 0, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        set_timeouts(c.interval, c.multiplier, c.constant);
        if (c.before)
            send_all(master_, std::string((size_t)c.before, 'z'));
        // Gives bytes that were sent beforehand the time to reach the port's side. The cases with
        // an interval of 0xFFFFFFFF do not wait and would otherwise miss them.
        usleep(10000);
        char buf[128];
        auto t0 = Clock::now();
        // The trickle and the measurement share t0, so an arrival at 250 ms and a return at 350 ms
        // are on the same scale.
        std::thread board = trickle(master_, c.arrivals, t0);
        int r = vorn_Serial_read(&com_, buf, c.asked);
        double ms = ms_since(t0);
        // The board has to finish before the port is drained below. In the trickle case four
        // bytes, from 350 to 500 ms, are due after the read has ended.
        board.join();
        EXPECT_GE(r, c.min_count) << c.what;
        EXPECT_LE(r, c.max_count) << c.what;
        EXPECT_GE(ms, c.ms - 1) << c.what;
        EXPECT_LE(ms, c.ms + kLate) << c.what;
        // Whatever the trickle left over would disturb the next case.
        set_timeouts(0xFFFFFFFFu, 0, 0);
        while (vorn_Serial_read(&com_, buf, sizeof buf) > 0) {
        }
    }
}

TEST_F(SerialLink, WriteTimeOutRules)
{
    init();
    // The first case offers 1 MiB, more than the kernel holds for a board that does not read: some
    // of it goes, then the constant of 200 ms ends the call with a partial count. In the second
    // nothing can leave, and 1 x 250 + 0 gives 250 ms and a count of 0.
    const struct {
        const char* what;
        DWORD multiplier, constant;
        unsigned asked;
        bool stalled;
        double ms;
    } cases[] = {
        {"constant only, the board never reads", 0, 200, 1u << 20, false, 200},
        {"multiplier x n, output stalled", 1, 0, 250, true, 250},
    };
    std::vector<char> data(1u << 20, 'w');
    for (const auto& c : cases) {
        set_timeouts(0, 0, 0, c.multiplier, c.constant);
        if (c.stalled)
            stall_output();
        auto t0 = Clock::now();
        int r = vorn_Serial_write(&com_, data.data(), c.asked);
        double ms = ms_since(t0);
        EXPECT_GE(r, 0) << c.what;
        EXPECT_LT(r, (int)c.asked) << c.what;
        if (c.stalled) {
            EXPECT_EQ(r, 0) << c.what;
        }
        EXPECT_GE(ms, c.ms - 1) << c.what;
        EXPECT_LE(ms, c.ms + kLate) << c.what;
    }
}

// The one test with the real values: 10000 x 1 + 10000 ms.
VORN_SLOW("SerialLink.GetcOnSilentLine*");
TEST_F(SerialLink, GetcOnSilentLineGivesUpAfterTwentySeconds)
{
    init();
    char c = '#';
    auto t0 = Clock::now();
    int r = vorn_Serial_getc(&com_, &c);
    double ms = ms_since(t0);
    printf("getc on a silent line returned %d after %.1f ms\n", r, ms);
    RecordProperty("getc_silent_ms", std::to_string(ms));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c, '#');
    EXPECT_GE(ms, 20000.0 - 1);
    EXPECT_LE(ms, 20000.0 + 500);
}

// --- Failures ----------------------------------------------------------------

// A closed master is the line going away. Linux hangs the slave up at once
// and drops what was still queued for it, so queued data does not save the
// transfer either.
TEST_F(SerialLink, HangUpFailsTransfers)
{
    enum When { DuringWait, DataQueued, BeforeWrite };
    const struct {
        const char* what;
        When when;
    } cases[] = {{"during a wait", DuringWait}, {"with data queued", DataQueued}, {"before a write", BeforeWrite}};
    for (const auto& c : cases) {
        // Each case uses up its pair: the master is closed by the hang-up and the slave at the end
        // of the round. The first round takes the pair from SetUp, the later ones open their own.
        if (master_ < 0) {
            ASSERT_EQ(openpty(&master_, &slave_, path_, nullptr, nullptr), 0);
        }
        Vorn_Serial port{};
        ASSERT_EQ(vorn_Serial_init(&port, path_, 38400), 1);  // real time-outs: 20 s for a getc
        char buf[8];
        std::thread closer;
        auto t0 = Clock::now();
        int r;
        if (c.when == DuringWait) {
            // The read is already waiting when the master closes after 100 ms. The thread also
            // writes master_, so it is joined before the test looks at that member again.
            closer = std::thread([&] {
                usleep(100000);
                hang_up();
            });
            r = vorn_Serial_getc(&port, buf);
        } else if (c.when == DataQueued) {
            send_all(master_, "abc");
            usleep(20000);
            hang_up();
            r = vorn_Serial_read(&port, buf, 8);
        } else {
            hang_up();
            r = vorn_Serial_write(&port, buf, 4);
        }
        double ms = ms_since(t0);
        if (closer.joinable())
            closer.join();
        // A lost line is an error, -1 with EIO, and not a time-out with a count. The bound of 1000
        // ms tells the two apart as well, since a getc left to its limits would take 20 s.
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_LT(ms, 1000.0) << c.what;
        EXPECT_EQ(GetLastError(), (DWORD)EIO) << c.what;
        // Which system call notices the loss first depends on where the transfer was at that
        // moment, so any of the three names is right.
        const std::string call = vorn_last_error_call();
        EXPECT_TRUE(call == "read" || call == "poll" || call == "write") << c.what << ": " << call;
        // The failure lasts: neither direction works again on this port, and the record must be
        // closed and opened anew.
        EXPECT_EQ(vorn_Serial_getc(&port, buf), -1) << c.what;
        EXPECT_EQ(vorn_Serial_putc(&port, 'x'), -1) << c.what;
        vorn_Serial_close(&port);
        close(slave_);
        slave_ = -1;
    }
    ASSERT_EQ(openpty(&master_, &slave_, path_, nullptr, nullptr), 0);  // for TearDown
}

// A pseudo-terminal carries no framing or parity errors and no breaks. With
// the line's own escaping switched off from the test's side, the bytes
// 0xFF 0x00 x from the master reach the port exactly as the line discipline
// hands over a byte x received with a framing error.
TEST_F(SerialLink, LineErrorWithAbortFailsEveryLaterTransfer)
{
    const struct {
        const char* what;
        bool abort_on_error;
    } cases[] = {{"fAbortOnError set (the driver's setting)", true}, {"fAbortOnError clear", false}};
    for (const auto& c : cases) {
        Vorn_Serial port{};
        ASSERT_EQ(vorn_Serial_init(&port, path_, 38400), 1);
        DCB d = port.ctrl;
        d.fAbortOnError = c.abort_on_error;
        ASSERT_TRUE(SetCommState(port.handlerCom, &d));
        // Short limits: 100 ms between bytes for reading and 100 ms in all for writing. With no
        // total for reads, a read with no byte at all would wait on, so bytes are always sent
        // before one is started here.
        COMMTIMEOUTS quick = {100, 0, 0, 0, 100};
        ASSERT_TRUE(SetCommTimeouts(port.handlerCom, &quick));
        termios t = line();
        t.c_iflag &= ~(tcflag_t)PARMRK;
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);

        // The length is given because the text has a zero byte in it. The six bytes are 'o', 'k',
        // 0xFF, 0x00, 'A', 'z', and the three in the middle are one marked byte, so the port sees
        // four characters.
        send_all(master_, std::string("ok\xff\x00\x41z", 6));
        char buf[8];
        memset(buf, '#', sizeof buf);
        int r = vorn_Serial_read(&port, buf, 4);
        // With abort on, the whole read is reported as -1 although "ok" came before the error, and
        // good bytes sent afterwards are refused too. With it clear, the mark is taken off and 'A'
        // is handed over like any other byte.
        if (c.abort_on_error) {
            EXPECT_EQ(r, -1) << c.what;
            send_all(master_, "more");
            usleep(20000);
            EXPECT_EQ(vorn_Serial_getc(&port, buf), -1) << c.what;
            EXPECT_EQ(vorn_Serial_read(&port, buf, 4), -1) << c.what;
            EXPECT_EQ(vorn_Serial_putc(&port, 'x'), -1) << c.what;
            EXPECT_EQ(vorn_Serial_write(&port, buf, 2), -1) << c.what;
            // The failed putc and write must not have sent anything either: the board's end stays
            // silent for 100 ms.
            EXPECT_EQ(receive(master_, 1, 100), "") << c.what;
        } else {
            EXPECT_EQ(r, 4) << c.what;
            EXPECT_EQ(std::string(buf, 4), "okAz") << c.what;
            EXPECT_EQ(vorn_Serial_putc(&port, 'x'), 1) << c.what;
            EXPECT_EQ(receive(master_, 1), "x") << c.what;
        }
        vorn_Serial_close(&port);
        // "more" was never read by the port that had failed. It is thrown away here, or the next
        // port on this terminal would begin with it.
        tcflush(slave_, TCIOFLUSH);
    }
}

// --- Close -----------------------------------------------------------------

TEST(SerialClose, NeverOpenedAndFailedRecordsAreHarmless)
{
    // Put a known descriptor at 0, where a zeroed handle must never point.
    int saved = dup(0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Descriptor 0 is now the reading end of a pipe. A record of zeros holds a null handle, and
    // code that took this for descriptor 0 would close or read the pipe, which the end of the test
    // would notice.
    ASSERT_EQ(dup2(p[0], 0), 0);

    Vorn_Serial never{};
    vorn_Serial_close(&never);
    EXPECT_FALSE(CloseHandle(nullptr));
    Vorn_Serial failed{};
    EXPECT_EQ(vorn_Serial_init(&failed, "/dev/vorn-no-such-port", 38400), 0);
    vorn_Serial_close(&failed);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    // Starts at 7 to show that a failed transfer still writes 0 to the count, so a caller who
    // reads only the count does not take old data for new.
    DWORD n = 7;
    char c;
    EXPECT_FALSE(ReadFile(nullptr, &c, 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(nullptr, "x", 1, &n, nullptr));

    // First that descriptor 0 is still open, then, with one byte sent through, that it is still
    // the same pipe and that none of the failed calls took anything from it.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    ASSERT_EQ(write(p[1], "!", 1), 1);
    EXPECT_EQ(read(0, &c, 1), 1);
    EXPECT_EQ(c, '!');

    // Puts back the standard input that the test program had. If it had none, dup gave -1, and 0
    // is closed to restore that state.
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    } else {
        close(0);
    }
    close(p[0]);
    close(p[1]);
}

// A handle kept after its close must not reach the port that reuses its slot.
TEST_F(SerialLink, SecondCloseLeavesALaterPortAlone)
{
    init(100);
    // A copy of the whole record, whose handle goes stale when the original is closed on the next
    // line. The open after that may be given the same place, and then only the handle can tell the
    // old port from the new one.
    Vorn_Serial old = com_;
    vorn_Serial_close(&com_);
    ASSERT_EQ(vorn_Serial_init(&com_, path_, 38400), 1);
    EXPECT_FALSE(CloseHandle(old.handlerCom));
    vorn_Serial_close(&old);
    EXPECT_EQ(vorn_Serial_putc(&com_, 'y'), 1);
    EXPECT_EQ(receive(master_, 1), "y");
}

// A signal handler gets nothing but the signal's number, so the port it has to close is handed
// over in this global. It must be set before the timer is started.
Vorn_Serial* port_for_handler;
void close_port_on_signal(int)
{
    vorn_Serial_close(port_for_handler);
}

// The Ctrl-C path: the handler closes the port while a transfer waits.
TEST_F(SerialLink, CloseFromSignalHandlerEndsAWait)
{
    init();
    port_for_handler = &com_;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = close_port_on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    // A single shot: the first alarm comes after 100 ms, and the interval of 0 means that none
    // follows. By then the getc below is waiting with its 20 s still ahead of it.
    itimerval it = {{0, 0}, {0, 100000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    char c;
    auto t0 = Clock::now();
    // The handler's close ends the wait as a failure and not as a time-out, so the code after the
    // read cannot take it for a silent board.
    EXPECT_EQ(vorn_Serial_getc(&com_, &c), -1);
    EXPECT_LT(ms_since(t0), 1000.0);
    sigaction(SIGALRM, &old, nullptr);
    HANDLE again = open_port(path_);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);  // the lock went with the descriptor
    CloseHandle(again);
}

// A read blocked in one thread ends as soon as another thread closes the
// port, not when its time-out (20 s a byte here) runs out: the way a
// program stops a capture on a silent board. Also in a child by fork,
// whose close leaves the line's settings to its parent (putting them back
// is what else might wake the read). The result as an exit status: 0 when
// the read ended within a second, failing with EBADF.
int read_ended_by_close(Vorn_Serial* com)
{
    // Tells the closing thread which thread to watch. It stays 0 until the reader has started, and
    // it is atomic because both threads use it at the same time.
    std::atomic<pid_t> reader{0};
    int got = 0;
    DWORD err = 0;
    std::thread t([&] {
        reader = vorntest::this_thread_id();
        char c;
        got = vorn_Serial_getc(com, &c);
        // The last error is kept per thread, so the reader has to fetch it itself. Asked from the
        // thread that closes the port, GetLastError would not show why the read failed.
        err = GetLastError();
    });
    while (reader == 0)
        std::this_thread::yield();
    // Only a close that comes while the reader is really waiting tests anything. Closed earlier,
    // the port would simply refuse the read.
    if (!vorntest::wait_thread_polling(reader, 5)) {
        t.detach();
        return 2;  // the read never waited
    }
    auto t0 = Clock::now();
    CloseHandle(com->handlerCom);
    // After the join the reader's got and err can be read without a race. If the close did not
    // wake it, the join lasts until the read's own limit, and the time then exceeds the second
    // allowed.
    t.join();
    if (ms_since(t0) >= 1000.0)
        return 3;
    return got == -1 && err == DWORD(EBADF) ? 0 : 4;
}

TEST_F(SerialLink, CloseFromAnotherThreadEndsAWait)
{
    init();
    EXPECT_EQ(read_ended_by_close(&com_), 0) << "2: never waited, 3: not within a second, 4: did not fail with EBADF";
    HANDLE again = open_port(path_);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(SerialLink, CloseFromAnotherThreadEndsAWaitInAChildByFork)
{
    init();
    // fork copies only the calling thread. That is enough, because read_ended_by_close starts its
    // reader inside the child; its result travels back as the exit status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(read_ended_by_close(&com_));
    int st = 0;
    // The child's read would end on its own after 20 s.
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "2: never waited, 3: not within a second, 4: did not fail with EBADF";
}

// A transfer blocked in one thread ends as soon as another thread cancels
// it, failing with ECANCELED and its call named, and the port stays open
// for its own thread: the next transfer goes through, and only that
// thread's close ends the port. A cancel made before the transfer began is
// kept for it (the stop of a capture that was about to read), once.
TEST_F(SerialLink, CancelFromAnotherThreadEndsATransferAndLeavesThePortOpen)
{
    const struct {
        const char* name;
        bool write;         // a write held off by a full line; else a read on a silent one
        bool cancel_first;  // the cancel comes before the transfer begins
    } cases[] = {
        {"blocked read", false, false},
        {"blocked write", true, false},
        {"read after the cancel", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        init(20000);  // 20 s a byte: a time-out is never taken for the cancel's end
        if (c.write)
            stall_output();
        std::atomic<pid_t> mover{0};
        std::atomic<bool> may_start{!c.cancel_first};
        BOOL ok = TRUE;
        DWORD moved = 0, err = 0;
        const char* call = "";
        std::vector<char> buf(c.write ? 65536 : 1);
        std::thread t([&] {
            mover = vorntest::this_thread_id();
            while (!may_start)
                std::this_thread::yield();
            ok = c.write ? WriteFile(com_.handlerCom, buf.data(), (DWORD)buf.size(), &moved, nullptr)
                         : ReadFile(com_.handlerCom, buf.data(), (DWORD)buf.size(), &moved, nullptr);
            err = GetLastError();
            call = vorn_last_error_call();
        });
        while (mover == 0)
            std::this_thread::yield();
        // Cancelled in any case, so that the thread ends.
        EXPECT_TRUE(c.cancel_first || vorntest::wait_thread_polling(mover, 5)) << "the transfer never waited";
        const auto t0 = Clock::now();
        EXPECT_TRUE(CancelIoEx(com_.handlerCom, nullptr));
        may_start = true;
        t.join();
        EXPECT_LT(ms_since(t0), 1000.0);
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, (DWORD)ECANCELED);
        EXPECT_STREQ(call, c.write ? "WriteFile" : "ReadFile");
        if (!c.write) {
            EXPECT_EQ(moved, 0u);
        }

        // Still open, and the cancel taken: the line works on.
        DCB dcb;
        EXPECT_TRUE(GetCommState(com_.handlerCom, &dcb));
        if (c.write) {
            tcflush(master_, TCIFLUSH);
        } else {
            send_all(master_, "x");
            char got = 0;
            EXPECT_EQ(vorn_Serial_getc(&com_, &got), 1);
            EXPECT_EQ(got, 'x');
        }
        vorn_Serial_close(&com_);
        EXPECT_FALSE(CancelIoEx(com_.handlerCom, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)EBADF);
        HANDLE again = open_port(path_);
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the slot or the lock stayed taken";
        CloseHandle(again);
    }
}

// Cancels from another thread racing the port's own opens and closes: each
// close waits for no cancel, every eventfd is closed in the end (by the
// close, or by the last cancel still using it), and a cancel of an old
// handle never reaches a port opened later in the same slot.
TEST_F(SerialLink, CancelsRacingClosesLeaveNothingBehind)
{
    const int fds = open_fd_count();
    std::atomic<HANDLE> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<unsigned long> cancels{0};
    std::thread canceller([&] {
        while (!done) {
            CancelIoEx(current.load(), nullptr);
            ++cancels;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        HANDLE h = open_port(path_);
        if (h == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "open " << i << ": " << strerror(errno);
            break;
        }
        current = h;
        if (!CloseHandle(h)) {
            ADD_FAILURE() << "close " << i;
            break;
        }
    }
    done = true;
    canceller.join();
    EXPECT_GT(cancels.load(), 0u);
    EXPECT_EQ(open_fd_count(), fds) << "a descriptor stayed open";

    HANDLE h = open_port(path_);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS quick = {0, 0, 50, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &quick));
    char c;
    DWORD n = 1;
    EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr)) << "a cancel of an old handle reached this one";
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
}

// --- Set-up steps that fail ----------------------------------------------
// No set-up step can be made to fail for real on a pseudo-terminal whose
// settings are valid, so the fault seam fails them on demand.

TEST_F(SerialLink, AnyFailingSetUpStepClosesThePortAgain)
{
    const struct {
        const char* step;
        unsigned fault;
        // The name reported is that of the step that failed at the lowest level: the two steps for
        // the line's state name their termios call, while the other three name the function
        // itself.
        const char* call;  // what GetLastError's partner names
    } cases[] = {
        {"SetupComm", VORN_FAULT_SETUPCOMM, "SetupComm"},
        {"GetCommState", VORN_FAULT_GETCOMMSTATE, "tcgetattr"},
        {"SetCommState", VORN_FAULT_SETCOMMSTATE, "tcsetattr"},
        {"GetCommTimeouts", VORN_FAULT_GETCOMMTIMEOUTS, "GetCommTimeouts"},
        {"SetCommTimeouts", VORN_FAULT_SETCOMMTIMEOUTS, "SetCommTimeouts"},
    };
    // Taken before any port is opened, so it shows the terminal as it was found and serves as the
    // measure for every case below.
    const termios found = line();
    for (const auto& c : cases) {
        int fds = open_fd_count();
        Vorn_Serial port{};
        vorn_platform_set_faults(c.fault);
        errno = 0;
        EXPECT_EQ(vorn_Serial_init(&port, path_, 38400), 0) << c.step;
        // The fault is cleared at once, so that the close and the second open further down work as
        // they normally do. The checks of errno follow directly on this.
        vorn_platform_set_faults(VORN_FAULT_NONE);
        EXPECT_EQ(errno, EIO) << c.step;
        EXPECT_EQ(GetLastError(), (DWORD)EIO) << c.step;
        EXPECT_STREQ(vorn_last_error_call(), c.call) << c.step;
        EXPECT_FALSE(port.bPortReady) << c.step;
        EXPECT_EQ(port.handlerCom, INVALID_HANDLE_VALUE) << c.step;
        EXPECT_EQ(open_fd_count(), fds) << c.step;
        int excl = -1;
        // The exclusive flag belongs to the terminal and not to one descriptor, so it can be asked
        // for through slave_. Since that keeps the terminal open, the flag would outlast a port
        // that closed without clearing it.
        ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &excl), 0);
        EXPECT_EQ(excl, 0) << c.step << ": the exclusive flag stayed";
        EXPECT_TRUE(same_termios(line(), found)) << c.step << ": the line was not put back";
        vorn_Serial_close(&port);  // harmless

        Vorn_Serial again{};
        EXPECT_EQ(vorn_Serial_init(&again, path_, 38400), 1) << c.step << ": the port was not free";
        vorn_Serial_close(&again);
    }
}

// A port whose line was never set up keeps its own settings, without marks:
// 0xFF bytes arrive as they are and must not be taken for escapes.
TEST_F(SerialLink, UnmarkedLineHandsEveryByteOverAsItIs)
{
    termios t = line();
    // Raw mode also clears PARMRK, so the kernel passes 0xFF on undoubled, and it neither
    // translates nor echoes the bytes on their way.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    HANDLE h = open_port(path_);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS quick = {100, 0, 100, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &quick));
    // On a marked line these six bytes would read as a 0xFF, an 'A' and then a 'B' with a line
    // error. Here all six have to arrive, since the port did not ask for marks.
    const std::string bytes("\xff\xff\x41\xff\x00\x42", 6);
    send_all(master_, bytes);
    std::string got(bytes.size(), '#');
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, &got[0], (DWORD)bytes.size(), &n, nullptr));
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(got, bytes);
    CloseHandle(h);
}

// --- Open settings, time-outs, purge ----------------------------------------

TEST_F(SerialLink, OpenAppliesItsSettings)
{
    const struct {
        const char* what;
        Vorn_Serial_settings s;
    } cases[] = {
        {"the program's line", {38400, true, VORN_SERIAL_TIMEOUT_MS}},
        {"three wires, quick time-outs", {115200, false, 150}},
    };
    for (const auto& c : cases) {
        Vorn_Serial port{};
        ASSERT_EQ(vorn_Serial_open(&port, path_, &c.s), 1) << c.what;
        EXPECT_TRUE(port.bPortReady) << c.what;
        termios t = line();
        EXPECT_EQ(cfgetospeed(&t), c.s.baud_rate == 38400 ? (speed_t)B38400 : (speed_t)B115200) << c.what;
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.s.rtscts) << c.what;
        EXPECT_EQ(port.ctrl.fOutxCtsFlow, c.s.rtscts ? 1u : 0u) << c.what;
        // Without the handshake RTS is held on rather than dropped, so a device that looks at this
        // signal still sees the port as ready.
        EXPECT_EQ(port.ctrl.fRtsControl, c.s.rtscts ? (DWORD)RTS_CONTROL_HANDSHAKE : (DWORD)RTS_CONTROL_ENABLE)
            << c.what;
        const DWORD* t5 = &port.CommTimeouts.ReadIntervalTimeout;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(t5[i], c.s.timeout_ms) << c.what << ": time-out member " << i;
        DCB back;
        ASSERT_TRUE(GetCommState(port.handlerCom, &back));
        EXPECT_SAME_DCB(back, port.ctrl);
        // Only the quick case is timed: with 150 ms it takes 2 x 150 = 300 ms, while the program's
        // own limits would need 20 s, for which there is a separate test.
        if (c.s.timeout_ms < 1000) {
            // A getc on a silent line: 1 x timeout + timeout.
            char ch;
            auto t0 = Clock::now();
            EXPECT_EQ(vorn_Serial_getc(&port, &ch), 0) << c.what;
            double ms = ms_since(t0);
            EXPECT_GE(ms, 2.0 * c.s.timeout_ms - 1) << c.what;
            EXPECT_LE(ms, 2.0 * c.s.timeout_ms + kLate) << c.what;
        }
        vorn_Serial_close(&port);
    }
    Vorn_Serial untouched{};
    errno = 0;
    // Missing settings are refused before anything is done: the handle keeps the null it had. An
    // open that fails later sets it to INVALID_HANDLE_VALUE instead, so the two failures leave
    // different records.
    EXPECT_EQ(vorn_Serial_open(&untouched, path_, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(untouched.handlerCom, (HANDLE) nullptr);
}

TEST_F(SerialLink, SetTimeoutsAppliesWithoutChangingTheRecord)
{
    init();
    COMMTIMEOUTS at_once = {0xFFFFFFFFu, 0, 0, 0, 50};
    ASSERT_EQ(vorn_Serial_set_timeouts(&com_, &at_once), 1);
    COMMTIMEOUTS back;
    ASSERT_TRUE(GetCommTimeouts(com_.handlerCom, &back));
    EXPECT_EQ(memcmp(&back, &at_once, sizeof back), 0);
    // The record goes on showing what the open asked for, while the port already works with the
    // new limits. To learn what is in force, ask GetCommTimeouts and not com_.CommTimeouts.
    const DWORD* t5 = &com_.CommTimeouts.ReadIntervalTimeout;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(t5[i], (DWORD)VORN_SERIAL_TIMEOUT_MS) << "time-out member " << i;
    char buf[4];
    auto t0 = Clock::now();
    EXPECT_EQ(vorn_Serial_read(&com_, buf, 4), 0);
    EXPECT_LE(ms_since(t0), kLate);

    // Once closed, the record has no valid handle any more, and a change of the limits is reported
    // as EBADF.
    vorn_Serial_close(&com_);
    EXPECT_EQ(vorn_Serial_set_timeouts(&com_, &at_once), 0);
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
}

TEST_F(SerialLink, PurgeDiscardsTheInputWaiting)
{
    init();
    COMMTIMEOUTS quick = {50, 0, 100, 0, 100};
    ASSERT_EQ(vorn_Serial_set_timeouts(&com_, &quick), 1);
    send_all(master_, "stale");
    ASSERT_TRUE(input_waiting(slave_, 5));
    EXPECT_EQ(vorn_Serial_purge(&com_), 1);
    send_all(master_, "new");
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(vorn_Serial_read(&com_, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "new");

    // Half an escape read before the purge is dropped with the rest: what
    // follows is no marked byte (which would be a line error here).
    termios t = line();
    // Lets the test place half an escape on the line: with PARMRK on, the kernel would double the
    // single 0xFF and so complete it.
    t.c_iflag &= ~(tcflag_t)PARMRK;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
    send_all(master_, "\xff");
    ASSERT_TRUE(input_waiting(slave_, 1));
    // The count is 0 although a byte was taken from the line. The port keeps it back, because it
    // cannot know its meaning until the next byte comes, and the time-out of 100 + 0 x 1 ms ends
    // the wait.
    EXPECT_EQ(vorn_Serial_read(&com_, buf, 1), 0);  // the 0xFF starts an escape
    EXPECT_TRUE(PurgeComm(com_.handlerCom, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT));
    send_all(master_, "A");
    EXPECT_EQ(vorn_Serial_getc(&com_, buf), 1);
    EXPECT_EQ(buf[0], 'A');

    // A bit outside the four purge flags makes the whole call fail with EINVAL; a handle that is
    // not open gives EBADF.
    EXPECT_FALSE(PurgeComm(com_.handlerCom, 0x10));
    EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
    EXPECT_STREQ(vorn_last_error_call(), "PurgeComm");
    EXPECT_FALSE(PurgeComm(nullptr, PURGE_RXCLEAR));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
}

TEST_F(SerialLink, ZeroByteTransfersNeedNoBuffer)
{
    init();
    COMMTIMEOUTS quick = {50, 0, 100, 0, 100};
    ASSERT_EQ(vorn_Serial_set_timeouts(&com_, &quick), 1);
    // Runs once on an empty line and once with two bytes waiting, since a transfer of 0 bytes
    // could wrongly wait in the first case and wrongly take something in the second.
    for (const char* waiting : {"", "xy"}) {
        SCOPED_TRACE(std::string("waiting: \"") + waiting + "\"");
        send_all(master_, waiting);
        if (*waiting) {
            ASSERT_TRUE(input_waiting(slave_, (int)strlen(waiting)));
        }
        // Any value but 0 would do: it shows that the call sets the count itself, even when there
        // is nothing to move and no buffer.
        DWORD n = 7;
        EXPECT_TRUE(ReadFile(com_.handlerCom, nullptr, 0, &n, nullptr));
        EXPECT_EQ(n, 0u);
        n = 7;
        EXPECT_TRUE(WriteFile(com_.handlerCom, nullptr, 0, &n, nullptr));
        EXPECT_EQ(n, 0u);
        char buf[4];
        EXPECT_EQ(vorn_Serial_read(&com_, buf, sizeof buf), (int)strlen(waiting)) << "nothing was taken";
    }
}

// --- The last error ----------------------------------------------------------

TEST_F(SerialLink, FailuresNameTheirSystemCallPerThread)
{
    init();
    const struct {
        const char* what;
        // Each function returns true if its call succeeded against expectation. Comparing with
        // INVALID_HANDLE_VALUE brings the opens into line with ReadFile, which already returns a
        // BOOL.
        BOOL (*fail)(const char* path);
        DWORD err;
        const char* call;
    } cases[] = {
        {"no such device",
         [](const char*) { return (BOOL)(open_port("/dev/vorn-no-such-port") != INVALID_HANDLE_VALUE); }, ENOENT,
         "open"},
        {"not a terminal", [](const char*) { return (BOOL)(open_port("/dev/null") != INVALID_HANDLE_VALUE); }, ENOTTY,
         "ioctl(TIOCEXCL)"},
        {"the port is held", [](const char* p) { return (BOOL)(open_port(p) != INVALID_HANDLE_VALUE); }, EBUSY,
         "flock"},
        {"share mode",
         [](const char* p) {
             return (BOOL)(CreateFileA(p, GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE);
         },
         EINVAL, "CreateFileA"},
        {"a null handle",
         [](const char*) {
             char c;
             DWORD n;
             return ReadFile(nullptr, &c, 1, &n, nullptr);
         },
         EBADF, "ReadFile"},
    };
    for (const auto& c : cases) {
        // errno and GetLastError have to agree after a failure. With errno cleared for each case,
        // one left over from the case before cannot pass as the right one.
        errno = 0;
        EXPECT_FALSE(c.fail(path_)) << c.what;
        EXPECT_EQ((DWORD)errno, c.err) << c.what;
        EXPECT_EQ(GetLastError(), c.err) << c.what;
        EXPECT_STREQ(vorn_last_error_call(), c.call) << c.what;
    }
    DCB d = com_.ctrl;
    d.BaudRate = 12345;
    EXPECT_FALSE(SetCommState(com_.handlerCom, &d));
    EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
    EXPECT_STREQ(vorn_last_error_call(), "SetCommState");

    // A call that succeeds leaves the last error alone.
    EXPECT_EQ(vorn_Serial_putc(&com_, 'x'), 1);
    EXPECT_EQ(GetLastError(), (DWORD)EINVAL);

    // Another thread has its own.
    DWORD other_err = 1;
    // Begins with values that cannot be the right answer, 1 and "?". The 0 and the empty name
    // expected below must therefore have been written by the new thread, which has had no failure
    // of its own.
    std::string other_call = "?";
    std::thread([&] {
        other_err = GetLastError();
        other_call = vorn_last_error_call();
    }).join();
    EXPECT_EQ(other_err, 0u);
    EXPECT_EQ(other_call, "");
}

// --- The line is put back -------------------------------------------------

Vorn_Serial* port_for_interrupt;
void close_and_leave(int)
{
    // After the close it leaves by _exit, which runs no exit handlers. The terminal can therefore
    // only have been put back by the close itself.
    vorn_Serial_close(port_for_interrupt);
    _exit(0);
}

// The pseudo-terminal stands in for the user's terminal: a child makes it
// its controlling terminal and opens it as "/dev/tty", as a user who gives
// that name on the command line does. Whichever way the child ends, the
// terminal must come back as it was: cooked, echoing, not exclusive.
TEST_F(SerialLink, TheTerminalIsPutBackOnEveryWayOut)
{
    enum Way { ErrorExit, CloseThenLeave, Interrupted };
    const struct {
        const char* what;
        Way way;
    } cases[] = {
        {"exit(1) without a close (an error exit)", ErrorExit},
        {"a close, then _exit(0)", CloseThenLeave},
        {"Ctrl-C during a read: the handler closes, then _exit(0)", Interrupted},
    };
    termios original = line();  // as openpty made it: cooked, with echo
    // A rate other than the port's 38400, so that a speed left behind shows up in the comparison
    // as well as the flags do.
    cfsetispeed(&original, B9600);
    cfsetospeed(&original, B9600);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &original), 0);
    // Read back after setting, so the later comparisons use what the terminal really took and not
    // what was asked of it.
    original = line();
    ASSERT_TRUE(original.c_lflag & ICANON);
    ASSERT_TRUE(original.c_lflag & ECHO);

    for (const auto& c : cases) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // The child that leaves through exit(1) flushes its stdio buffers. Anything still in them
        // at the fork would then be printed by both processes.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            // Only the leader of a session without a controlling terminal can acquire one, and
            // "/dev/tty" means something only to a process that has one.
            if (setsid() < 0)
                _exit(10);
            int tty = open(path_, O_RDWR);  // a session leader's first terminal becomes its own
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
                _exit(11);
            Vorn_Serial port{};
            if (vorn_Serial_init(&port, "/dev/tty", 38400) != 1)
                _exit(12);
            termios raw;
            // Makes sure that the set-up really changed the terminal: raw, without echo, with
            // hardware flow control. Otherwise the parent's check that it came back could pass
            // without anything having been put back.
            if (tcgetattr(tty, &raw) != 0 || (raw.c_lflag & (ICANON | ECHO)) || !(raw.c_cflag & CRTSCTS))
                _exit(13);
            // Here the port is still open when the program ends. exit() runs the exit handlers but
            // not the destructors of local objects, so putting the terminal back cannot depend on
            // port going out of scope.
            if (c.way == ErrorExit)
                exit(1);
            if (c.way == CloseThenLeave) {
                vorn_Serial_close(&port);
                _exit(0);
            }
            port_for_interrupt = &port;
            struct sigaction sa = {};
            sa.sa_handler = close_and_leave;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGINT, &sa, nullptr);
            // The byte goes out only after the handler is in place. A SIGINT that came earlier
            // would end the child by its default action, and the parent would see a signal instead
            // of an exit status.
            if (write(ready[1], "r", 1) != 1)
                _exit(14);
            char ch;
            vorn_Serial_getc(&port, &ch);
            _exit(15);  // the read ended without the signal
        }
        // With this copy closed, a child that dies before it reports ends the pipe, and the
        // parent's receive returns at once instead of after 5 s.
        close(ready[1]);
        if (c.way == Interrupted) {
            EXPECT_EQ(receive(ready[0], 1, 5000), "r") << c.what;
            usleep(20000);  // most likely inside the read by now; before it is just as good
            kill(pid, SIGINT);
        }
        close(ready[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": status " << status;
        // Statuses from 10 up name the step in the child that failed; 15 means that the read ended
        // without the handler taking over.
        EXPECT_EQ(WEXITSTATUS(status), c.way == ErrorExit ? 1 : 0) << c.what;

        termios after = line();
        EXPECT_TRUE(same_termios(after, original))
            << c.what << ": lflag " << std::hex << after.c_lflag << " iflag " << after.c_iflag << " cflag "
            << after.c_cflag << " oflag " << after.c_oflag;
        int excl = -1;
        ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &excl), 0);
        EXPECT_EQ(excl, 0) << c.what;

        // The port is free again, and this close puts the line back too.
        Vorn_Serial again{};
        EXPECT_EQ(vorn_Serial_init(&again, path_, 38400), 1) << c.what;
        // While the port is open the line is raw again, which shows that the second open really
        // worked on it. Its close then has to lead back to the same original, so no round leaves
        // its own settings as the next one's starting point.
        EXPECT_FALSE(line().c_lflag & ICANON) << c.what;
        vorn_Serial_close(&again);
        EXPECT_TRUE(same_termios(line(), original)) << c.what;
    }
}

// --- Sleep -------------------------------------------------------------------

int alarms;
void count_alarm(int)
{
    // Does nothing but count: what matters is that the signal interrupts the sleep, and the count
    // proves afterwards that it did.
    ++alarms;
}

TEST(PlatformSleep, PausesTheAskedTimeThroughSignals)
{
    auto t0 = Clock::now();
    Sleep(120);
    double ms = ms_since(t0);
    // No allowance of a millisecond here, unlike the transfer tests: a pause must not be shorter
    // than asked.
    EXPECT_GE(ms, 120.0);
    EXPECT_LE(ms, 120.0 + kLate);

    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_alarm;
    sa.sa_flags = 0;  // no SA_RESTART: every alarm interrupts the sleep
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    alarms = 0;
    // An alarm every 30 ms cuts a sleep of 200 ms about six times. A Sleep that returned on the
    // first would end after 30 ms, and one that began again with the full time would not end while
    // the alarms go on; only one that continues with the rest falls within the bounds.
    itimerval it = {{0, 30000}, {0, 30000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    t0 = Clock::now();
    Sleep(200);
    ms = ms_since(t0);
    // The timer is stopped before the old handler comes back. In the other order an alarm in
    // between could meet the default action of SIGALRM, which ends the process.
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // Three of about six is a loose minimum for a busy machine, but enough to show that the sleep
    // really was interrupted several times.
    EXPECT_GE(alarms, 3);
    EXPECT_GE(ms, 200.0);
    EXPECT_LE(ms, 200.0 + kLate);
}

}  // namespace
