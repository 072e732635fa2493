// The capture run: bring-up, frames, the decisions on bad frames, and the
// wait for a board that went away.
//
// The run's thread owns the driver and every member but these: stop_ (and
// the wait on woken_) under mutex_, set from any thread; port_ under
// port_mutex_, the copy that cancel_transfer() cancels on. The two locks
// are never held together.
#include <stdio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

#include "capture_run_access.h"
#include "failure.h"
#include "vornCAM.h"
#include "vornClock.h"
#include "vornStop.h"
#include "vorncam/vorncam.h"

static_assert(kVornLineTimeoutMs == VORN_SERIAL_TIMEOUT_MS, "the header tells the line's own time-out");

namespace {

using Clock = VornClock;

// The driver's progress text once the first configure has been shown: a
// reconnect is told by the caller, in its own words.
std::ostream nowhere(nullptr);

// Calls tell once after_s, from a thread of its own, unless it ends first.
class Watch {
public:
    Watch(double after_s, std::function<void()> tell)
    {
        // The thread never takes a stop request: those stay the caller's.
        VornStopHeld held;
        try {
            thread_ = std::thread([this, after_s, tell] {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!ended_.wait_for(lock, std::chrono::duration<double>(after_s), [&] { return done_; }))
                    tell();
            });
        } catch (const std::system_error&) {
            // Without a thread the run goes on untold.
        }
    }
    ~Watch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// The run's state, kept out of the public header: the driver is not part
// of the library's contract.
struct VornCaptureRun::Impl {
    enum class State { closed, opened, up, ended };
    bool begin(const VornRunSettings& settings, VornFailure& failure);
    VornRunOutcome next();
    void stop();
    void cancel_transfer();
    VornRunOutcome capture();
    VornRunOutcome bring_up();
    VornRunOutcome failed_bring_up(const VornFailure& f);
    VornRunOutcome end(const VornFailure& f);
    void opened_port();  // after a connect: the port others may cancel on
    void close_port();   // the run's own close: no cancel reaches it after
    // A hang-up (code ERR_READ or ERR_WRITE) that ends a run which does not
    // reconnect says how to ride it out.
    VornFailure hang_up_hint(VornFailure f, uint32_t code) const;
    // The driver's configure of port, with slow_answer told when it takes long.
    bool configure_watched(const char* port);
    VornClock::time_point give_up_time() const;  // now plus give_up_s
    bool pause(double seconds);

    VornCAM driver_;
    VornRunSettings settings_;
    State state_ = State::ended;
    unsigned long number_ = 1;
    bool was_up_ = false;               // the board answered once: later bring-ups are quiet
    bool retrying_ = false;             // the next try to bring it up waits retry_s first
    bool told_slow_ = false;            // slow_answer was called
    VornClock::time_point give_up_at_;  // from the start or a loss, with give_up_s
    VornRunOutcome end_;

    std::mutex mutex_;
    std::condition_variable woken_;
    std::atomic<bool> stop_{false};

