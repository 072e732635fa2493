// One capture run over the board, for vorn_cam_grab and vorn_cam_serve: it
// owns the driver, brings the board up (connect, configure), captures frame
// after frame, decides which frames are short or damaged, and waits for a
// board that went away. The caller loops over next() and keeps only what is
// its own (files, HTTP): each call does one step with the board and says
// how it went. The words and exit statuses of every failure are failure.*'s.
//
// Everything but stop(), cancel_transfer() and close() is called from one
// thread, the run's own: it alone opens and closes the port while it runs.
#ifndef VORN_PROGS_CAPTURE_RUN_H
#define VORN_PROGS_CAPTURE_RUN_H

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "common/failure.h"
#include "vornCAM.h"

// When the run waits for the board instead of ending.
enum class VornRunReconnect {
    never,       // the first failure to bring it up, or a hang-up, ends the run
    after_loss,  // a board that went away during a capture is waited for
    always       // also the first bring-up is tried until the board answers
};

struct VornRunSettings {
    unsigned char type = COLOR_JPEG;
    unsigned char resolution = RES_SMALL;
    bool video = false;
    unsigned long baud = 38400;
    bool rtscts = true;
    unsigned timeout_ms = 0;  // 0: the line's own time-outs
    // As the user typed it, for the messages; the device it names
    // (vorn_port_path_of) is what opens.
    std::string port = "com1";
    // Damaged frames (the JPEG library rejects them, a raw frame stops
    // short, a capture brings no frame and that is no loss) are skipped
    // rather than ending the run.
    bool skip_damaged = false;
    // A capture that brings no frame at all (it times out, or the JPEG read
    // meets one of its bounds: the board sends, but no frame) counts as the
    // board gone (waited for under reconnect, else the end), never as a
    // damaged frame.
    bool no_frame_is_loss = false;
    // The caller reads a JPEG frame's pixels (image). Off for one that keeps
    // only the board's stream: the frame is then checked, not decoded (the
    // verdict and warnings the same, the image black).
    bool pixels = true;
    VornRunReconnect reconnect = VornRunReconnect::never;
    double retry_s = 0.25;  // between two tries to bring the board up again
    // After a loss, and with always from the start: the end when the board
    // is not up by then; 0: no limit.
    double give_up_s = 0;
    std::ostream* console = nullptr;  // the driver's text of the first configure; null: none
    // Called once a run, from a thread of the run's own, when the board has
    // not answered a configuration command within kSlowAnswerSeconds while
    // it has never been up: vorn_slow_answer's words. Null: not told.
    std::function<void(const std::string&)> slow_answer;
};

// How long a configuration command goes unanswered before slow_answer is told.
const double kSlowAnswerSeconds = 3;

enum class VornRunStep {
    opened,   // the port opened; the configuration command is sent next
    up,       // the board answered the configuration: frames come next
    frame,    // a good frame (frame says what it holds)
    skipped,  // a damaged or short frame, skipped (failure says why)
    lost,     // the board went away during a capture (failure says how); it is waited for next
    waiting,  // a try to bring the board up failed (failure says why); another follows after retry_s
    ended     // the run is over: failure says why; status VORN_EXIT_OK when stopped
};

// A good frame, valid until the next call of next() or close().
struct VornRunFrame {
    unsigned type = 0;                     // COLOR_*
    const unsigned char* image = nullptr;  // the driver's frame: rows of width pixels of channels bytes
                                           // (a JPEG frame black without settings.pixels)
    unsigned width = 0, height = 0, channels = 0;
    unsigned picture_width = 0, picture_height = 0;  // a JPEG picture may be smaller than its frame
    const unsigned char* stream = nullptr;           // COLOR_JPEG: the board's stream without fill bytes
    size_t stream_size = 0;
    // A raw type: the board's packed answer as it came, expected bytes (for
    // gray8 the frame itself); null for JPEG.
    const unsigned char* packed = nullptr;
    unsigned long expected = 0;  // bytes of a raw frame on the line; 0 for JPEG
    unsigned long received = 0;  // bytes that came (a JPEG stream with its fill bytes)
    long warnings = 0;           // COLOR_JPEG: what the library decoded around (damaged data)
};

struct VornRunOutcome {
    VornRunStep step = VornRunStep::ended;
    unsigned long number = 0;  // the frame the step was about (frame, skipped, lost); else the next one's
    VornRunFrame frame;        // step frame only
    VornFailure failure{};     // skipped, lost, waiting, ended
};

class VornCaptureRun {
public:
    VornCaptureRun() = default;
    // Closes the port and releases the driver's buffers.
    ~VornCaptureRun();
    VornCaptureRun(const VornCaptureRun&) = delete;
    VornCaptureRun& operator=(const VornCaptureRun&) = delete;

    // Applies the settings to the driver (geometry, line, decoding); nothing
    // is opened yet. False, with the failure (VORN_EXIT_USAGE), for a type
    // or resolution the driver refuses.
    bool begin(const VornRunSettings& settings, VornFailure& failure);

    // One step: bring the board up (open, then configure), or capture one
    // frame, or wait retry_s and try to bring it up again. After ended every
    // call returns the same outcome.
    VornRunOutcome next();

    // Whether the next step is a capture (the board is configured).
    bool board_up() const { return state_ == State::up; }
    // The number the next captured frame gets: 1, then one more after each
    // frame or skipped one; a frame lost with the board is taken again.
    unsigned long frame_number() const { return number_; }
    // The driver, to read its geometry and counts.
    const VornCAM& driver() const { return driver_; }

    // From any thread: the run ends at its next step; a wait for the board
    // ends at once. A transfer under way goes on until it ends
    // (cancel_transfer ends it sooner).
    void stop();
    // Closes the port and releases the buffers, from any thread or a signal
    // handler (async-signal-safe); a capture blocked on the line fails.
    // Only where the capture's thread is not running on (a signal handler
    // that ends the process, or after the thread has ended).
    void close() { driver_.close(); }
    // From any other thread: cancels the transfer on the line that the
    // run's thread has under way (vorn_Serial_cancel), and after stop() the
    // run then ends quietly, its own thread closing the port. At once on
    // POSIX, also for a transfer about to begin; on Windows the transfer
    // may run on to its time-out, so a caller that must end sooner calls
    // this again until the run has ended. Not async-signal-safe.
    void cancel_transfer();

private:
    enum class State { closed, opened, up, ended };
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
    std::chrono::steady_clock::time_point give_up_time() const;  // now plus give_up_s
    bool pause(double seconds);

    VornCAM driver_;
    VornRunSettings settings_;
    State state_ = State::ended;
    unsigned long number_ = 1;
    bool was_up_ = false;                               // the board answered once: later bring-ups are quiet
    bool retrying_ = false;                             // the next try to bring it up waits retry_s first
    bool told_slow_ = false;                            // slow_answer was called
    std::chrono::steady_clock::time_point give_up_at_;  // from the start or a loss, with give_up_s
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

#endif
