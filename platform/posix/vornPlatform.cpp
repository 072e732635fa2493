// The Win32 communications layer over Linux termios, poll and ioctl.
//
// Open ports live in a fixed table, so a handle is a slot number with a
// generation tag, never a file descriptor: a zero-filled record (handle 0)
// and INVALID_HANDLE_VALUE name no slot, and a stale handle kept after a
// close cannot reach a port opened later in the same slot.
#include "vornPlatform.h"

#include "vornClock.h"
#include "vornPorts.h"
#include "vornPlatformSeam.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr unsigned kSlots = 16;
constexpr unsigned kSlotBits = 5;  // slot + 1 in the low bits of a handle
constexpr unsigned kGenerationBits = 26;
constexpr uint32_t kOpening = 0xFFFFFFFFu;  // tag of a slot whose open is under way
constexpr DWORD kMaxDword = 0xFFFFFFFFu;
// The layer's own input queue per port: as much as the kernel's line buffer
// holds, so one read can take all that has arrived.
constexpr size_t kQueueSize = 4096;
// A device read that took this much found the line buffer full, or nearly
// (it gives a few bytes less than its 4096): more may be queued behind it in
// the kernel, so the next look is a read, not a wait.
constexpr size_t kFullRead = kQueueSize - 64;

// What the layer keeps for one open port. The line settings themselves live
// in the kernel; only what termios cannot hold is kept here, and the settings
// the line had before, to be put back.
struct Port {
    std::atomic<uint32_t> tag;  // 0 free, kOpening (an open or a close under way), or the open handle's generation
    int fd;
    int wake;  // eventfd that CloseHandle and CancelIoEx signal, or -1
    // A CancelIoEx not yet taken by a transfer.
    std::atomic<bool> cancelled;
    // CancelIoEx calls that may still write to wake, and a close waiting
    // for the last of them to close wake and free the slot.
    std::atomic<unsigned> cancellers;
    std::atomic<bool> closing;
    pid_t owner;            // the process that opened it; a child by fork only closes its copy
    termios found;          // the line's settings at open
    COMMTIMEOUTS timeouts;  // as the caller set them
    DCB dcb;                // as last applied; its carried members are reported back
    bool have_dcb;
    bool abort_on_error;
    bool line_error;              // sticky until the handle is closed
    const char* line_error_call;  // the call that saw the line error
    bool marks;                   // the device has PARMRK set: bytes arrive escaped
    int mark_state;               // an escape sequence split between two device reads
    bool have_icount;
    serial_icounter_struct icount;  // error counters as last seen
    // The input queue: bytes read from the device, escapes undone, not yet
    // delivered. A fixed array, so that closing needs no free.
    unsigned char queue[kQueueSize];
    size_t q_head, q_len;
    bool drained;  // the last device read took all there was (it was not full): look again only after a wait
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "CloseHandle and CancelIoEx run in signal handlers");

Port ports[kSlots];
std::atomic<uint32_t> next_generation{1};
std::atomic<bool> exit_hook_set{false};

// This thread's last error. Trivial thread-locals with constant initial
// values need no allocation, so recording stays async-signal-safe.
thread_local int last_errno = 0;
thread_local const char* last_call = "";

// Records errno as the failure of call; errno stays as it is.
void note(const char* call)
{
    last_errno = errno;
    last_call = call;
}

// Sets errno to err and records it as the failure of call.
void note(const char* call, int err)
{
    errno = err;
    note(call);
}

BOOL fail(const char* call)
{
    note(call);
    return FALSE;
}

BOOL fail(const char* call, int err)
{
    note(call, err);
    return FALSE;
}

// A faulted call of the test seam fails as its system call would have.
bool faulted(unsigned fault, const char* call)
{
    if (!(vorn_seam::fault_mask & fault))
        return false;
    note(call, EIO);
    return true;
}

HANDLE handle_of(unsigned slot, uint32_t generation)
{
    return (HANDLE)(intptr_t)(((uintptr_t)generation << kSlotBits) | (slot + 1));
}

// The port behind h, or null. Async-signal-safe.
Port* find_port(HANDLE h, uint32_t* generation)
{
    uintptr_t v = (uintptr_t)h;
    unsigned slot = (unsigned)(v & ((1u << kSlotBits) - 1));
    uint32_t gen = (uint32_t)(v >> kSlotBits);
    if (slot == 0 || slot > kSlots || gen == 0 || (v >> (kSlotBits + kGenerationBits)) != 0 ||
        ports[slot - 1].tag.load() != gen)
        return nullptr;
    if (generation)
        *generation = gen;
    return &ports[slot - 1];
}

// The port behind h, or null with EBADF recorded for who. Async-signal-safe.
Port* port_of(HANDLE h, uint32_t* generation, const char* who)
{
    Port* p = find_port(h, generation);
    if (!p)
        note(who, EBADF);
    return p;
}