    // The driver's port record as last opened, null once closed: what
    // cancel_transfer() cancels. A copy under its own lock, so that no
    // cancel reaches a handle closed meanwhile (Windows reuses the values).
    std::mutex port_mutex_;
    Vorn_Serial port_{};
};

const VornCAM& VornCaptureRunAccess::driver(const VornCaptureRun& run)
{
    return run.impl_->driver_;
}

VornCaptureRun::VornCaptureRun() : impl_(new Impl) {}

VornCaptureRun::~VornCaptureRun()
{
    impl_->driver_.close();
}

bool VornCaptureRun::board_up() const
{
    return impl_->state_ == Impl::State::up;
}

unsigned long VornCaptureRun::frame_number() const
{
    return impl_->number_;
}

unsigned long VornCaptureRun::received() const
{
    return impl_->driver_.get_received();
}

void VornCaptureRun::close()
{
    impl_->driver_.close();
}

bool VornCaptureRun::begin(const VornRunSettings& settings, VornFailure& failure)
{
    return impl_->begin(settings, failure);
}

VornRunOutcome VornCaptureRun::next()
{
    return impl_->next();
}

void VornCaptureRun::stop()
{
    impl_->stop();
}

void VornCaptureRun::cancel_transfer()
{
    impl_->cancel_transfer();
}

bool VornCaptureRun::Impl::begin(const VornRunSettings& settings, VornFailure& failure)
{
    settings_ = settings;
    if (!driver_.set_image_type(settings.type, settings.resolution, settings.video)) {
        failure = {VORN_EXIT_USAGE, "bad image settings, driver code " + std::to_string(driver_.get_error())};
        return false;
    }
    driver_.set_baud_rate_pc(settings.baud);
    driver_.set_flow_control(settings.rtscts);
    if (settings.timeout_ms)
        driver_.set_timeout_ms(settings.timeout_ms);
    // The decode returns, so that a picture these programs do not show is
    // told from a damaged one; the JPEG read is bounded, so that a board
    // that sends no frame is noticed.
    driver_.set_returning_decode(true);
    driver_.set_jpeg_bounds(true);
    driver_.set_jpeg_verdict_only(!settings.pixels);
    driver_.set_output(settings.console ? *settings.console : nowhere);
    state_ = State::closed;
    number_ = 1;
    was_up_ = retrying_ = false;
    give_up_at_ = give_up_time();
    return true;
}

void VornCaptureRun::Impl::cancel_transfer()
{
    std::lock_guard<std::mutex> lock(port_mutex_);
    vorn_Serial_cancel(&port_);
}

void VornCaptureRun::Impl::opened_port()
{
    std::lock_guard<std::mutex> lock(port_mutex_);
    port_ = driver_.get_port();
}

void VornCaptureRun::Impl::close_port()
{
    {
        std::lock_guard<std::mutex> lock(port_mutex_);
        port_ = Vorn_Serial{};
    }
    driver_.close();
}

void VornCaptureRun::Impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    woken_.notify_all();
}

bool VornCaptureRun::Impl::pause(double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    woken_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop_.load(); });
    return !stop_;
}

VornRunOutcome VornCaptureRun::Impl::end(const VornFailure& f)
{
    close_port();
    state_ = State::ended;
    end_ = VornRunOutcome();
    end_.step = VornRunStep::ended;
    end_.number = number_;
    end_.failure = f;
    return end_;
}

VornClock::time_point VornCaptureRun::Impl::give_up_time() const
{
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.give_up_s));
}

VornRunOutcome VornCaptureRun::Impl::next()
{
    switch (state_) {
    case State::closed:
    case State::opened:
        return bring_up();
    case State::up:
        return capture();
    case State::ended:
        break;
    }
    return end_;
}

VornFailure VornCaptureRun::Impl::hang_up_hint(VornFailure f, uint32_t code) const
{
    // Only a run that would not have waited: one that does needs no hint.
    if (settings_.reconnect == VornRunReconnect::never && (code == ERR_READ || code == ERR_WRITE))
        f.message += "; --reconnect waits for it to come back";
    return f;
}

VornRunOutcome VornCaptureRun::Impl::failed_bring_up(const VornFailure& f)
{
    close_port();
    state_ = State::closed;
    // Cut short by stop(): the stop, not the board, ended the try.
    if (stop_)
        return end(VornFailure());
    if (!was_up_ && settings_.reconnect != VornRunReconnect::always)
        return end(f);
    retrying_ = true;
    if (settings_.give_up_s > 0 && Clock::now() >= give_up_at_) {
        char s[32];
        snprintf(s, sizeof s, "%g", settings_.give_up_s);
        return end({VORN_EXIT_NOT_BACK, vorn_port_label(settings_.port) +
                                            (was_up_ ? " did not come back within " : " did not come up within ") + s +
                                            " s"});
    }
    VornRunOutcome o;
    o.step = VornRunStep::waiting;
    o.number = number_;
    o.failure = f;
    return o;
}

