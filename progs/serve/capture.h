// The one capture: a thread of its own that loops over the capture run's
// outcomes (the library's, vorncam/vorncam.h), whether or not anyone watches, and
// publishes every good frame. A damaged frame is counted and skipped; when
// the board goes away the capture either waits for it and resumes
// (reconnect) or ends with the failure that vorn_cam_grab would report.
// The figures of /status.json are counted here.
#ifndef VORN_SERVE_CAPTURE_H
#define VORN_SERVE_CAPTURE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "frames.h"
#include "vornClock.h"
#include "vornEncode.h"
#include "vorncam/vorncam.h"

namespace vornserve {

struct CaptureSettings {
    // Type, resolution, line and port, in the run's own terms and with its
    // defaults; what the server forces on the run is set in Capture::run().
    VornRunSettings run;
    bool reconnect = false;
    int quality = 85;                // for raw frames, which the stream carries as JPEG
    VornTurn turn = VORN_TURN_NONE;  // --rotate, then --flip
    int verbosity = 1;               // 0: failures only; 2: also every damaged frame
    // A frame the JPEG library decoded around corrupt data (gray smears) is
    // served like a good one, for a board whose every frame warns; else it
    // is damaged.
    bool keep_warned = false;
};

enum class BoardState { connecting, up, gone, ended };
const char* board_state_word(BoardState s);

struct CaptureStatus {
    BoardState board = BoardState::connecting;
    unsigned long frames = 0;   // good frames since start
    unsigned long damaged = 0;  // frames the JPEG library rejected or warned about, skipped
    unsigned long lost = 0;     // times the board went away
    unsigned long warned = 0;   // frames the library warned about: damaged, or served under keep_warned
    double fps = 0;             // over the last frames
    double bytes_per_s = 0;     // what the board sent for them
    double line_share = 0;      // bytes_per_s against what the line carries (8N1)
    double since_frame_s = -1;  // seconds since the newest frame; -1 before the first
    std::string problem;        // why the board is gone or the capture ended
};

class Capture {
public:
    Capture(const CaptureSettings& settings, FrameStore& store);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Starts the thread (after vorn_stop_block, so that it holds the stop
    // requests).
    bool start();
    // Waits until the board is configured (true) or the capture has ended
    // (false), at most until the deadline (false).
    bool wait_up(VornClock::time_point deadline);
    bool ended() const { return ended_.load(); }
    // Why the capture ended; read once ended() is true.
    VornFailure failure() const;
    CaptureStatus status() const;
    const CaptureSettings& settings() const { return settings_; }

    // Stops the capture for good; the thread closes the port as it ends. A
    // transfer under way is not waited for (a line time-out can be 20 s):
    // it is cancelled, which ends it at once on POSIX. Returns true when the
    // thread then ended and was joined (the buffers released); false when
    // it did not end within a bound (on Windows a cancelled read may run on
    // to its time-out), after which the process must end with
    // vorn_exit_now and touch nothing the thread may hold (stdio).
    bool halt();

private:
    void run();
    void publish(const VornRunFrame& f);
    void set_board(BoardState s, const std::string& problem);
    void note(int level, const std::string& text);

    const CaptureSettings settings_;
    FrameStore& store_;
    VornCaptureRun run_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    CaptureStatus status_;
    struct Sample {
        VornClock::time_point t;
        unsigned long bytes;
    };
    std::deque<Sample> window_;
    VornFailure failure_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    bool told_reencoded_ = false;  // the capture thread's
};

}  // namespace vornserve

#endif
