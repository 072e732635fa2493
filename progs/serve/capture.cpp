#include "capture.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "vornEncode.h"
#include "vornProcess.h"

namespace vornserve {

namespace {

using Clock = VornClock;

// Frames and seconds the rates are taken over.
const size_t kWindowFrames = 32;
const double kWindowSeconds = 30;
const double kRetrySeconds = 0.5;
// How long halt() waits for the thread once its transfer is cancelled: a
// cancel ends a transfer at once on POSIX, so this is only a bound there;
// on Windows the transfer may run on to its time-out (see halt()).
const std::chrono::seconds kHaltBound(2);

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
    try {
        thread_ = std::thread(&Capture::run, this);
    } catch (const std::system_error&) {
        return false;
    }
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
            s.line_share = s.bytes_per_s / (settings_.run.baud / 10.0);
        }
    }
    return s;
}

bool Capture::halt()
{
    stop_ = true;
    run_.stop();
    changed_.notify_all();
    // Between frames, or while waiting for the board, the thread sees the
    // flag at once; in a transfer it would not until the line times out, so
    // the transfer is cancelled, and the thread closes the port as it ends.
    // Again while waiting: a port that was being opened as the flag was set
    // is cancelled too, and Windows drops a cancel that finds no transfer.
    const Clock::time_point until = Clock::now() + kHaltBound;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ended_ && Clock::now() < until) {
            run_.cancel_transfer();
            changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return ended_.load(); });
        }
    }
    if (!ended_)
        return false;
    if (thread_.joinable())
        thread_.join();
    run_.close();
    return true;
}

void Capture::note(int level, const std::string& text)
{
    if (settings_.verbosity >= level)
        vorn_put_text(stderr, ("vorn_cam_serve: " + text + "\n").c_str());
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

void Capture::publish(const VornRunFrame& f)
{
    auto frame = std::make_shared<Frame>();
    frame->type = (uint8_t)f.type;
    frame->width = frame->frame_width = f.width;
    frame->height = frame->frame_height = f.height;
    frame->channels = f.channels;
    frame->captured = Clock::now();
    frame->picture_width = f.picture_width;
    frame->picture_height = f.picture_height;
    frame->turn = settings_.turn;
    const unsigned long line_bytes = f.received;
    // The decoded pixels are not kept: a PNG snapshot makes them again from
    // the board's bytes, which a raw frame keeps beside its JPEG.
    if (f.packed)
        frame->source.assign(f.packed, f.packed + f.expected);
    bool encoded = false;
    if (settings_.turn == VORN_TURN_NONE) {
        // A raw frame is compressed once here, for every client; the
        // board's JPEG is passed through.
        encoded = vorn_encode_frame_jpeg(f.type, f.image, f.width, f.picture_width, f.picture_height, f.stream,
                                         f.stream_size, settings_.quality, frame->jpeg);
    } else {
        // The frame is the turned picture alone; the board's JPEG keeps
        // its blocks where its size allows.
        const bool swaps = vorn_turn_swaps(settings_.turn);
        frame->width = swaps ? f.picture_height : f.picture_width;
        frame->height = swaps ? f.picture_width : f.picture_height;
        if (f.type == VORN_TYPE_JPEG) {
            frame->source.assign(f.stream, f.stream + f.stream_size);
            VornReencoded reencoded = VORN_REENCODED_NO;
            encoded = vorn_turn_jpeg(settings_.turn, f.stream, f.stream_size, f.image, f.width, f.picture_width,
                                     f.picture_height, f.channels, settings_.quality, frame->jpeg, reencoded);
            if (reencoded != VORN_REENCODED_NO && !told_reencoded_) {
                note(1, "the board's JPEG picture of " + std::to_string(f.picture_width) + "x" +
                            std::to_string(f.picture_height) +
                            (reencoded == VORN_REENCODED_SAMPLING
                                 ? " has a chroma sampling that the JPEG library cannot turn without loss"
                                 : " is not a whole number of JPEG blocks") +
                            ": turned by encoding it again at quality " + std::to_string(settings_.quality) +
                            ", with some loss");
                told_reencoded_ = true;
            }
        } else {
            std::vector<unsigned char> turned;
            unsigned w = 0, h = 0;
            encoded =
                vorn_turn_pixels(settings_.turn, f.image, f.width, f.picture_width, f.picture_height, f.channels,
                                 turned, w, h) &&
                vorn_encode_frame_jpeg(f.type, turned.data(), w, w, h, nullptr, 0, settings_.quality, frame->jpeg);
        }
    }
    if (!encoded) {
        note(1, "cannot compress a frame for the stream");
        std::lock_guard<std::mutex> lock(mutex_);
        ++status_.damaged;
        return;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame->number = ++status_.frames;
        if (f.warnings > 0)
            ++status_.warned;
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
    VornRunSettings r = settings_.run;
    r.video = true;
    // Viewers want the stream to go on: a bad frame is skipped, and a board
    // that sends no frame is as good as gone.
    r.skip_damaged = true;
    r.no_frame_is_loss = true;
    // A JPEG frame goes out as the board's stream, a PNG snapshot decodes
    // that stream when asked: the pixels of the capture are read only by a
    // turn that cannot move the blocks, which encodes them again.
    r.pixels = settings_.turn != VORN_TURN_NONE;
    r.reconnect = settings_.reconnect ? VornRunReconnect::always : VornRunReconnect::never;
    r.retry_s = kRetrySeconds;
    r.slow_answer = [this](const std::string& words) { note(1, words); };

    VornFailure end{};
    bool was_up = false, ended = !run_.begin(r, end);
    std::string last_problem;
    auto count = [&](unsigned long& n) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++n;
    };
    while (!ended && !stop_) {
        VornRunOutcome o = run_.next();
        const std::string& why = o.failure.message;
        switch (o.step) {
        case VornRunStep::opened:
            break;
        case VornRunStep::up:
            if (was_up)
                note(1, "the board is back on " + vorn_port_label(settings_.run.port));
            was_up = true;
            last_problem.clear();
            set_board(BoardState::up, "");
            break;
        case VornRunStep::frame:
            if (o.frame.warnings > 0 && !settings_.keep_warned) {
                // The last good frame stays the newest.
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++status_.damaged;
                    ++status_.warned;
                }
                note(2, "frame " + std::to_string(o.number) + " has corrupt data (" + std::to_string(o.frame.warnings) +
                            " warning(s) from the JPEG library); skipped");
                break;
            }
            publish(o.frame);
            break;
        case VornRunStep::skipped:
            count(status_.damaged);
            note(2, why + "; skipped");
            break;
        case VornRunStep::lost:
            count(status_.lost);
            note(1, why + "; waiting for the board to come back");
            last_problem = why;
            set_board(BoardState::gone, why);
            break;
        case VornRunStep::waiting:
            if (why != last_problem)
                note(1, why + "; waiting for the board");
            last_problem = why;
            set_board(was_up ? BoardState::gone : BoardState::connecting, why);
            break;
        case VornRunStep::ended:
            end = o.failure;
            ended = true;
            break;
        }
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = end;
        status_.board = BoardState::ended;
        status_.problem = end.message;
        ended_ = true;  // under the lock, so that halt() cannot miss it
    }
    changed_.notify_all();
}

}  // namespace vornserve
