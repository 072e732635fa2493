#include "capture.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <ostream>
#include <streambuf>
#include <vector>

#include "vornEncode.h"
#include "vornWire.h"

namespace vornserve {

namespace {

using Clock = std::chrono::steady_clock;

// Frames and seconds the rates are taken over.
const size_t kWindowFrames = 32;
const double kWindowSeconds = 30;
const std::chrono::milliseconds kRetry(500);

// Set by the halted thread itself, from its signal handler.
volatile sig_atomic_t parked = 0;

void park(int)
{
    parked = 1;
    for (;;)
        pause();
}

// Swallows the driver's progress text: standard output carries only the
// address we listen on.
struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
};
Discard discard_buffer;
std::ostream discard(&discard_buffer);

}  // namespace

const char* board_state_word(BoardState s)
{
    switch (s) {
    case BoardState::connecting:
        return "connecting";
    case BoardState::up:
        return "up";
    case BoardState::gone:
        return "gone";
    case BoardState::ended:
        return "ended";
    }
    return "";
}

Capture::Capture(const CaptureSettings& settings, FrameStore& store) : settings_(settings), store_(store) {}

Capture::~Capture()
{
    if (thread_.joinable())
        thread_.detach();  // frozen by halt(); the process is ending
}

bool Capture::start()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = park;
    sigfillset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr) != 0)
        return false;
    try {
        thread_ = std::thread(&Capture::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    native_ = thread_.native_handle();
    return true;
}

bool Capture::wait_up(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return status_.board == BoardState::up || ended_.load(); });
    return status_.board == BoardState::up;
}

VornFailure Capture::failure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

CaptureStatus Capture::status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    CaptureStatus s = status_;
    Clock::time_point now = Clock::now();
    if (!window_.empty())
        s.since_frame_s = std::chrono::duration<double>(now - window_.back().t).count();
    if (window_.size() >= 2) {
        double span = std::chrono::duration<double>(window_.back().t - window_.front().t).count();
        double gap = s.since_frame_s;
        size_t n = window_.size() - 1;
        // A frame overdue by more than twice the usual interval lowers the
        // rates from then on, so that a stalled board shows as one.
        if (span > 0 && gap > 2 * span / n)
            span += gap;
        unsigned long bytes = 0;
        for (size_t i = 1; i < window_.size(); ++i)
            bytes += window_[i].bytes;
        if (span > 0) {
            s.fps = n / span;
            s.bytes_per_s = bytes / span;
            s.line_share = s.bytes_per_s / (settings_.baud / 10.0);
        }
    }
    return s;
}

bool Capture::halt()
{
    stop_ = true;
    changed_.notify_all();
    // Between frames, or while waiting for the board, the thread sees the
    // flag at once; in a transfer it would not until the line times out.
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(200);
    while (!ended_ && Clock::now() < until)
        usleep(2000);
    if (ended_) {
        if (thread_.joinable())
            thread_.join();
        driver_.close();
        return true;
    }
    pthread_kill(native_, SIGUSR1);
    until = Clock::now() + std::chrono::seconds(2);
    while (!parked && !ended_ && Clock::now() < until)
        usleep(1000);
    driver_.close();  // async-signal-safe: no lock the frozen thread could hold
    return false;
}

void Capture::note(int level, const std::string& text)
{
    if (settings_.verbosity >= level)
        fprintf(stderr, "vorn_cam_serve: %s\n", text.c_str());
}

void Capture::set_board(BoardState s, const std::string& problem)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.board = s;
        status_.problem = problem;
        if (s == BoardState::gone)
            window_.clear();
    }
    changed_.notify_all();
}

bool Capture::pause_unless_stopped(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, d, [&] { return stop_.load(); });
    return !stop_;
}

bool Capture::bring_up(VornFailure& f)
{
    if (!driver_.connect(settings_.port.c_str())) {
        f = vorn_connect_failure(driver_, settings_.port);
        return false;
    }
    if (!driver_.configure(settings_.port.c_str())) {
        f = vorn_configure_failure(driver_, settings_.port);
        driver_.close();
        return false;
    }
    return true;
}

