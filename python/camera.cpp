// The camera of the Python module: the capture run on its worker thread.
#include "camera.h"

#include <chrono>
#include <system_error>

VornPyCamera::~VornPyCamera()
{
    close();
}

bool VornPyCamera::begin(const VornRunSettings& settings, VornFailure& failure)
{
    run_.reset(new VornCaptureRun);
    if (!run_->begin(settings, failure))
        return false;
    vorn_frame_geometry(settings.type, settings.resolution, geometry_);
    try {
        worker_ = std::thread([this] { work(); });
    } catch (const std::system_error& e) {
        failure = {VORN_EXIT_OPEN, std::string("cannot start the camera's thread: ") + e.what()};
        return false;
    }
    return true;
}

namespace {

// A Python loop asks for the next frame a few microseconds after it took
// the last: the worker yields the processor a while before it sleeps, so
// that the next task finds it awake (sleeping and waking it cost an
// unpaced 80x64 loop a tenth of its rate). A program that asks later
// costs it a fraction of a millisecond of yielding a frame.
const int kYieldsBeforeSleep = 200;
// The caller waits for the frame the same way (VornPyCamera::wait).
const int kYieldsBeforeCallerSleeps = 4000;

}  // namespace

void VornPyCamera::start(Task task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        has_task_ = true;
        task_posted_ = true;
        done_ = false;
        task_done_ = false;
    }
    looked_ = false;
    wake_.notify_one();
}

bool VornPyCamera::wait(double seconds)
{
    // The caller looks a while before it sleeps too, once a task: an
    // unpaced frame is there within a millisecond, and a wake through the
    // condition costs such a loop a sixth of its rate. A slow board costs
    // it about a millisecond of yielding a frame, not one a slice.
    if (!looked_) {
        looked_ = true;
        for (int i = 0; i < kYieldsBeforeCallerSleeps && !task_done_.load(std::memory_order_acquire); ++i)
            std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return done_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; });
}

void VornPyCamera::interrupt(double slice_s)
{
    run_->stop();
    // A cancel before the transfer begins is kept for it; one that a
    // platform drops is sent again.
    do
        run_->cancel_transfer();
    while (!wait(slice_s));
}

void VornPyCamera::close()
{
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }
    // The worker has ended: the run's port is closed here, on no other thread.
    run_.reset();
}


void VornPyCamera::work()
{
    for (;;) {
        Task task;
        for (int i = 0; i < kYieldsBeforeSleep && !task_posted_.load(std::memory_order_acquire); ++i)
            std::this_thread::yield();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return has_task_ || quit_; });
            if (quit_)
                return;
            has_task_ = false;
            task_posted_ = false;
            task = task_;
        }
        do_task(task);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            task_done_.store(true, std::memory_order_release);
        }
        done_cv_.notify_all();
    }
}

void VornPyCamera::do_task(Task task)
{
    // The steps between (opened, a wait for the board, its loss and return)
    // are the run's own business: the caller asked for the board or a frame.
    for (;;) {
        VornRunOutcome o = run_->next();
        switch (o.step) {
        case VornRunStep::up:
            if (task != Task::up)
                continue;
            step_ = o.step;
            return;
        case VornRunStep::frame:
            frame_.number = o.number;
            frame_.type = o.frame.type;
            frame_.channels = o.frame.channels;
            frame_.warnings = o.frame.warnings;
            frame_.width = o.frame.picture_width;
            frame_.height = o.frame.picture_height;
            if (o.frame.stream) {
                frame_.pixels.clear();
                frame_.stream.assign(o.frame.stream, o.frame.stream + o.frame.stream_size);
            } else {
                frame_.pixels.resize(vorn_frame_values_size(o.frame));
                vorn_frame_values(o.frame, frame_.pixels.data(), frame_.pixels.size());
                frame_.stream.clear();
            }
            step_ = o.step;
            return;
        case VornRunStep::ended:
            step_ = o.step;
            failure_ = o.failure;
            return;
        default:
            continue;
        }
    }
}