bool still_open(const Port* p, uint32_t generation)
{
    return p->tag.load() == generation;
}

// Takes a CancelIoEx made on the port, if one is pending: true, with
// ECANCELED recorded for who. Async-signal-safe.
bool cancel_taken(Port* p, const char* who)
{
    if (!p->cancelled.load() || !p->cancelled.exchange(false))
        return false;
    note(who, ECANCELED);
    return true;
}

// --- Waking a wait on a handle closed by another thread ---------------------
//
// A poll on a descriptor that another thread closes does not return, so
// each open port has an eventfd that CloseHandle signals before it closes
// anything, and CancelIoEx after marking the port, and every wait polls it
// beside the line.

// Wakes every wait on the port whose eventfd is wake. Async-signal-safe.
void wake_waits(int wake)
{
    if (wake >= 0) {
        uint64_t one = 1;
        ssize_t r = write(wake, &one, sizeof one);
        (void)r;  // only a full counter refuses, and then a wake-up is pending anyway
    }
}

// A wake-up seen while the handle is still open came from a child's close
// of its copy (the eventfd is shared across fork): it is taken away, so
// that the wait does not spin.
void drain_wake(const Port* p)
{
    uint64_t n;
    ssize_t r = read(p->wake, &n, sizeof n);
    (void)r;
}

// --- Line settings ---------------------------------------------------------

struct Rate {
    DWORD bps;
    speed_t code;
};
const Rate rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool speed_code(DWORD bps, speed_t* code)
{
    for (const Rate& r : rates)
        if (r.bps == bps) {
            *code = r.code;
            return true;
        }
    return false;
}

DWORD speed_bps(speed_t code)
{
    for (const Rate& r : rates)
        if (r.code == code)
            return r.bps;
    return 0;
}

// Builds the termios for d on top of the port's current one; false with
// EINVAL for what termios cannot express. Raw, except that framing and parity
// errors and breaks arrive marked (PARMRK with INPCK; IGNPAR, IGNBRK and
// BRKINT off, so a break never raises SIGINT) for ReadFile to undo.
// CRTSCTS covers both directions, so either CTS output flow or the RTS
// handshake turns it on. CLOCAL: the carrier line is no concern of this port.
bool termios_for(const DCB* d, termios* t)
{
    speed_t code;
    tcflag_t size;
    switch (d->ByteSize) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        size = 0;
        break;
    }
    if (!speed_code(d->BaudRate, &code) || size == 0 ||
        (d->Parity != NOPARITY && d->Parity != ODDPARITY && d->Parity != EVENPARITY) ||
        (d->StopBits != ONESTOPBIT && d->StopBits != TWOSTOPBITS) || d->fOutxDsrFlow ||
        d->fDtrControl > DTR_CONTROL_ENABLE || d->fRtsControl > RTS_CONTROL_HANDSHAKE ||
        ((d->fOutX || d->fInX) && d->XonChar == d->XoffChar)) {
        errno = EINVAL;
        return false;
    }
    cfmakeraw(t);
    t->c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | IGNPAR | ISTRIP | IXON | IXOFF | IXANY);
    t->c_iflag |= INPCK | PARMRK;
    if (d->fOutX)
        t->c_iflag |= IXON;
    if (d->fInX)
        t->c_iflag |= IXOFF;
    if (d->fOutX || d->fInX) {
        t->c_cc[VSTART] = (cc_t)d->XonChar;
        t->c_cc[VSTOP] = (cc_t)d->XoffChar;
    }
    t->c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t->c_cflag |= size | CREAD | CLOCAL | HUPCL;
    if (d->Parity != NOPARITY)
        t->c_cflag |= PARENB;
    if (d->Parity == ODDPARITY)
        t->c_cflag |= PARODD;
    if (d->StopBits == TWOSTOPBITS)
        t->c_cflag |= CSTOPB;
    if (d->fOutxCtsFlow || d->fRtsControl == RTS_CONTROL_HANDSHAKE)
        t->c_cflag |= CRTSCTS;
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    cfsetispeed(t, code);
    cfsetospeed(t, code);
    return true;
}

// tcsetattr succeeds when any part of the change took; a pseudo-terminal, for
// one, keeps 8 data bits whatever is asked.
bool termios_took(const termios& want, const termios& got)
{
    const tcflag_t iflags =
        IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
    const tcflag_t cflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CREAD | CLOCAL | HUPCL;
    const tcflag_t lflags = ICANON | ECHO | ISIG | IEXTEN;
    return (want.c_iflag & iflags) == (got.c_iflag & iflags) && (want.c_cflag & cflags) == (got.c_cflag & cflags) &&
           (want.c_lflag & lflags) == (got.c_lflag & lflags) && (want.c_oflag & OPOST) == (got.c_oflag & OPOST) &&
           cfgetispeed(&want) == cfgetispeed(&got) && cfgetospeed(&want) == cfgetospeed(&got) &&
           want.c_cc[VMIN] == got.c_cc[VMIN] && want.c_cc[VTIME] == got.c_cc[VTIME];
}

