// The simulated line. The simulator keeps a descriptor of the PC's side open
// for the whole run: without one the master reports a hang-up at every poll
// while the PC has the device closed. And a pseudo-terminal, unlike a serial
// port, is not released at the PC's last close while the master is open, so
// the PC's TIOCEXCL would stay and refuse its next open: the line clears it
// (and the bytes nobody read) when the PC's last descriptor closes, which an
// inotify watch on the device tells.
#include "line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace vornsim {

namespace {

const char kLogPrefix[] = "vorn_board_sim: ";

using Clock = std::chrono::steady_clock;

std::string sys_error(const std::string& call) { return call + " failed: " + strerror(errno); }

void drain_fd(int fd) {
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
}

}  // namespace

SimLine::SimLine(const LineOptions& options) : opt(options) {}

SimLine::~SimLine() { close(); }

const std::string& SimLine::device() const { return dev; }
const std::string& SimLine::error() const { return err; }

void SimLine::log(const std::string& msg) const {
    if (opt.quiet) return;
    std::string line = kLogPrefix + msg + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
}

bool SimLine::fail(const std::string& msg) {
    err = msg;
    return false;
}

bool SimLine::close_after(const std::string& msg) {
    close();
    return fail(msg);
}

bool SimLine::open() {
    if (master >= 0) return fail("already open");

    // 1. The pair, with the PC side raw before anyone can open it.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail(sys_error("posix_openpt()"));
    char name[128];
    if (grantpt(master) < 0) return close_after(sys_error("grantpt()"));
    if (unlockpt(master) < 0) return close_after(sys_error("unlockpt()"));
    if (ptsname_r(master, name, sizeof name) != 0) return close_after(sys_error("ptsname_r()"));
    slave = name;
    keep = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keep < 0) return close_after(sys_error("open(" + slave + ")"));
    termios t;
    if (tcgetattr(keep, &t) < 0) return close_after(sys_error("tcgetattr()"));
    cfmakeraw(&t);
    cfsetspeed(&t, B38400);
    if (tcsetattr(keep, TCSANOW, &t) < 0) return close_after(sys_error("tcsetattr()"));

    // 2. Non-blocking master, wake-up pipe, the watch on the PC's opens and
    // closes (set before anyone can know the device's name).
    int fl = fcntl(master, F_GETFL);
    if (fl < 0 || fcntl(master, F_SETFL, fl | O_NONBLOCK) < 0) return close_after(sys_error("fcntl()"));
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) < 0) return close_after(sys_error("pipe2()"));
    notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0) return close_after(sys_error("inotify_init1()"));
    if (inotify_add_watch(notify, name, IN_OPEN | IN_CLOSE) < 0) return close_after(sys_error("inotify_add_watch()"));

    // 3. The link; a stale symbolic link from an earlier run is replaced.
    dev = slave;
    if (!opt.link.empty()) {
        struct stat st;
        if (lstat(opt.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) return close_after(opt.link + " exists and is not a symbolic link");
            if (unlink(opt.link.c_str()) < 0) return close_after(sys_error("unlink(" + opt.link + ")"));
        }
        if (symlink(slave.c_str(), opt.link.c_str()) < 0) return close_after(sys_error("symlink(" + opt.link + ")"));
        link_made = opt.link;
        dev = opt.link;
    }
    return true;
}

void SimLine::close() {
    if (!link_made.empty()) {
        char target[256];
        ssize_t n = readlink(link_made.c_str(), target, sizeof target - 1);
        if (n >= 0 && slave == std::string(target, size_t(n))) unlink(link_made.c_str());
        link_made.clear();
    }
    for (int* fd : {&master, &keep, &wake[0], &wake[1], &notify})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

void SimLine::request_stop() {
    int saved = errno;
    stopping = true;
    if (wake[1] >= 0) {
        ssize_t r = ::write(wake[1], "x", 1);
        (void)r;
    }
    errno = saved;
}

// Counts the PC's opens and closes of its device. At its last close the line
// is left as a serial port would be: no exclusive flag, nothing queued in
// either direction.
void SimLine::track_pc() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(notify, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (char* p = buf; p < buf + n;) {
            const inotify_event* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->mask & IN_OPEN) {
                if (++pc_opens == 1) log("the PC opened the line");
            }
            if ((ev->mask & IN_CLOSE) && pc_opens > 0 && --pc_opens == 0) {
                ioctl(keep, TIOCNXCL);
                tcflush(keep, TCIFLUSH);
                tcflush(master, TCIFLUSH);
                log("the PC closed the line");
            }
            p += sizeof(inotify_event) + ev->len;
        }
    }
}