void Capture::publish(unsigned char* image)
{
    auto frame = std::make_shared<Frame>();
    frame->type = settings_.type;
    frame->width = driver_.get_width();
    frame->height = driver_.get_height();
    frame->channels = driver_.get_channel();
    frame->captured = Clock::now();
    size_t n = (size_t)frame->width * frame->height * frame->channels;
    frame->pixels.assign(image, image + n);
    driver_.get_picture_size(frame->picture_width, frame->picture_height);

    unsigned long line_bytes = driver_.get_received();
    if (settings_.type == COLOR_JPEG) {
        // The board's stream as it came, without the fill bytes after it.
        unsigned long stored = 0;
        const unsigned char* stream = driver_.get_stream(stored);
        frame->jpeg.assign(stream, stream + vorn_wire_jpeg_length(stream, stored));
    } else {
        // Full range first, as the PNG has it: a board's white is white.
        std::vector<unsigned char> wide;
        if (!vorn_encode_full_range(settings_.type, image, frame->width, frame->width, frame->height, wide) ||
            !vorn_encode_jpeg(wide.data(), frame->width, frame->width, frame->height, frame->channels,
                              settings_.quality, frame->jpeg)) {
            note(1, "cannot compress a frame for the stream");
            std::lock_guard<std::mutex> lock(mutex_);
            ++status_.damaged;
            return;
        }
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame->number = ++status_.frames;
        window_.push_back({frame->captured, line_bytes});
        while (window_.size() > kWindowFrames ||
               (window_.size() > 2 &&
                std::chrono::duration<double>(frame->captured - window_.front().t).count() > kWindowSeconds))
            window_.pop_front();
    }
    store_.publish(std::move(frame));
}

void Capture::run()
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

    VornFailure end;
    driver_.set_image_type(settings_.type, settings_.resolution, true);
    driver_.set_baud_rate_pc(settings_.baud);
    if (settings_.timeout_ms)
        driver_.set_timeout_ms(settings_.timeout_ms);
    driver_.set_flow_control(settings_.rtscts);
    driver_.set_returning_decode(true);
    driver_.set_jpeg_bounds(true);
    driver_.set_output(discard);
    bool was_up = false;
    std::string last_problem;
    while (!stop_) {
        // 1. Connect and configure; with reconnect, until the board answers.
        VornFailure f;
        if (!bring_up(f)) {
            if (!settings_.reconnect) {
                end = f;
                break;
            }
            if (f.message != last_problem)
                note(1, f.message + "; waiting for the board");
            last_problem = f.message;
            set_board(was_up ? BoardState::gone : BoardState::connecting, f.message);
            pause_unless_stopped(kRetry);
            continue;
        }
        if (was_up)
            note(1, "the board is back on " + vorn_port_label(settings_.port));
        was_up = true;
        last_problem.clear();
        set_board(BoardState::up, "");

        // 2. Frames until the board goes away.
        while (!stop_) {
            unsigned char* image = nullptr;
            const bool got = driver_.get_image(image);
            unsigned long number;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                number = status_.frames + status_.damaged + 1;
            }
            // A raw frame that stopped short is black past its end: counted
            // and skipped like a damaged one, never shown as a good frame.
            const VornCAMState st = driver_.get_state();
            const unsigned long packed =
                st.compression ? 0 : vorn_wire_packed_size(st.color_type, driver_.get_width(), driver_.get_height());
            if (got && packed && driver_.get_received() < packed) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++status_.damaged;
                }
                note(2, vorn_short_frame(settings_.port, number, driver_.get_received(), packed).message + "; skipped");
                continue;
            }
            if (got) {
                publish(image);
                continue;
            }
            // A board that sends no frame at all is lost, not damaged.
            if (driver_.get_error() == ERR_JPEG && !vorn_capture_out_of_bounds(driver_)) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++status_.damaged;
                }
                note(2, vorn_capture_failure(driver_, settings_.port, number).message + "; skipped");
                continue;
            }
            f = vorn_capture_failure(driver_, settings_.port, number);
            if (stop_)
                break;
            if (!settings_.reconnect) {
                end = f;
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++status_.lost;
            }
            note(1, f.message + "; waiting for the board to come back");
            last_problem = f.message;
            driver_.close();
            set_board(BoardState::gone, f.message);
            break;
        }
        if (end.status != VORN_EXIT_OK)
            break;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = end;
        status_.board = BoardState::ended;
        status_.problem = end.message;
    }
    ended_ = true;
    changed_.notify_all();
}

}  // namespace vornserve
