// The camera of the Python module: the capture run on its worker thread.
#include "camera.h"

#include <string.h>

#include <chrono>
#include <system_error>

#include "vornWire.h"

namespace {

// Bit replication of a k-bit sample to 8 bits, as grab's PNG widens it:
// 0 stays 0 and the largest value becomes 255.
inline unsigned char widen(unsigned v, unsigned bits)
{
    return bits == 4 ? (unsigned char)(v << 4 | v)
         : bits == 5 ? (unsigned char)(v << 3 | v >> 2)
                     : (unsigned char)(v << 2 | v >> 4);
}

}  // namespace

bool vorn_py_pixels(const VornRunFrame& f, std::vector<unsigned char>& out, unsigned& width, unsigned& height)
{
    // The driver's frame holds each k-bit sample in the top k bits of its byte.
    width = f.type == COLOR_JPEG ? f.picture_width : f.width;
    height = f.type == COLOR_JPEG ? f.picture_height : f.height;
    const size_t row = (size_t)width * f.channels, stride = (size_t)f.width * f.channels;
    out.resize(row * height);
    unsigned char* o = out.data();
    for (unsigned y = 0; y < height; ++y, o += row) {
        const unsigned char* in = f.image + y * stride;
        switch (f.type) {
        case COLOR_GRAY2:
            for (size_t i = 0; i < row; ++i)
                o[i] = in[i] >> 6;
            break;
        case COLOR_GRAY4:
            for (size_t i = 0; i < row; ++i)
                o[i] = in[i] >> 4;
            break;
        case COLOR_RGB12:
            for (size_t i = 0; i < row; ++i)
                o[i] = widen(in[i] >> 4, 4);
            break;
        case COLOR_RGB16:
            for (size_t i = 0; i < row; i += 3) {
                o[i] = widen(in[i] >> 3, 5);
                o[i + 1] = widen(in[i + 1] >> 2, 6);
                o[i + 2] = widen(in[i + 2] >> 3, 5);
            }
            break;
        case COLOR_GRAY8:
        case COLOR_JPEG:
            memcpy(o, in, row);
            break;
        default:
            out.clear();
            return false;
        }
    }
    return true;
}

VornPyCamera::~VornPyCamera()
{
    close();
}

bool VornPyCamera::begin(const VornRunSettings& settings, VornFailure& failure)
{
    run_.reset(new VornCaptureRun);
    if (!run_->begin(settings, failure))
        return false;
    width_ = run_->driver().get_width();
    height_ = run_->driver().get_height();
    try {
        worker_ = std::thread([this] { work(); });
    } catch (const std::system_error& e) {
        failure = {VORN_EXIT_OPEN, std::string("cannot start the camera's thread: ") + e.what()};
        return false;
    }
    return true;
}

void VornPyCamera::start(Task task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
        has_task_ = true;
        done_ = false;
    }
    wake_.notify_one();
}

bool VornPyCamera::wait(double seconds)
{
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
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return has_task_ || quit_; });
            if (quit_)
                return;
            has_task_ = false;
            task = task_;
        }
        do_task(task);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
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
            vorn_py_pixels(o.frame, frame_.pixels, frame_.width, frame_.height);
            if (o.frame.stream)
                frame_.stream.assign(o.frame.stream, o.frame.stream + o.frame.stream_size);
            else
                frame_.stream.clear();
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
