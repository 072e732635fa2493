// The test seam of the platform layer: faults on demand and the simulated
// line.
#include "vornPlatformSeam.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Stores the fault mask and plays a serial line in simulated time, where a nanosecond counter
// stands in for real waiting. vorn_platform_simulate installs a SimLine; open gives it default
// settings, set_state and set_timeouts change the byte time and read limits, and read, write and
// sleep move the clock on. Refused calls go through vorn_seam::record and report failure, while a
// spent budget or an endless wait aborts the process. A budget belongs to the installed line, so
// it has to be set after that line.
void vorn_platform_set_faults(unsigned mask)
{
    vorn_seam::fault_mask = mask;
}

namespace {

const HANDLE kSimHandle = (HANDLE)(intptr_t)0x51;
constexpr DWORD kMaxDword = 0xFFFFFFFFu;
constexpr unsigned long long kMsNs = 1000000ull;

// The simulated line of vornPlatformTest.h. Every limit is checked in
// simulated time, so a time-out costs nothing but arithmetic.
class SimLine : public vorn_seam::Line {
public:
    explicit SimLine(const VornSimLine& l) : line_(l)
    {
        // next() jumps back to size - repeat, which would wrap below zero if repeat were larger.
        // For an empty line this makes repeat 0, so more() is false from the start.
        if (line_.repeat > line_.size)
            line_.repeat = line_.size;
    }

    void budget(unsigned long long max_bytes, unsigned long long max_ms)
    {
        max_bytes_ = max_bytes;
        max_ns_ = max_ms * kMsNs;
        // The limits count from these marks, not from the line's creation. A limit of 0 means
        // none.
        bytes_at_budget_ = served_;
        ns_at_budget_ = clock_ns_;
    }
    unsigned long long served() const { return served_; }
    unsigned long long clock_ns() const { return clock_ns_; }

