// The progress of a run of vorn_cam_grab.
#include "progress.h"

#include <stdio.h>
#include <time.h>

#include <chrono>

#include "console.h"
#include "vornClock.h"
#include "vornStop.h"

namespace {

const double kTick = 0.5;  // seconds between two updates of the moving line

}  // namespace

// At 115200 baud this gives 11520 bytes a second, the divisor for each estimate and percentage
// below.
GrabProgress::GrabProgress(unsigned long count, unsigned long baud) : count_(count), line_bytes_per_s_(baud / 10.0)
{
    // Only a terminal shows a line that moves; a pipe or a file gets the
    // line of each frame alone.
    if (grab_status_shown()) {
        // Made with the stop requests held, which it keeps: the handler runs
        // on the main flow only, where VornStopHeld guards what it reads.
        VornStopHeld held;
        // Started in the body, not the initializer list, because run() reads members declared
        // after thread_, which are all initialized by now.
        thread_ = std::thread(&GrabProgress::run, this);
    }
}

GrabProgress::~GrabProgress()
{
    {
        // Under the lock, stop_ cannot change between run()'s test of it and its wait, so the
        // wake-up is not missed.
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // Not joinable when no terminal was found. The join comes before the status line is ended, so
    // the thread cannot draw another one after it.
    if (thread_.joinable())
        thread_.join();
    grab_end_status_line();
}

std::string GrabProgress::rates(double now) const
{
    // Time runs from the first frame's start and includes the gaps between frames; a negative
    // first_start_ means no frame has begun.
    double elapsed = first_start_ >= 0 ? now - first_start_ : 0;
    double fps = elapsed > 0 ? delivered_ / elapsed : 0;
    double bps = elapsed > 0 ? bytes_ / elapsed : 0;
    char text[96];
    snprintf(text, sizeof text, "%.2f fps  %.0f B/s  %.0f%% of the line", fps, bps, 100.0 * bps / line_bytes_per_s_);
    return text + warned_text("  ");
}

std::string GrabProgress::warned_text(const char* lead) const
{
    return warned_ ? lead + std::to_string(warned_) + " with corrupt data" : std::string();
}

void GrabProgress::frame_begins(unsigned long frame, unsigned long expected_bytes)
{
    std::lock_guard<std::mutex> hold(lock_);
    double now = vorn_now_s();
    if (first_start_ < 0)
        first_start_ = now;
    size_known_ = expected_bytes != 0;
    // Before any such frame has been saved the size stays 0, and run() then shows the elapsed time
    // alone.
    if (!size_known_ && jpeg_frames_ > 0)
        expected_bytes = (unsigned long)(jpeg_bytes_ / jpeg_frames_);
    frame_ = frame;
    frame_start_ = now;
    frame_expected_s_ = expected_bytes / line_bytes_per_s_;
    // run() wakes, finds the frame younger than kTick and waits again, so its first update comes
    // about half a second into the frame.
    wake_.notify_all();
}

void GrabProgress::frame_saved(unsigned long frame, const std::string& where, unsigned long bytes, bool warned)
{
    std::lock_guard<std::mutex> hold(lock_);
    warned_ += warned;
    // size_known_ still describes the frame last begun, so each frame_begins() must be settled
    // before the next.
    if (!size_known_) {
        ++jpeg_frames_;
        jpeg_bytes_ += bytes;
    }
    // Cleared under the lock, so run() cannot draw this frame as still moving over the line
    // printed below.
    frame_ = 0;
    ++delivered_;
    bytes_ += bytes;
    std::string of = count_ ? "/" + std::to_string(count_) : "";
    double now = vorn_now_s();
    if (grab_status_shown()) {
        grab_status("frame " + std::to_string(frame) + of + "  " + rates(now) + "  " + where);
    } else {
        double elapsed = now - first_start_;
        double fps = elapsed > 0 ? delivered_ / elapsed : 0;
        double bps = elapsed > 0 ? bytes_ / elapsed : 0;
        char text[96];
        snprintf(text, sizeof text, ": %.2f fps, %.0f B/s, %.0f%% of the line", fps, bps,
                 100.0 * bps / line_bytes_per_s_);
        grab_say("frame " + std::to_string(frame) + of + " " + where + text + warned_text(", "));
    }
}

void GrabProgress::frame_lost()
{
    std::lock_guard<std::mutex> hold(lock_);
    // The totals stay as they are, but the time spent still counts, so a lost frame lowers the
    // rates.
    frame_ = 0;
}

void GrabProgress::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        // Waiting releases the lock, which lets the frame calls in; a spurious wake-up is
        // harmless, as everything is tested again.
        wake_.wait_for(hold, std::chrono::duration<double>(kTick));
        if (stop_ || frame_ == 0)
            continue;
        double now = vorn_now_s();
        double took = now - frame_start_;
        if (took < kTick)
            continue;
        char text[64];
        // With 13.3 s expected, 5 s in reads "5 s, about 8 s left", and 15 s in reads "15 s,
        // overdue".
        if (frame_expected_s_ > 0 && took <= frame_expected_s_)
            snprintf(text, sizeof text, "%.0f s, about %.0f s left", took, frame_expected_s_ - took);
        else if (frame_expected_s_ > 0)
            snprintf(text, sizeof text, "%.0f s, overdue", took);
        else
            snprintf(text, sizeof text, "%.0f s", took);
        std::string of = count_ ? "/" + std::to_string(count_) : "";
        std::string line = "frame " + std::to_string(frame_) + of + "  " + text;
        if (delivered_ > 0)
            line += "  " + rates(now);
        grab_status(line);
    }
}