int set_termios(int fd, const termios* t)
{
    int r;
    do
        r = tcsetattr(fd, TCSANOW, t);
    while (r != 0 && errno == EINTR);
    return r;
}

// A device without modem lines (a pseudo-terminal) refuses the modem ioctls.
bool no_modem_lines(int err)
{
    return err == ENOTTY || err == EINVAL;
}

bool set_modem_line(int fd, int line, bool on)
{
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0 || no_modem_lines(errno))
        return true;
    note(on ? "ioctl(TIOCMBIS)" : "ioctl(TIOCMBIC)");
    return false;
}

// --- Transfers -------------------------------------------------------------

constexpr int64_t kNever = INT64_MAX;

int64_t now_ns()
{
    return (int64_t)vorn_now_ns();
}

// from + ms, saturating at kNever; ms may be as large as 10000 * 2^32.
int64_t after_ms(int64_t from, uint64_t ms)
{
    if (ms >= (uint64_t)(kNever - from) / 1000000)
        return kNever;
    return from + (int64_t)ms * 1000000;
}

// Total limit of a transfer of n bytes; both members 0 means none.
int64_t total_deadline(int64_t start, DWORD multiplier, DWORD constant, DWORD n)
{
    if (multiplier == 0 && constant == 0)
        return kNever;
    return after_ms(start, (uint64_t)multiplier * n + constant);
}

// Waits for events on the port until the deadline; one last look is taken
// at the deadline itself. Returns the revents, 0 once the deadline has
// passed, -1 with errno recorded (EBADF for who when the handle was closed
// meanwhile, e.g. from a signal handler; ECANCELED for who when it was
// cancelled; EBADF for poll when the descriptor is no longer open). now,
// when not -1, is the clock read just before, for the first round.
int wait_ready(Port* p, uint32_t generation, short events, int64_t deadline, const char* who, int64_t now = -1)
{
    for (;;) {
        if (!still_open(p, generation)) {
            note(who, EBADF);
            return -1;
        }
        if (cancel_taken(p, who))
            return -1;
        timespec ts;
        timespec* limit = nullptr;
        int64_t left = 0;
        if (deadline != kNever) {
            left = deadline - (now >= 0 ? now : now_ns());
            now = -1;  // the next round reads the clock again
            if (left < 0)
                left = 0;
            ts.tv_sec = (time_t)(left / 1000000000);
            ts.tv_nsec = (long)(left % 1000000000);
            limit = &ts;
        }
        const int wake = p->wake;
        pollfd pfd[2] = {{p->fd, events, 0}, {wake, POLLIN, 0}};
        int r = ppoll(pfd, wake >= 0 ? 2 : 1, limit, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            note("poll");
            return -1;
        }
        if (wake >= 0 && (pfd[1].revents & POLLIN)) {
            if (!still_open(p, generation))
                continue;  // closed: told above
            drain_wake(p);
        }
        if (pfd[0].revents & POLLNVAL) {
            note("poll", EBADF);
            return -1;
        }
        if (pfd[0].revents)
            return pfd[0].revents;
        if (r > 0)
            continue;
        if (left == 0)
            return 0;
    }
}

// Checks the error counters of a device that keeps them (a pseudo-terminal
// keeps none, and no byte on it is ever marked). Errors seen while
// fAbortOnError is off are forgotten. True, with EIO, when the port is in
// its error state, recorded under the call that first saw the error.
bool line_error_pending(Port* p)
{
    serial_icounter_struct now;
    if (p->have_icount && ioctl(p->fd, TIOCGICOUNT, &now) == 0) {
        const serial_icounter_struct& was = p->icount;
        bool more = now.frame != was.frame || now.parity != was.parity || now.overrun != was.overrun ||
                    now.brk != was.brk || now.buf_overrun != was.buf_overrun;
        p->icount = now;
        if (more && p->abort_on_error && !p->line_error) {
            p->line_error = true;
            p->line_error_call = "ioctl(TIOCGICOUNT)";
        }
    }
    if (p->line_error) {
        note(p->line_error_call, EIO);
        return true;
    }
    return false;
}

