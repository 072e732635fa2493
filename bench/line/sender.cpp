/*
 * Serves prepared answers over a pseudo-terminal from one thread. start() opens the pair and
 * launches serve(), which cuts commands out of the bytes it reads and hands each answer to send()
 * with the command's arrival time; send() either paces it in pieces or passes it whole to
 * write_all(). stop() ends the thread through a flag and a byte in the wake pipe, which the
 * blocking polls watch beside the master. mu_ guards the request list and the error text, which
 * other threads read while serving goes on.
 */
#include "sender.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "boardsim.h"
#include "probe.h"
#include "vornCAM.h"

namespace vornbench {

double Answers::mean_bytes() const
{
    double sum = 0;
    for (auto& f : frames)
        sum += (double)f.size();
    return frames.empty() ? 0 : sum / (double)frames.size();
}

Answers prepare_answers(unsigned type, unsigned resolution, unsigned count)
{
    Answers a;
    a.type = type;
    a.resolution = resolution;
    // The reader's own geometry for the pair, so nothing here can disagree with it.
    VornCAM cam;
    // A refused pair returns with no frames, which start() later reports as "no answers prepared".
    if (!cam.set_image_type((unsigned char)type, (unsigned char)resolution, true))
        return a;
    a.width = cam.get_width();
    a.height = cam.get_height();
    const int quality = vornsim::SimOptions().quality;
    for (unsigned k = 0; k < count; k++) {
        vornsim::Picture pic = vornsim::test_pattern(a.width, a.height, cam.get_channel(), k);
        const uint8_t* px = pic.pixels.data();
        size_t n = (size_t)a.width * a.height;
        std::vector<uint8_t> out;
        // A type without a case leaves out empty, and start() rejects a first frame that is empty.
        switch (type) {
        case COLOR_GRAY2:
            out = vornsim::pack_gray2(px, n);
            break;
        case COLOR_GRAY4:
            out = vornsim::pack_gray4(px, n);
            break;
        case COLOR_GRAY8:
            out.assign(px, px + n);
            break;
        case COLOR_RGB12:
            out = vornsim::pack_rgb12(px, n);
            break;
        case COLOR_RGB16:
            out = vornsim::pack_rgb16(px, n);
            break;
        case COLOR_JPEG:
            out = vornsim::compress_jpeg(pic, quality);
            // The outer % 4 keeps a size that already fits: 4093 bytes get (4 - 1) % 4 = 3 more,
            // 4096 get (4 - 0) % 4 = 0.
            out.resize(out.size() + (4 - out.size() % 4) % 4, 0x00);
            break;
        }
        a.frames.push_back(out);
    }
    return a;
}

Sender::Sender(const Answers& answers, const SenderOptions& options) : answers_(answers), opt_(options) {}

Sender::~Sender()
{
    // The thread polls and writes these descriptors, so it must be joined before they are closed.
    // Those a failed start() never opened are still -1.
    stop();
    for (int fd : {master_, keep_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void Sender::fail(const std::string& why)
{
    std::lock_guard<std::mutex> g(mu_);
    // The first error is kept, since later ones may only follow from it.
    if (error_.empty())
        error_ = why;
}

std::string Sender::error() const
{
    std::lock_guard<std::mutex> g(mu_);
    return error_;
}

bool Sender::start()
{
    if (answers_.frames.empty() || answers_.frames[0].empty()) {
        fail("no answers prepared");
        return false;
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        fail(std::string("posix_openpt: ") + strerror(errno));
        return false;
    }
    device_ = name;
    // A PC side held open here keeps the master from reading a hang-up
    // while the reader opens, closes and reopens the device.
    keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (keep_ < 0 || tcgetattr(keep_, &t) != 0) {
        fail(std::string("open ") + name + ": " + strerror(errno));
        return false;
    }
    // Without raw mode the terminal would echo the answers back to the master as input and alter
    // some bytes of binary frames.
    cfmakeraw(&t);
    // With a non-blocking master a full terminal gives EAGAIN, so write_all() waits in a poll that
    // stop() can interrupt.
    if (tcsetattr(keep_, TCSANOW, &t) != 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(std::string("set-up: ") + strerror(errno));
        return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

void Sender::stop()
{
    // Not joinable after a failed start() or an earlier stop(), so the destructor may call this
    // again.
    if (!thread_.joinable())
        return;
    // The flag ends the paced loop in send(), which may not poll; the byte wakes a poll without
    // time-out. Nothing reads that byte, so later polls return at once too.
    stopping_ = true;
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
        // The pipe is non-blocking and nearly empty; the flag alone ends it.
    }
    thread_.join();
}

std::vector<Request> Sender::requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

bool Sender::wait_requests(size_t n, double timeout_s) const
{
    std::unique_lock<std::mutex> g(mu_);
    return arrived_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return requests_.size() >= n; });
}

// Waits for one of events on the master, or for stop; false on stop or failure.
static bool wait_master(int master, short events, int wake, short* revents)
{
    for (;;) {
        pollfd p[2] = {{master, events, 0}, {wake, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // Stop wins over a ready line. Hang-ups and errors on the master are reported unasked, so
        // serve() tests for POLLIN itself.
        if (r < 0 || p[1].revents)
            return false;
        *revents = p[0].revents;
        return true;
    }
}

// Handles partial writes and a full terminal. A stop returns false without recording an error.
bool Sender::write_all(const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(master_, p, n);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN) {
            fail(std::string("write: ") + strerror(errno));
            return false;
        }
        short rev;
        if (!wait_master(master_, POLLOUT, wake_[0], &rev))
            return false;
    }
    return true;
}

const long long kSpinNs = 150000;

bool Sender::send(const std::vector<uint8_t>& bytes, long long t0)
{
    const size_t n = bytes.size();
    if (!opt_.paced)
        return write_all(bytes.data(), n);
    // Line time of a byte: 10 bits at baud bit/s.
    const double ns_per_byte = 1e10 / opt_.baud;
    const long long end = t0 + (long long)((double)n * ns_per_byte);
    size_t sent = 0;
    while (sent < n) {
        // Ticks lie on a grid from t0, so lateness does not add up: at 2.3 ms with a 1 ms tick the
        // next is 3 ms. Skipped ticks are made up by the count of bytes due.
        long long next = t0 + ((now_ns() - t0) / opt_.tick_ns + 1) * opt_.tick_ns;
        long long deadline = std::min(next, end);
        // A wake-up comes some tens of microseconds late; the answer's last
        // bytes, which end the reader's wait, are given the rest by spinning.
        long long wake = deadline == end ? deadline - kSpinNs : deadline;
        timespec ts = {(time_t)(wake / 1000000000LL), (long)(wake % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        while (now_ns() < deadline) {
        }
        if (stopping_)
            return false;
        long long now = now_ns();
        // Only whole bytes count: at 38400 baud a byte takes about 260.4 us, so 3 are due after 1
        // ms and 7 after 2 ms. From end on, n is taken directly, so rounding cannot hold back the
        // last byte.
        size_t due = now >= end ? n : std::min(n, (size_t)((double)(now - t0) / ns_per_byte));
        if (due > sent) {
            if (!write_all(bytes.data() + sent, due - sent))
                return false;
            sent = due;
        }
    }
    return true;
}

void Sender::serve()
{
    // Deadlines kept to the microsecond: no timer slack, and, where the
    // process may, a real-time priority for a paced line so that a busy
    // machine delays the sender less than the reader it measures.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (opt_.paced) {
        sched_param sp;
        sp.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }
    std::vector<uint8_t> in;
    uint8_t buf[256];
    while (!stopping_) {
        short rev;
        if (!wait_master(master_, POLLIN, wake_[0], &rev))
            return;
        long long t = now_ns();
        if (!(rev & POLLIN)) {
            fail("the line hung up");
            return;
        }
        ssize_t k = read(master_, buf, sizeof buf);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k <= 0) {
            fail(std::string("read: ") + (k < 0 ? strerror(errno) : "end of file"));
            return;
        }
        // A command may arrive split over reads; up to 3 bytes stay in the buffer for the next
        // one.
        in.insert(in.end(), buf, buf + k);
        // Commands are 4 bytes from a lead byte; anything else is skipped.
        while (in.size() >= 4) {
            if (in[0] != CMD_LEAD) {
                in.erase(in.begin());
                continue;
            }
            if (in[1] == CMD_CONFIGURE) {
                uint16_t word = (uint16_t)(in[2] << 8 | in[3]);
                vornsim::BoardConfig c = vornsim::decode_config_word(word);
                // A mismatch is recorded, but the word is still echoed and serving goes on.
                if (!c.valid || c.type != answers_.type || c.resolution != answers_.resolution) {
                    char w[8];
                    snprintf(w, sizeof w, "%04X", word);
                    fail(std::string("configuration word ") + w + " is not the prepared type and size");
                }
                std::vector<uint8_t> echo = {in[2], in[3]};
                in.erase(in.begin(), in.begin() + 4);
                if (!send(echo, t))
                    return;
            } else if (in[1] == CMD_GET_IMAGE && in[2] == 0 && in[3] == 0) {
                in.erase(in.begin(), in.begin() + 4);
                // Frames repeat in turn: with 3 prepared, the fourth capture gets the first again.
                const std::vector<uint8_t>& frame = answers_.frames[next_frame_++ % answers_.frames.size()];
                size_t slot;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    // Entered before sending, so wait_requests() wakes on arrival. The lock is not
                    // held during send(), which can take a whole frame's line time.
                    requests_.push_back(Request{t, 0, frame.size()});
                    slot = requests_.size() - 1;
                }
                arrived_.notify_all();
                // An answer cut short leaves its done_ns at 0.
                if (!send(frame, t))
                    return;
                std::lock_guard<std::mutex> g(mu_);
                requests_[slot].done_ns = now_ns();
            } else {
                // Only the lead byte is dropped, as a real command may begin within the next
                // three.
                in.erase(in.begin());
            }
        }
    }
}

}  // namespace vornbench