    HANDLE open(const char* name) override
    {
        if (name == nullptr) {
            vorn_seam::record("CreateFileA", EINVAL);
            return INVALID_HANDLE_VALUE;
        }
        if (open_) {
            vorn_seam::record("flock", EBUSY);
            return INVALID_HANDLE_VALUE;
        }
        // Opening again restores the default settings, but position, counters and clock carry on,
        // so data resumes where the last read stopped.
        open_ = true;
        dcb_ = DCB{};
        dcb_.DCBlength = sizeof(DCB);
        dcb_.BaudRate = 9600;
        dcb_.ByteSize = 8;
        timeouts_ = COMMTIMEOUTS{};
        return kSimHandle;
    }
    BOOL setup(HANDLE h) override { return valid(h, "SetupComm"); }
    BOOL get_state(HANDLE h, DCB* dcb) override
    {
        if (!valid(h, "GetCommState") || !given(dcb, "GetCommState"))
            return FALSE;
        *dcb = dcb_;
        return TRUE;
    }
    BOOL set_state(HANDLE h, DCB* dcb) override
    {
        if (!valid(h, "SetCommState") || !given(dcb, "SetCommState"))
            return FALSE;
        dcb_ = *dcb;
        return TRUE;
    }
    BOOL get_timeouts(HANDLE h, COMMTIMEOUTS* t) override
    {
        if (!valid(h, "GetCommTimeouts") || !given(t, "GetCommTimeouts"))
            return FALSE;
        *t = timeouts_;
        return TRUE;
    }
    BOOL set_timeouts(HANDLE h, COMMTIMEOUTS* t) override
    {
        if (!valid(h, "SetCommTimeouts") || !given(t, "SetCommTimeouts"))
            return FALSE;
        timeouts_ = *t;
        return TRUE;
    }
    BOOL purge(HANDLE h, DWORD flags) override
    {
        if (!valid(h, "PurgeComm"))
            return FALSE;
        // Unknown bits are refused. Accepted flags change nothing: bytes not yet read remain to be
        // read.
        if (flags & ~(DWORD)(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
            vorn_seam::record("PurgeComm", EINVAL);
            return FALSE;
        }
        return TRUE;
    }
    BOOL read(HANDLE h, void* buf, DWORD n, DWORD* done, void* overlapped) override
    {
        // Cleared before the checks, so a failed read reports 0 bytes.
        if (done)
            *done = 0;
        if (!valid(h, "ReadFile"))
            return FALSE;
        if (overlapped != nullptr || (buf == nullptr && n > 0)) {
            vorn_seam::record("ReadFile", EINVAL);
            return FALSE;
        }
        const COMMTIMEOUTS& t = timeouts_;
        const bool at_once =
            t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
        // Widened before multiplying so that large reads don't overflow 32 bits. A multiplier of
        // 10, n of 20 and constant of 100 give 300 ms.
        const unsigned long long total_ms = (unsigned long long)t.ReadTotalTimeoutMultiplier * n + t.ReadTotalTimeoutConstant;
        const bool has_total = !at_once && total_ms != 0;
        const unsigned long long total_end = clock_ns_ + total_ms * kMsNs;
        unsigned char* out = (unsigned char*)buf;
        DWORD got = 0;
        bool timed_out = false;
        while (got < n && more()) {
            // A byte counts only if it arrives whole within the limit. At 9600 baud a byte takes
            // 1041666 ns, so a 2 ms limit lets one through; the second would end at 2083332 ns, so
            // the clock stops at 2 ms.
            if (has_total && clock_ns_ + byte_ns() > total_end) {
                clock_ns_ = total_end;
                timed_out = true;
                break;
            }
            if (max_bytes_ != 0 && served_ - bytes_at_budget_ >= max_bytes_)
                die("a read goes on past %llu bytes", max_bytes_);
            out[got++] = next();
            clock_ns_ += byte_ns();
            check_clock();
        }
        if (got < n && !timed_out && !at_once) {
            // The line is silent: the read waits its limit out.
            const bool has_interval = t.ReadIntervalTimeout != 0 && got > 0;
            // All ones means no limit found yet. The interval limit applies only after a first
            // byte, and the earlier of the two ends wins: after one byte at 1 ms, an interval of
            // 50 ends at 51 ms, ahead of a total of 300.
            unsigned long long end = ~0ull;
            if (has_interval)
                end = clock_ns_ + (unsigned long long)t.ReadIntervalTimeout * kMsNs;
            if (has_total && total_end < end)
                end = total_end;
            // An interval time-out alone can't end a read that got nothing, so that case aborts
            // too.
            if (end == ~0ull)
                die("a read of %u bytes without a time-out waits for ever on a silent line", (unsigned)n);
            if (end > clock_ns_)
                clock_ns_ = end;
            check_clock();
        }
        if (done)
            *done = got;
        // A time-out is still a success; only a count below n shows it.
        return TRUE;
    }
    BOOL write(HANDLE h, const void* buf, DWORD n, DWORD* done, void* overlapped) override
    {
        if (done)
            *done = 0;
        if (!valid(h, "WriteFile"))
            return FALSE;
        if (overlapped != nullptr || (buf == nullptr && n > 0)) {
            vorn_seam::record("WriteFile", EINVAL);
            return FALSE;
        }
        // The bytes themselves are dropped; a write only costs their time on the line.
        clock_ns_ += byte_ns() * n;
        check_clock();
        if (done)
            *done = n;
        return TRUE;
    }
    BOOL close(HANDLE h) override
    {
        if (!valid(h, "CloseHandle"))
            return FALSE;
        open_ = false;
        return TRUE;
    }
    // Nothing on the simulated line ever waits, so there is nothing to end.
    BOOL cancel(HANDLE h) override { return valid(h, "CancelIoEx") ? TRUE : FALSE; }
    void sleep(DWORD ms) override
    {
        clock_ns_ += (unsigned long long)ms * kMsNs;
        check_clock();
    }

private:
    bool valid(HANDLE h, const char* call)
    {
        if (open_ && h == kSimHandle)
            return true;
        vorn_seam::record(call, EBADF);
        return false;
    }
    bool given(const void* p, const char* call)
    {
        if (p)
            return true;
        vorn_seam::record(call, EINVAL);
        return false;
    }
    bool more() const { return pos_ < line_.size || line_.repeat > 0; }
    // Call only while more() is true; otherwise, with repeat 0, it would read past the end. With
    // size 10 and repeat 3, index 9 is followed by 7, 8, 9, 7 and so on.
    unsigned char next()
    {
        if (pos_ == line_.size)
            pos_ = line_.size - line_.repeat;
        ++served_;
        return line_.data[pos_++];
    }
    // 10 bits per byte: start, 8 data, stop.
    unsigned long long byte_ns() const { return dcb_.BaudRate ? 10000000000ull / dcb_.BaudRate : 0; }
    // Runs after each step of the clock. Reaching the limit exactly is allowed.
    void check_clock()
    {
        if (max_ns_ != 0 && clock_ns_ - ns_at_budget_ > max_ns_)
            die("the line is still busy after %llu ms", max_ns_ / kMsNs);
    }
    [[noreturn]] __attribute__((format(printf, 2, 3))) void die(const char* what, ...)
    {
        fprintf(stderr, "simulated line: ");
        va_list args;
        va_start(args, what);
        vfprintf(stderr, what, args);
        va_end(args);
        fprintf(stderr, " (%llu bytes delivered, %llu ms)\n", served_ - bytes_at_budget_,
                (clock_ns_ - ns_at_budget_) / kMsNs);
        abort();
    }

    VornSimLine line_;
    size_t pos_ = 0;
    bool open_ = false;
    DCB dcb_{};
    COMMTIMEOUTS timeouts_{};
    unsigned long long served_ = 0, clock_ns_ = 0;
    unsigned long long max_bytes_ = 0, max_ns_ = 0, bytes_at_budget_ = 0, ns_at_budget_ = 0;
};

SimLine* sim = nullptr;

}  // namespace

void vorn_platform_simulate(const VornSimLine* line)
{
    // Cleared before the delete so that the layer's pointer never refers to a destroyed line.
    vorn_seam::line = nullptr;
    delete sim;
    sim = line ? new SimLine(*line) : nullptr;
    vorn_seam::line = sim;
}

void vorn_platform_simulate_budget(unsigned long long max_bytes, unsigned long long max_ms)
{
    if (sim)
        sim->budget(max_bytes, max_ms);
}

// Counts since the line was installed, whatever budgets were set since; 0 without a line.
unsigned long long vorn_platform_simulated_bytes(void)
{
    return sim ? sim->served() : 0;
}

unsigned long long vorn_platform_simulated_ns(void)
{
    return sim ? sim->clock_ns() : 0;
}
