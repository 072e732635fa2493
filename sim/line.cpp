// The simulated line. The simulator keeps a descriptor of the PC's side open
// while the device is plugged in: without one the master reports a hang-up at
// every poll while the PC has the device closed. And a pseudo-terminal,
// unlike a serial port, is not released at the PC's last close while the
// master is open, so the PC's TIOCEXCL would stay and refuse its next open:
// the line clears it (and the bytes nobody read) when the PC's last
// descriptor closes, which an inotify watch on the device tells.
#include "line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace vornsim {

namespace {

const char kLogPrefix[] = "vorn_board_sim: ";
const char kLockSuffix[] = ".lock";

// The shortest pause between two paced writes.
const std::chrono::milliseconds kTick(1);
// The most one unpaced write hands over.
const size_t kUnpacedPiece = 65536;

std::string sys_error(const std::string& call)
{
    return call + " failed: " + strerror(errno);
}

void drain_fd(int fd)
{
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The process id written in a lock file, or 0.
long lock_owner(int fd)
{
    char b[32] = {};
    ssize_t n = pread(fd, b, sizeof b - 1, 0);
    return n > 0 ? strtol(b, nullptr, 10) : 0;
}

}  // namespace

SimLine::SimLine(const LineOptions& options) : opt_(options) {}

SimLine::~SimLine()
{
    close();
}

const std::string& SimLine::device() const
{
    static const std::string none;
    const std::string* d = current_.load(std::memory_order_acquire);
    return d ? *d : none;
}

const std::string& SimLine::error() const
{
    return err_;
}

void SimLine::set_device(const std::string& name)
{
    if (!devices_.empty() && devices_.back() == name)
        return;
    devices_.push_back(name);
    current_.store(&devices_.back(), std::memory_order_release);
}

void SimLine::log(const std::string& msg) const
{
    if (opt_.quiet)
        return;
    std::string line = kLogPrefix + msg + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // a closed log pipe: the line goes nowhere
        p += n;
        left -= size_t(n);
    }
}

bool SimLine::fail(const std::string& msg)
{
    err_ = msg;
    return false;
}

bool SimLine::close_after(const std::string& msg)
{
    close();
    return fail(msg);
}

// Takes LINK.lock. The lock dies with its process however it ends, so a
// link left by a killed simulator is never taken for a live one. A lock file
// that its holder removed (at its close) while this one waited is not the
// file at the path any more: then the lock is taken again on the new one.
bool SimLine::lock_link()
{
    std::string path = opt_.link + kLockSuffix;
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return fail("cannot make the link '" + opt_.link + "': " + sys_error("open(" + path + ")"));
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int e = errno;
            long pid = e == EWOULDBLOCK ? lock_owner(fd) : 0;
            ::close(fd);
            if (e == EINTR)
                continue;
            if (e != EWOULDBLOCK) {
                errno = e;
                return fail("cannot make the link '" + opt_.link + "': " + sys_error("flock(" + path + ")"));
            }
            return fail("the link '" + opt_.link + "' is in use: another vorn_board_sim" +
                        (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
                        " serves it and holds '" + path + "'");
        }
        struct stat held, there;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino) {
            std::string pid = std::to_string(long(getpid())) + "\n";
            if (ftruncate(fd, 0) < 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
                // Only the message of a refused simulator would lack the id.
            }
            lock_ = fd;
            return true;
        }
        ::close(fd);
    }
}

bool SimLine::open()
{
    if (wake_[0] >= 0)
        return fail("already open");
    if (!opt_.link.empty() && !lock_link())
        return false;
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) < 0)
        return close_after("cannot open the simulated line: " + sys_error("pipe2()"));
    return plug();
}