// Undoes the PARMRK escaping of the line discipline: 0xFF 0xFF is a received
// 0xFF, 0xFF 0x00 x is the byte x received with a framing or parity error
// (0xFF 0x00 0x00 a break). *state carries a sequence split between reads.
// Writes at most k bytes to out and returns their number; *marked is set
// when one of them came marked. An 0xFF followed by anything else cannot
// come from the line discipline and counts as a marked byte too.
size_t unmark(int* state, const unsigned char* raw, size_t k, unsigned char* out, bool* marked)
{
    size_t m = 0;
    for (size_t i = 0; i < k; ++i) {
        if (*state == 0) {
            // A run without 0xFF, the most of any line, moves at once.
            const void* ff = memchr(raw + i, 0xFF, k - i);
            const size_t run = ff ? (size_t)((const unsigned char*)ff - (raw + i)) : k - i;
            if (run > 0) {
                if (out + m != raw + i)
                    memmove(out + m, raw + i, run);
                m += run;
                i += run;
                if (i == k)
                    break;
            }
        }
        unsigned char c = raw[i];
        if (*state == 0) {
            if (c == 0xFF)
                *state = 1;
            else
                out[m++] = c;
        } else if (*state == 1 && c == 0x00) {
            *state = 2;
        } else {
            if (*state == 2 || c != 0xFF)
                *marked = true;
            out[m++] = c;
            *state = 0;
        }
    }
    return m;
}

void close_all_at_exit();

}  // namespace

unsigned vorn_seam::fault_mask = 0;
vorn_seam::Line* vorn_seam::line = nullptr;

void vorn_seam::record(const char* call, int err)
{
    note(call, err);
}

HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode, void* security, DWORD disposition, DWORD flags,
                   HANDLE template_file)
{
    if (vorn_seam::line)
        return vorn_seam::line->open(name);
    (void)security;
    (void)template_file;
    int mode;
    if ((access & (GENERIC_READ | GENERIC_WRITE)) == (GENERIC_READ | GENERIC_WRITE))
        mode = O_RDWR;
    else if (access & GENERIC_READ)
        mode = O_RDONLY;
    else if (access & GENERIC_WRITE)
        mode = O_WRONLY;
    else
        mode = -1;
    // A port is only ever opened whole and synchronous: no sharing, no
    // overlapped mode, nothing created.
    if (name == nullptr || mode < 0 || share_mode != 0 || disposition != OPEN_EXISTING || flags != 0) {
        note("CreateFileA", EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    char path[PATH_MAX];
    if (!vorn_port_device(name, path, sizeof path)) {
        note("CreateFileA", ENAMETOOLONG);
        return INVALID_HANDLE_VALUE;
    }

    unsigned slot = 0;
    for (;; ++slot) {
        if (slot == kSlots) {
            note("CreateFileA", EMFILE);
            return INVALID_HANDLE_VALUE;
        }
        uint32_t expected = 0;
        if (ports[slot].tag.compare_exchange_strong(expected, kOpening))
            break;
    }
    Port* p = &ports[slot];

    int fd;
    do
        fd = open(path, mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        note("open");
        p->tag.store(0);
        return INVALID_HANDLE_VALUE;
    }
    // flock turns away a second open by anyone, this process and root
    // included; TIOCEXCL also stops programs that take no lock (except root's).
    const char* refused = nullptr;
    int err = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        refused = "flock";
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (ioctl(fd, TIOCEXCL) != 0) {
        refused = "ioctl(TIOCEXCL)";  // ENOTTY: not a terminal
        err = errno;
    } else if (tcgetattr(fd, &p->found) != 0) {
        refused = "tcgetattr";
        err = errno;
        ioctl(fd, TIOCNXCL);
    }
    if (refused) {
        close(fd);
        p->tag.store(0);
        note(refused, err);
        return INVALID_HANDLE_VALUE;
    }

    p->fd = fd;
    // Without one, a close or a cancel from another thread ends a wait at
    // its time-out.
    p->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    p->cancelled.store(false);
    p->owner = getpid();
    p->timeouts = COMMTIMEOUTS{};
    p->dcb = DCB{};
    p->have_dcb = false;
    p->abort_on_error = false;
    p->line_error = false;
    p->line_error_call = "";
    p->mark_state = 0;
    p->q_head = 0;
    p->q_len = 0;
    p->drained = false;
    // Until SetCommState succeeds the line keeps the settings it had, marks
    // included or not; undoing escapes that are not there would eat bytes.
    p->marks = (p->found.c_iflag & PARMRK) != 0;
    p->have_icount = ioctl(fd, TIOCGICOUNT, &p->icount) == 0;
    // An error exit ends the process without a close; the line must not stay
    // raw (a terminal without echo) or exclusive after it.
    if (!exit_hook_set.exchange(true))
        atexit(close_all_at_exit);  // NOLINT(cert-err33-c): fails only without memory

    uint32_t gen;
    do
        gen = next_generation.fetch_add(1) & ((1u << kGenerationBits) - 1);
    while (gen == 0);
    p->tag.store(gen);
    return handle_of(slot, gen);
}

BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue)
{
    if (vorn_seam::line)
        return vorn_seam::line->setup(h);
    (void)in_queue;
    (void)out_queue;
    if (!port_of(h, nullptr, "SetupComm"))
        return FALSE;
    if (faulted(VORN_FAULT_SETUPCOMM, "SetupComm"))
        return FALSE;
    return TRUE;
}

BOOL GetCommState(HANDLE h, DCB* dcb)
{
    if (vorn_seam::line)
        return vorn_seam::line->get_state(h, dcb);
    Port* p = port_of(h, nullptr, "GetCommState");
    if (!p)
        return FALSE;
    if (dcb == nullptr)
        return fail("GetCommState", EINVAL);
    if (faulted(VORN_FAULT_GETCOMMSTATE, "tcgetattr"))
        return FALSE;
    termios t;
    if (tcgetattr(p->fd, &t) != 0)
        return fail("tcgetattr");
    DCB d;
    if (p->have_dcb) {
        d = p->dcb;
    } else {
        // What a freshly opened port reports for the members termios lacks.
        d = DCB{};
        d.DCBlength = sizeof(DCB);
        d.fBinary = TRUE;
        d.fParity = (t.c_iflag & INPCK) ? TRUE : FALSE;
        d.fDtrControl = DTR_CONTROL_ENABLE;  // Linux raises DTR on open
        d.fRtsControl = RTS_CONTROL_ENABLE;
        d.XonLim = 128;  // the line discipline's throttle thresholds
        d.XoffLim = 128;
        d.XonChar = (char)t.c_cc[VSTART];
        d.XoffChar = (char)t.c_cc[VSTOP];
    }
    d.BaudRate = speed_bps(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5:
        d.ByteSize = 5;
        break;
    case CS6:
        d.ByteSize = 6;
        break;
    case CS7:
        d.ByteSize = 7;
        break;
    default:
        d.ByteSize = 8;
        break;
    }
    d.Parity = !(t.c_cflag & PARENB) ? NOPARITY : (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    d.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    d.fOutxDsrFlow = FALSE;
    if (t.c_cflag & CRTSCTS) {
        if (!(p->have_dcb && (p->dcb.fOutxCtsFlow || p->dcb.fRtsControl == RTS_CONTROL_HANDSHAKE))) {
            d.fOutxCtsFlow = TRUE;
            d.fRtsControl = RTS_CONTROL_HANDSHAKE;
        }
    } else {
        d.fOutxCtsFlow = FALSE;
        if (d.fRtsControl == RTS_CONTROL_HANDSHAKE)
            d.fRtsControl = RTS_CONTROL_ENABLE;
    }
    int lines;
    if (ioctl(p->fd, TIOCMGET, &lines) == 0) {
        d.fDtrControl = (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        if (!(t.c_cflag & CRTSCTS))
            d.fRtsControl = (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    } else if (!no_modem_lines(errno)) {
        return fail("ioctl(TIOCMGET)");
    }
    d.fOutX = (t.c_iflag & IXON) ? TRUE : FALSE;
    d.fInX = (t.c_iflag & IXOFF) ? TRUE : FALSE;
    d.fAbortOnError = p->abort_on_error ? TRUE : FALSE;
    *dcb = d;
    return TRUE;
}

BOOL SetCommState(HANDLE h, DCB* dcb)
{
    if (vorn_seam::line)
        return vorn_seam::line->set_state(h, dcb);
    Port* p = port_of(h, nullptr, "SetCommState");
    if (!p)
        return FALSE;
    if (dcb == nullptr)
        return fail("SetCommState", EINVAL);
    if (faulted(VORN_FAULT_SETCOMMSTATE, "tcsetattr"))
        return FALSE;
    // Everything is checked before anything is applied, and a change the
    // device does not take in full is undone.
    termios old, want, got;
    if (tcgetattr(p->fd, &old) != 0)
        return fail("tcgetattr");
    want = old;
    if (!termios_for(dcb, &want))
        return fail("SetCommState");
    if (set_termios(p->fd, &want) != 0)
        return fail("tcsetattr");
    bool ok = true;
    if (tcgetattr(p->fd, &got) != 0) {
        ok = false;
        note("tcgetattr");
    } else if (!termios_took(want, got)) {
        ok = false;
        note("tcsetattr", EINVAL);  // the device took only part of it
    } else if (!set_modem_line(p->fd, TIOCM_DTR, dcb->fDtrControl == DTR_CONTROL_ENABLE) ||
               (!(want.c_cflag & CRTSCTS) &&
                !set_modem_line(p->fd, TIOCM_RTS, dcb->fRtsControl == RTS_CONTROL_ENABLE))) {
        ok = false;  // recorded by set_modem_line
    }
    if (!ok) {
        int err = errno;
        set_termios(p->fd, &old);
        errno = err;
        return FALSE;
    }
    p->dcb = *dcb;
    p->have_dcb = true;
    p->abort_on_error = dcb->fAbortOnError != 0;
    p->marks = (got.c_iflag & PARMRK) != 0;
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t)
{
    if (vorn_seam::line)
        return vorn_seam::line->get_timeouts(h, t);
    Port* p = port_of(h, nullptr, "GetCommTimeouts");
    if (!p)
        return FALSE;
    if (t == nullptr)
        return fail("GetCommTimeouts", EINVAL);
    if (faulted(VORN_FAULT_GETCOMMTIMEOUTS, "GetCommTimeouts"))
        return FALSE;
    *t = p->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t)
{
    if (vorn_seam::line)
        return vorn_seam::line->set_timeouts(h, t);
    Port* p = port_of(h, nullptr, "SetCommTimeouts");
    if (!p)
        return FALSE;
    if (t == nullptr)
        return fail("SetCommTimeouts", EINVAL);
    if (faulted(VORN_FAULT_SETCOMMTIMEOUTS, "SetCommTimeouts"))
        return FALSE;
    p->timeouts = *t;
    return TRUE;
}

namespace {

// ReadFile past its fast path: every check with its error, and the device.
// It takes ReadFile's own arguments, so that the fast path hands over with
// nothing to keep.
__attribute__((noinline)) BOOL read_port(HANDLE h, void* buf, DWORD n, DWORD* done, void* overlapped)
{
    if (done)
        *done = 0;
    uint32_t gen;
    Port* p = port_of(h, &gen, "ReadFile");
    if (!p)
        return FALSE;
    if (overlapped != nullptr || (buf == nullptr && n > 0))
        return fail("ReadFile", EINVAL);
    if (p->line_error)
        return fail(p->line_error_call, EIO);
    // Served whole from the queue: done at once, before any limit can run
    // out, so no clock is read.
    if (p->q_len >= n) {
        if (n > 0)  // buf may be null for none
            memcpy(buf, p->queue + p->q_head, n);
        p->q_head += n;
        p->q_len -= n;
        if (done)
            *done = n;
        return TRUE;
    }

    const COMMTIMEOUTS t = p->timeouts;
    // Win32's "return at once with what has arrived".
    const bool at_once =
        t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    // The limits bound how long a read waits, so the clock is first read
    // where it would wait: a read that the device serves at once reads none.
    // The total limit runs from that first wait, the interval from the first
    // wait after bytes were delivered (one device read after the delivery).
    bool started = false;
    int64_t total_end = kNever;
    int64_t interval_end = kNever;
    bool interval_due = false;  // bytes were delivered since the last wait
    unsigned char* out = (unsigned char*)buf;
    DWORD got = 0;
    BOOL ok = TRUE;
    bool readable = false;  // the last wait said input is there
    while (got < n) {
        // What the queue holds. The time-outs count bytes delivered, so
        // the interval restarts here, not when the bytes came in.
        if (p->q_len > 0) {
            DWORD k = n - got < p->q_len ? n - got : (DWORD)p->q_len;
            memcpy(out + got, p->queue + p->q_head, k);
            p->q_head += k;
            p->q_len -= k;
            got += k;
            interval_due = !at_once && t.ReadIntervalTimeout != 0;
            continue;
        }
        // The device: whatever has arrived, up to the queue's size, in
        // one read; escapes are undone in place (never more out than in).
        // Reading into the queue also keeps the caller's bytes past the
        // count untouched.
        if (!still_open(p, gen)) {
            ok = fail("ReadFile", EBADF);  // closed meanwhile, e.g. from a signal handler
            break;
        }
        if (cancel_taken(p, "ReadFile")) {
            ok = FALSE;
            break;
        }
        // A read that came back short of full (kFullRead) emptied the
        // kernel's buffer, so the next look is a wait (that saves a read that
        // would find nothing), except where the caller asked for no wait.
        ssize_t k;
        if (p->drained && !readable && !at_once) {
            k = -1;
            errno = EAGAIN;
        } else {
            k = read(p->fd, p->queue, sizeof p->queue);
        }
        if (k > 0) {
            p->drained = (size_t)k < kFullRead;
            readable = false;
            bool marked = false;
            p->q_head = 0;
            p->q_len = p->marks ? unmark(&p->mark_state, p->queue, (size_t)k, p->queue, &marked) : (size_t)k;
            if (marked && p->abort_on_error && !p->line_error) {
                p->line_error = true;
                p->line_error_call = "read";  // a byte came marked
            }
            if (line_error_pending(p)) {
                ok = FALSE;
                break;
            }
            continue;
        }
        // An empty line answers 0 when VMIN is 0, EAGAIN otherwise; 0 right
        // after the wait said readable is a line that hung up.
        if (k == 0 && readable) {
            ok = fail("read", EIO);
            break;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN) {
            ok = fail("read");  // EIO on a line that hung up
            break;
        }
        // Nothing there: wait for more, unless the read just made was
        // already the last look a limit allows.
        if (at_once)
            break;
        const int64_t now = now_ns();
        if (!started)
            total_end = total_deadline(now, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, n);
        started = true;
        if (interval_due)
            interval_end = after_ms(now, t.ReadIntervalTimeout);
        interval_due = false;
        const int64_t limit = interval_end < total_end ? interval_end : total_end;
        if (limit != kNever && now >= limit)
            break;  // a time-out: no failure
        int ev = wait_ready(p, gen, POLLIN, limit, "ReadFile", now);
        if (ev == 0)
            break;  // a time-out: no failure
        if (ev < 0) {
            ok = FALSE;
            break;
        }
        if (!(ev & POLLIN)) {
            ok = fail("poll", EIO);  // POLLHUP or POLLERR with nothing left to read: the line is gone
            break;
        }
        readable = true;
    }
    if (done)
        *done = got;
    return ok;
}

}  // namespace

BOOL ReadFile(HANDLE h, void* buf, DWORD n, DWORD* done, void* overlapped)
{
    if (vorn_seam::line)
        return vorn_seam::line->read(h, buf, n, done, overlapped);
    Port* p = find_port(h, nullptr);
    // One byte the queue holds, handed over with no clock, no error work, no
    // call and no stack: the byte-at-a-time JPEG read lives here.
    if (n == 1 && p && overlapped == nullptr && buf != nullptr && !p->line_error && p->q_len > 0) {
        *(unsigned char*)buf = p->queue[p->q_head];
        p->q_head += 1;
        p->q_len -= 1;
        if (done)
            *done = 1;
        return TRUE;
    }
    return read_port(h, buf, n, done, overlapped);
}

BOOL WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* done, void* overlapped)
{
    if (vorn_seam::line)
        return vorn_seam::line->write(h, buf, n, done, overlapped);
    if (done)
        *done = 0;
    uint32_t gen;
    Port* p = port_of(h, &gen, "WriteFile");
    if (!p)
        return FALSE;
    if (overlapped != nullptr || (buf == nullptr && n > 0))
        return fail("WriteFile", EINVAL);
    if (line_error_pending(p))
        return FALSE;

    const COMMTIMEOUTS t = p->timeouts;
    const int64_t total_end = total_deadline(now_ns(), t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, n);
    const unsigned char* in = (const unsigned char*)buf;
    DWORD sent = 0;
    BOOL ok = TRUE;
    // The kernel takes what fits in its output buffer at once, so the first
    // look is the write itself; only a write that took less than asked (the
    // buffer full, CTS held off) waits for room. A line that hung up fails
    // the write with EIO.
    bool wait = false;
    while (sent < n) {
        if (wait) {
            int ev = wait_ready(p, gen, POLLOUT, total_end, "WriteFile");
            if (ev == 0)
                break;  // a time-out: no failure
            if (ev < 0) {
                ok = FALSE;
                break;
            }
            if (ev & (POLLHUP | POLLERR)) {
                ok = fail("poll", EIO);
                break;
            }
            if (!(ev & POLLOUT))
                continue;
        } else if (!still_open(p, gen)) {
            ok = fail("WriteFile", EBADF);  // closed meanwhile, e.g. from a signal handler
            break;
        } else if (cancel_taken(p, "WriteFile")) {
            ok = FALSE;
            break;
        }
        ssize_t k = write(p->fd, in + sent, n - sent);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                wait = true;
                continue;
            }
            ok = fail("write");
            break;
        }
        sent += (DWORD)k;
        wait = sent < n;
        if (line_error_pending(p)) {
            ok = FALSE;
            break;
        }
    }
    if (done)
        *done = sent;
    return ok;
}

namespace {

// The last step of a close, by the close itself or by the last CancelIoEx
// that could still write to the eventfd: the slot is free again.
void free_slot(Port* p)
{
    if (p->wake >= 0)
        close(p->wake);  // after the wake-up: a woken poll returns all the same
    p->tag.store(0);
}

// Leaves the port as a CancelIoEx that counted itself in cancellers.
void cancel_done(Port* p)
{
    if (p->cancellers.fetch_sub(1) == 1 && p->closing.load() && p->closing.exchange(false))
        free_slot(p);
}

}  // namespace

BOOL CloseHandle(HANDLE h)
{
    if (vorn_seam::line)
        return vorn_seam::line->close(h);
    uint32_t gen;
    Port* p = port_of(h, &gen, "CloseHandle");
    if (!p)
        return FALSE;
    // The slot stays taken (kOpening) until its eventfd is closed, so that
    // neither an open nor a CancelIoEx of an old handle finds it half gone.
    int fd = p->fd;
    int wake = p->wake;
    pid_t owner = p->owner;
    termios found = p->found;
    if (!p->tag.compare_exchange_strong(gen, kOpening))
        return fail("CloseHandle", EBADF);
    // A signal handler may close while the interrupted code looks at errno.
    int err = errno;
    wake_waits(wake);
    // A child that inherited the port by fork leaves the line to its parent.
    if (owner == getpid()) {
        // Put back what the line had: a terminal gets its echo and line
        // editing again. The exclusive flag outlives the descriptor on a
        // pseudo-terminal whose master stays open. Both calls are
        // async-signal-safe; a line that hung up refuses them, which is fine.
        set_termios(fd, &found);
        ioctl(fd, TIOCNXCL);
    }
    close(fd);  // the descriptor is gone even when close reports EINTR
    // A CancelIoEx that has not yet written to the eventfd frees the slot
    // itself when it is done.
    p->closing.store(true);
    if (p->cancellers.load() == 0 && p->closing.exchange(false))
        free_slot(p);
    errno = err;
    return TRUE;
}

BOOL CancelIoEx(HANDLE h, void* overlapped)
{
    if (vorn_seam::line)
        return vorn_seam::line->cancel(h);
    uint32_t gen;
    Port* p = port_of(h, &gen, "CancelIoEx");
    if (!p)
        return FALSE;
    if (overlapped != nullptr)
        return fail("CancelIoEx", EINVAL);
    // Counted before the handle is looked at again: a close from now on
    // leaves the eventfd open until this call is done with it.
    p->cancellers.fetch_add(1);
    BOOL ok = TRUE;
    if (!still_open(p, gen)) {
        ok = fail("CancelIoEx", EBADF);
    } else {
        int err = errno;  // a full counter refuses the write: a wake-up is pending then anyway
        p->cancelled.store(true);
        wake_waits(p->wake);
        errno = err;
    }
    cancel_done(p);
    return ok;
}

namespace {

void close_all_at_exit()
{
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        uint32_t tag = ports[slot].tag.load();
        if (tag != 0 && tag != kOpening)
            CloseHandle(handle_of(slot, tag));
    }
}

}  // namespace