// Polls the master for events (0: not at all), the wake-up pipe and the
// device watch, until a master event or timeout_ms (-1: none). stopping wins
// over everything; pc_closed when the PC closed the device meanwhile.
LineStatus SimLine::wait(short events, int timeout_ms, short* revents) {
    pollfd fds[3] = {{wake[0], POLLIN, 0}, {notify, POLLIN, 0}, {master, events, 0}};
    *revents = 0;
    for (;;) {
        if (stopping) return LineStatus::stopping;
        int n = poll(fds, events ? 3 : 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = sys_error("poll()");
            return LineStatus::failed;
        }
        if (fds[0].revents) drain_fd(wake[0]);
        if (stopping) return LineStatus::stopping;
        bool was_open = pc_opens > 0;
        if (fds[1].revents) track_pc();
        if (was_open && pc_opens == 0) return LineStatus::pc_closed;
        *revents = events ? fds[2].revents : 0;
        return LineStatus::up;
    }
}

LineStatus SimLine::sleep_until(Clock::time_point deadline) {
    for (;;) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return stopping ? LineStatus::stopping : LineStatus::up;
        int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
        short rev;
        LineStatus l = wait(0, ms, &rev);
        if (l != LineStatus::up) return l;
    }
}

LineStatus SimLine::sleep_for(double s) {
    return sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}

LineStatus SimLine::receive(std::vector<uint8_t>& in, std::vector<uint8_t>* record, std::mutex* mu) {
    short rev;
    LineStatus l = wait(POLLIN, -1, &rev);
    if (l != LineStatus::up) return l;
    if (!(rev & (POLLIN | POLLERR))) return LineStatus::up;
    uint8_t b[512];
    for (;;) {
        ssize_t n = ::read(master, b, sizeof b);
        if (n > 0) {
            in.insert(in.end(), b, b + n);
            if (record) {
                std::lock_guard<std::mutex> g(*mu);
                record->insert(record->end(), b, b + n);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if ((n < 0 && errno == EAGAIN) || n == 0) return LineStatus::up;
        err = sys_error("read()");
        return LineStatus::failed;
    }
}

// As a UART would, a chunk (about 10 ms of line time) is handed over once its
// last byte would have left, at t0 + (end of chunk) / rate, so the deadlines
// never drift from the start of the answer.
LineStatus SimLine::send(const uint8_t* bytes, size_t count, std::vector<uint8_t>* record, std::mutex* mu) {
    double rate = std::max(1u, opt.baud) / 10.0;
    size_t chunk = opt.pace ? std::max<size_t>(1, size_t(rate / 100)) : 65536;
    auto t0 = Clock::now();
    auto due = [&](size_t i) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    };
    size_t off = 0;
    while (off < count) {
        size_t len = std::min(chunk, count - off);
        LineStatus l;
        if (opt.pace && (l = sleep_until(due(off + len))) != LineStatus::up) return l;
        short rev;
        if ((l = wait(POLLOUT, -1, &rev)) != LineStatus::up) return l;
        if (!pc_opens) return LineStatus::pc_closed;  // nobody to read it: it would wait for the next open
        if (!(rev & POLLOUT)) continue;
        if (record) {
            std::lock_guard<std::mutex> g(*mu);
            record->insert(record->end(), bytes + off, bytes + off + len);
        }
        ssize_t n = ::write(master, bytes + off, len);
        size_t sent = size_t(n < 0 ? 0 : n);
        if (record && sent < len) {
            std::lock_guard<std::mutex> g(*mu);
            record->resize(record->size() - (len - sent));
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            err = sys_error("write()");
            return LineStatus::failed;
        }
        off += sent;
    }
    return LineStatus::up;
}

LineStatus SimLine::hang_up() {
    log("hanging up the line");
    ::close(master);
    ::close(keep);
    master = keep = -1;
    return LineStatus::hung_up;
}

}  // namespace vornsim