bool VornCaptureRun::Impl::configure_watched(const char* port)
{
    if (!settings_.slow_answer || was_up_ || told_slow_)
        return driver_.configure(port);
    // The echo is read with the port's time-outs: the constant and one
    // multiplier for each of its two bytes.
    const COMMTIMEOUTS& t = driver_.get_port().CommTimeouts;
    const double wait_s = ((double)t.ReadTotalTimeoutConstant + 2.0 * t.ReadTotalTimeoutMultiplier) / 1000;
    const bool retry = settings_.reconnect == VornRunReconnect::always;
    const std::string words = vorn_slow_answer(settings_.port, wait_s, retry, settings_.give_up_s);
    std::atomic<bool> told{false};
    bool ok;
    {
        Watch watch(kVornSlowAnswerSeconds, [&] {
            told = true;
            settings_.slow_answer(words);
        });
        ok = driver_.configure(port);
    }
    told_slow_ = told;
    return ok;
}

VornRunOutcome VornCaptureRun::Impl::bring_up()
{
    // The device the name stands for is what opens: Windows opens COM10 and
    // up only as \\.\COM10. Messages keep the name as the user typed it.
    const std::string device = vorn_port_path_of(settings_.port);
    const char* port = device.c_str();
    VornRunOutcome o;
    o.number = number_;
    if (state_ == State::closed) {
        // A port that just went away may still be there for a moment, and a
        // board that did not answer needs time: each try after the first
        // waits.
        if ((retrying_ && !pause(settings_.retry_s)) || stop_)
            return end(VornFailure());
        if (!driver_.connect(port))
            return failed_bring_up(vorn_connect_failure(driver_, settings_.port));
        opened_port();
        state_ = State::opened;
        o.step = VornRunStep::opened;
        return o;
    }
    if (stop_)
        return end(VornFailure());
    if (!configure_watched(port)) {
        const uint32_t code = driver_.get_error();
        return failed_bring_up(hang_up_hint(vorn_configure_failure(driver_, settings_.port), code));
    }
    state_ = State::up;
    was_up_ = true;
    retrying_ = false;
    driver_.set_output(nowhere);
    o.step = VornRunStep::up;
    return o;
}

VornRunOutcome VornCaptureRun::Impl::capture()
{
    VornRunOutcome o;
    o.number = number_;
    unsigned char* image = nullptr;
    const bool got = driver_.get_image(image);
    const unsigned long expected = driver_.get_expected(), received = driver_.get_received();

    if (!got) {
        const uint32_t code = driver_.get_error();
        // Closed under the capture by stop() and close(): no failure of the board's.
        if (stop_)
            return end(VornFailure());
        o.failure = vorn_capture_failure(driver_, settings_.port, number_);
        const bool no_frame = code == ERR_NO_DATA || vorn_capture_out_of_bounds(driver_);
        const bool loss = code == ERR_READ || code == ERR_WRITE || (settings_.no_frame_is_loss && no_frame);
        if (loss && settings_.reconnect != VornRunReconnect::never) {
            close_port();
            state_ = State::closed;
            retrying_ = true;
            give_up_at_ = give_up_time();
            o.step = VornRunStep::lost;
            return o;
        }
        if (loss || !settings_.skip_damaged || (code != ERR_JPEG && code != ERR_NO_DATA))
            return end(hang_up_hint(o.failure, code));
        ++number_;
        o.step = VornRunStep::skipped;
        return o;
    }

    // A raw frame that stopped short is black past its end: never a good frame.
    if (expected && received < expected) {
        o.failure = vorn_short_frame(settings_.port, number_, received, expected);
        if (!settings_.skip_damaged)
            return end(o.failure);
        ++number_;
        o.step = VornRunStep::skipped;
        return o;
    }

    VornRunFrame& f = o.frame;
    f.type = settings_.type;
    f.image = image;
    f.width = driver_.get_width();
    f.height = driver_.get_height();
    f.channels = driver_.get_channel();
    driver_.get_picture_size(f.picture_width, f.picture_height);
    unsigned long stored = 0;
    f.stream = driver_.get_stream(stored);
    f.stream_size = driver_.get_stream_length();
    if (!stored)
        f.stream = nullptr;
    f.packed = expected ? driver_.get_state().buff1 : nullptr;
    f.expected = expected;
    f.received = received;
    f.warnings = f.stream ? driver_.get_jpeg_report().warnings : 0;
    ++number_;
    o.step = VornRunStep::frame;
    return o;
}