BOOL PurgeComm(HANDLE h, DWORD flags)
{
    if (vorn_seam::line)
        return vorn_seam::line->purge(h, flags);
    Port* p = port_of(h, nullptr, "PurgeComm");
    if (!p)
        return FALSE;
    if (flags & ~(DWORD)(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return fail("PurgeComm", EINVAL);
    if ((flags & PURGE_TXCLEAR) && tcflush(p->fd, TCOFLUSH) != 0)
        return fail("tcflush");
    // The flush stays at every purge, also when the queue is empty and the
    // last device read came back short: bytes may have reached the kernel
    // since, and only a system call can tell. A non-blocking read that finds
    // nothing would prove no more than the flush does at that instant (bytes
    // still in the UART or on the wire pass either), at the same cost, so
    // looking first could only add a call, never save one.
    if (flags & PURGE_RXCLEAR) {
        if (tcflush(p->fd, TCIFLUSH) != 0)
            return fail("tcflush");
        p->mark_state = 0;
        p->q_head = 0;
        p->q_len = 0;
        p->drained = true;  // the kernel's input is empty: the next look is a wait
    }
    return TRUE;
}

DWORD vorn_input_held(HANDLE h)
{
    if (vorn_seam::line)
        return 0;
    const Port* p = find_port(h, nullptr);
    return p ? (DWORD)p->q_len : 0;
}

BOOL vorn_input_drained(HANDLE h)
{
    if (vorn_seam::line)
        return FALSE;  // a stand-in line keeps no queue this layer can see
    const Port* p = find_port(h, nullptr);
    return p && p->q_len == 0 && p->mark_state == 0 && p->drained ? TRUE : FALSE;
}

void Sleep(DWORD ms)
{
    if (vorn_seam::line)
        return vorn_seam::line->sleep(ms);
    const long long now = vorn_now_ns();  // CLOCK_MONOTONIC, in which the sleep ends
    timespec end;
    end.tv_sec = (time_t)(now / 1000000000LL);
    end.tv_nsec = (long)(now % 1000000000LL);
    end.tv_sec += (time_t)(ms / 1000);
    end.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

DWORD GetLastError(void)
{
    return (DWORD)last_errno;
}

const char* vorn_last_error_call(void)
{
    return last_call;
}

void vorn_name_failure(const char* call)
{
    (void)call;
}

HANDLE vorn_open_port(const char* name, DWORD access, DWORD share_mode, void* security, DWORD disposition,
                      DWORD flags, HANDLE template_file)
{
    return CreateFileA(name, access, share_mode, security, disposition, flags, template_file);
}

void vorn_port_names_utf8(void) {}

VornLastError vorn_last_error_save(void)
{
    return VornLastError{(DWORD)last_errno, last_call, errno};
}

void vorn_last_error_restore(VornLastError saved)
{
    last_errno = (int)saved.code;
    last_call = saved.call;
    errno = saved.errno_value;
}

void vorn_fail_invalid_argument(const char* call)
{
    note(call, EINVAL);
}

const char* vorn_error_text(DWORD code)
{
    return strerror((int)code);
}
