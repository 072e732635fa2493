// The newest frame, shared between the capture thread that makes frames and
// the connections that send them. A frame is never changed once published,
// so every client sends the same bytes without copying them first, and a
// client that falls behind simply takes the newest one when it is ready.
#ifndef VORN_SERVE_FRAMES_H
#define VORN_SERVE_FRAMES_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace vornserve {

struct Frame {
    unsigned long number = 0;           // 1 for the first frame since start
    std::vector<unsigned char> jpeg;    // the board's stream without fill, or our encoding of a raw frame
    std::vector<unsigned char> pixels;  // the reader's frame: 8-bit gray or red, green, blue
    unsigned width = 0, height = 0, channels = 0;
    unsigned picture_width = 0, picture_height = 0;  // a JPEG picture may be smaller than its frame
    uint8_t type = 0;                                // the image type code the frame came as
    std::chrono::steady_clock::time_point captured;
};
typedef std::shared_ptr<const Frame> FramePtr;

class FrameStore {
public:
    void publish(FramePtr frame);
    // The newest frame, null before the first.
    FramePtr newest() const;
    // Waits until a frame numbered above `after` is there (then returns it),
    // until `deadline` (null), or until close() (null).
    FramePtr wait_newer(unsigned long after, std::chrono::steady_clock::time_point deadline) const;
    // Wakes every waiter for good; used at shutdown.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    FramePtr newest_;
    bool closed_ = false;
};

}  // namespace vornserve

#endif
