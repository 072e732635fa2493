#include "frames.h"

namespace vornserve {

void FrameStore::publish(FramePtr frame)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        newest_ = std::move(frame);
    }
    changed_.notify_all();
}

FramePtr FrameStore::newest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
}

FramePtr FrameStore::wait_newer(unsigned long after, std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return closed_ || (newest_ && newest_->number > after); });
    if (closed_ || !newest_ || newest_->number <= after)
        return nullptr;
    return newest_;
}

void FrameStore::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool FrameStore::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace vornserve