// Makes the pair, the watch and the link; on failure everything is closed
// and error() says why.
bool SimLine::plug()
{
    auto pty_failed = [this](const std::string& why) { return close_after("cannot open the simulated line: " + why); };
    auto link_failed = [this](const std::string& why) {
        return close_after("cannot make the link '" + opt_.link + "': " + why);
    };

    // The pair, with the PC side raw before anyone can open it.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return pty_failed(sys_error("posix_openpt()"));
    char name[128];
    if (grantpt(master_) < 0)
        return pty_failed(sys_error("grantpt()"));
    if (unlockpt(master_) < 0)
        return pty_failed(sys_error("unlockpt()"));
    if (ptsname_r(master_, name, sizeof name) != 0)
        return pty_failed(sys_error("ptsname_r()"));
    slave_ = name;
    keep_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keep_ < 0)
        return pty_failed(sys_error("open(" + slave_ + ")"));
    termios t;
    if (tcgetattr(keep_, &t) < 0)
        return pty_failed(sys_error("tcgetattr()"));
    cfmakeraw(&t);
    cfsetspeed(&t, B38400);
    if (tcsetattr(keep_, TCSANOW, &t) < 0)
        return pty_failed(sys_error("tcsetattr()"));

    // Non-blocking master, and the watch on the PC's opens and closes,
    // set before anyone can know the device's name.
    int fl = fcntl(master_, F_GETFL);
    if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) < 0)
        return pty_failed(sys_error("fcntl()"));
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ < 0)
        return pty_failed(sys_error("inotify_init1()"));
    if (inotify_add_watch(notify_, name, IN_OPEN | IN_CLOSE) < 0)
        return pty_failed(sys_error("inotify_add_watch()"));
    pc_opens_ = 0;

    // The link, ours by its lock: what is there is stale.
    if (opt_.link.empty()) {
        set_device(slave_);
        return true;
    }
    struct stat st;
    if (lstat(opt_.link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return link_failed("it exists and is not a symbolic link");
        if (unlink(opt_.link.c_str()) < 0)
            return link_failed(sys_error("unlink()"));
    }
    if (symlink(slave_.c_str(), opt_.link.c_str()) < 0)
        return link_failed(sys_error("symlink()"));
    link_made_ = opt_.link;
    set_device(opt_.link);
    return true;
}

// Removes the link if it still names this pair, and closes the pair.
void SimLine::unplug()
{
    if (!link_made_.empty()) {
        char target[256];
        ssize_t n = readlink(link_made_.c_str(), target, sizeof target - 1);
        if (n >= 0 && slave_ == std::string(target, size_t(n)))
            unlink(link_made_.c_str());
        link_made_.clear();
    }
    close_fd(master_);
    close_fd(keep_);
    close_fd(notify_);
    pc_opens_ = 0;
}

void SimLine::close()
{
    unplug();
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    if (lock_ >= 0) {
        unlink((opt_.link + kLockSuffix).c_str());  // while still held, so no one else's goes
        close_fd(lock_);
    }
}

void SimLine::request_stop()
{
    int saved = errno;
    stopping_ = true;
    if (wake_[1] >= 0) {
        ssize_t r = ::write(wake_[1], "x", 1);
        (void)r;
    }
    errno = saved;
}

// Counts the PC's opens and closes of its device. At its last close the line
// is left as a serial port would be: no exclusive flag, nothing queued in
// either direction.
void SimLine::track_pc()
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(notify_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (char* p = buf; p < buf + n;) {
            const inotify_event* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->mask & IN_OPEN) {
                if (++pc_opens_ == 1)
                    log("the PC opened the line");
            }
            if ((ev->mask & IN_CLOSE) && pc_opens_ > 0 && --pc_opens_ == 0) {
                ioctl(keep_, TIOCNXCL);
                tcflush(keep_, TCIFLUSH);
                tcflush(master_, TCIFLUSH);
                log("the PC closed the line");
            }
            p += sizeof(inotify_event) + ev->len;
        }
    }
}

// Polls the master for events (0: not at all), the wake-up pipe and the
// device watch, until a master event or the deadline (null: none). A
// descriptor that is closed (the device unplugged) is left out. stopping wins
// over everything; pc_closed when the PC closed the device meanwhile.
LineStatus SimLine::wait(short events, const Clock::time_point* deadline, short* revents)
{
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {notify_, POLLIN, 0}, {events ? master_ : -1, events, 0}};
    if (revents)
        *revents = 0;
    for (;;) {
        if (stopping_)
            return LineStatus::stopping;
        timespec ts, *timeout = nullptr;
        if (deadline) {
            auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = time_t(ns / 1000000000);
            ts.tv_nsec = long(ns % 1000000000);
            timeout = &ts;
        }
        int n = ppoll(fds, 3, timeout, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err_ = sys_error("ppoll()");
            return LineStatus::failed;
        }
        if (fds[0].revents)
            drain_fd(wake_[0]);
        if (stopping_)
            return LineStatus::stopping;
        bool was_open = pc_opens_ > 0;
        if (fds[1].revents)
            track_pc();
        if (was_open && pc_opens_ == 0)
            return LineStatus::pc_closed;
        if (revents)
            *revents = fds[2].revents;
        return LineStatus::up;
    }
}

LineStatus SimLine::sleep_until(Clock::time_point deadline)
{
    for (;;) {
        if (Clock::now() >= deadline)
            return stopping_ ? LineStatus::stopping : LineStatus::up;
        LineStatus l = wait(0, &deadline, nullptr);
        if (l != LineStatus::up)
            return l;
    }
}

LineStatus SimLine::sleep_for(double s)
{
    return sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
}

