// The camera of the Python module: one capture run on a thread of its own,
// so that the caller's thread can wait for each step in slices, the GIL
// released, and take a signal (Ctrl-C) between two slices.
//
// Threads: the caller's thread (one at a time: the module refuses a second)
// calls everything here. It begins the run before the worker starts and
// ends it after the worker has ended; in between, the worker alone takes
// the run's steps (next()), so that the run's own thread opens and closes
// the port, and the caller only stops the run and cancels its transfer, as
// the run's contract allows from another thread. The two threads meet
// through mutex_, which guards task_, has_task_, done_ and quit_
// (task_posted_ mirrors has_task_ for a look without it); the outcome is
// the worker's until done_ is set, the caller's after.
#ifndef VORN_PY_CAMERA_H
#define VORN_PY_CAMERA_H

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorncam/vorncam.h"

// A good frame, copied out of the run's buffers. A raw type's picture at
// the values grab's PNG has (vorn_frame_values), rows of width pixels of
// channels bytes without gaps; a JPEG frame's pixels are empty (the run
// only checks the stream: it is decoded when the caller asks, with
// vorn_jpeg_values), its picture width x height. stream is the board's
// JPEG stream for the JPEG type, else empty.
struct VornPyFrame {
    unsigned long number = 0;
    VornImageType type = VORN_TYPE_JPEG;
    unsigned width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;
    std::vector<unsigned char> stream;
    long warnings = 0;
};

class VornPyCamera {
public:
    VornPyCamera() = default;
    // Ends the worker and closes the port (close()).
    ~VornPyCamera();
    VornPyCamera(const VornPyCamera&) = delete;
    VornPyCamera& operator=(const VornPyCamera&) = delete;

    // Applies the settings and starts the worker; nothing is opened yet.
    // False, with the failure, for settings the run refuses or when no
    // thread can be started.
    bool begin(const VornRunSettings& settings, VornFailure& failure);

    enum class Task {
        up,    // bring the board up: the port opened, the board configured
        frame  // one good frame (after the board came back, with reconnect)
    };
    // Hands the worker the task; wait() tells when it is done.
    void start(Task task);
    // Waits up to seconds for the task: true once it is done.
    bool wait(double seconds);
    // The outcome of the task done: VornRunStep::frame (frame() holds it) or
    // up, or ended with the failure; ended with VORN_EXIT_OK after interrupt().
    VornRunStep step() const { return step_; }
    const VornFailure& failure() const { return failure_; }
    VornPyFrame& frame() { return frame_; }

    // Ends the task under way at once: the run stopped and its transfer
    // cancelled, again every slice until the worker has ended the run and
    // closed the port. Returns once it has.
    void interrupt(double slice_s);

    // Ends the worker and closes the port; the camera takes no task after.
    // Only while no task is under way (after wait() said done).
    void close();
    bool closed() const { return !worker_.joinable(); }

    // The frame's geometry (a JPEG picture may be smaller).
    unsigned width() const { return geometry_.width; }
    unsigned height() const { return geometry_.height; }

private:
    void work();
    void do_task(Task task);

    std::unique_ptr<VornCaptureRun> run_;
    std::thread worker_;
    VornFrameGeometry geometry_;

    std::mutex mutex_;
    std::condition_variable wake_;  // the worker: a task or quit
    std::condition_variable done_cv_;
    bool has_task_ = false, done_ = true, quit_ = false;
    Task task_ = Task::up;
    std::atomic<bool> task_posted_{false};  // has_task_, for the worker to look at without the lock
    std::atomic<bool> task_done_{true};     // done_, for the caller to look at without the lock
    bool looked_ = false;                   // the caller's: it has looked for this task's end once

    // Written by the worker before done_ is set, read by the caller after.
    VornRunStep step_ = VornRunStep::ended;
    VornFailure failure_{};
    VornPyFrame frame_;
};

#endif