LineStatus SimLine::receive(std::vector<uint8_t>& in, std::vector<uint8_t>* record, std::mutex* mu)
{
    short rev;
    LineStatus l = wait(POLLIN, nullptr, &rev);
    if (l != LineStatus::up)
        return l;
    return read_input(rev, in, record, mu);
}

LineStatus SimLine::take_input(std::vector<uint8_t>& in, std::vector<uint8_t>* record, std::mutex* mu)
{
    if (master_ < 0)
        return LineStatus::hung_up;
    short rev;
    const Clock::time_point now = Clock::now();
    LineStatus l = wait(POLLIN, &now, &rev);
    if (l != LineStatus::up)
        return l;
    return read_input(rev, in, record, mu);
}

LineStatus SimLine::read_input(short rev, std::vector<uint8_t>& in, std::vector<uint8_t>* record, std::mutex* mu)
{
    if (!(rev & (POLLIN | POLLERR)))
        return LineStatus::up;
    uint8_t b[512];
    for (;;) {
        ssize_t n = ::read(master_, b, sizeof b);
        if (n > 0) {
            in.insert(in.end(), b, b + n);
            if (record) {
                std::lock_guard<std::mutex> g(*mu);
                record->insert(record->end(), b, b + n);
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if ((n < 0 && errno == EAGAIN) || n == 0)
            return LineStatus::up;
        err_ = sys_error("read()");
        return LineStatus::failed;
    }
}

// Paced, byte i (from 0) has left once (i + 1) / rate seconds have passed
// since t0, as from a UART; each write hands over what has left by then.
LineStatus SimLine::send(const uint8_t* bytes, size_t count, std::vector<uint8_t>* record, std::mutex* mu)
{
    if (master_ < 0)
        return LineStatus::hung_up;
    const double rate = std::max(1u, opt_.baud) / 10.0;
    const auto t0 = Clock::now();
    auto left_by = [&](size_t n) {  // when the first n bytes have left
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / rate));
    };
    auto count_by = [&](Clock::time_point t) {  // how many have left by t
        return size_t(std::floor(std::chrono::duration<double>(t - t0).count() * rate));
    };
    Clock::time_point deadline = t0;
    size_t off = 0;
    while (off < count) {
        LineStatus l;
        size_t upto;
        if (opt_.pace) {
            deadline = std::max(left_by(off + 1), deadline + kTick);
            if ((l = sleep_until(deadline)) != LineStatus::up)
                return l;
            upto = std::min(count, std::max(off + 1, count_by(Clock::now())));
        } else {
            upto = std::min(count, off + kUnpacedPiece);
        }
        if (!opt_.pace && (l = wait(0, &t0, nullptr)) != LineStatus::up)
            return l;  // a stop, the PC's close
        if (!pc_opens_)
            return LineStatus::pc_closed;  // nobody to read it: it would wait for the next open
        size_t len = upto - off;
        if (record) {
            std::lock_guard<std::mutex> g(*mu);
            record->insert(record->end(), bytes + off, bytes + upto);
        }
        ssize_t n = ::write(master_, bytes + off, len);
        int write_errno = errno;
        size_t sent = size_t(n < 0 ? 0 : n);
        if (record && sent < len) {
            std::lock_guard<std::mutex> g(*mu);
            record->resize(record->size() - (len - sent));
        }
        if (n < 0 && write_errno == EAGAIN) {  // the PC's side is full: wait for room
            short rev;
            if ((l = wait(POLLOUT, nullptr, &rev)) != LineStatus::up)
                return l;
            continue;
        }
        if (n < 0 && write_errno == EINTR)
            continue;
        if (n < 0) {
            errno = write_errno;
            err_ = sys_error("write()");
            return LineStatus::failed;
        }
        off += sent;
    }
    return LineStatus::up;
}

LineStatus SimLine::hang_up()
{
    log("hanging up the line");
    close_fd(master_);
    close_fd(keep_);
    close_fd(notify_);
    pc_opens_ = 0;
    return LineStatus::hung_up;
}

LineStatus SimLine::replug(double absent_s)
{
    std::string was = slave_;
    unplug();
    char secs[32];
    snprintf(secs, sizeof secs, "%g", absent_s);
    log("unplugged " + was + (opt_.link.empty() ? "" : ", " + opt_.link + " removed") + ", for " + secs + " s");
    LineStatus l = sleep_for(absent_s);
    if (l != LineStatus::up)
        return l;
    if (!plug())
        return LineStatus::failed;
    log("plugged in again as " + slave_ + (opt_.link.empty() ? "" : ", " + opt_.link + " made again"));
    return LineStatus::up;
}

}  // namespace vornsim
