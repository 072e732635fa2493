// The newest frame, shared between the capture thread that makes frames and
// the connections that send them. A frame is never changed once published,
// so every client sends the same bytes without copying them first, and a
// client that falls behind simply takes the newest one when it is ready.
//
// A frame keeps what the board sent and what the stream sends, never the
// decoded pixels: a PNG snapshot decodes them again from the board's bytes,
// with the reader's own decoder, when one is asked for, and keeps that PNG
// for whoever asks next for the same frame.
#ifndef VORN_SERVE_FRAMES_H
#define VORN_SERVE_FRAMES_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornClock.h"
#include "vornEncode.h"

namespace vornserve {

// The boundary between the parts of /stream.
extern const char kStreamBoundary[];

struct Frame {
    unsigned long number = 0;         // 1 for the first frame since start
    std::vector<unsigned char> jpeg;  // the board's stream without fill, or our encoding of a raw frame
    // The board's bytes the picture comes from when jpeg is not them: a raw
    // frame's packed answer, or the board's JPEG stream of a turned frame.
    // Empty when jpeg is the board's stream itself.
    std::vector<unsigned char> source;
    std::string part_head;           // the stream's part header for this frame (set by FrameStore::publish)
    unsigned width = 0, height = 0;  // as served: the frame, or the turned picture alone
    unsigned channels = 0;
    // The board's frame before any turn, and its picture (a JPEG picture
    // may be smaller than its frame).
    unsigned frame_width = 0, frame_height = 0;
    unsigned picture_width = 0, picture_height = 0;
    uint8_t type = 0;                                // the image type code the frame came as
    VornTurn turn = VORN_TURN_NONE;
    VornClock::time_point captured;

    // The PNG of the frame as the reader shows it (turned like the stream),
    // made at the first call and kept for the frame's life; null when it
    // cannot be made.
    const std::vector<unsigned char>* png() const;

private:
    mutable std::mutex png_mutex_;
    mutable std::vector<unsigned char> png_;
    mutable bool png_tried_ = false;
};
typedef std::shared_ptr<const Frame> FramePtr;

class FrameStore {
public:
    // Numbers the frame's part header and makes it the newest.
    void publish(std::shared_ptr<Frame> frame);
    // The newest frame, null before the first.
    FramePtr newest() const;
    // Its number, 0 before the first; without a lock, for the many
    // callers that only look whether there is a newer one.
    unsigned long newest_number() const { return newest_number_.load(std::memory_order_acquire); }
    // For good; used at shutdown (the listener is told).
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Has changed called after each publish and at close, on the thread
    // that did it (the capture's, for frames), so that it must not wait;
    // an empty function ends that. Once it returns, changed is not called
    // again before the next set_listener.
    void set_listener(std::function<void()> changed) const;

private:
    void tell_listener() const;

    mutable std::mutex mutex_;
    FramePtr newest_;
    std::atomic<unsigned long> newest_number_{0};
    std::atomic<bool> closed_{false};
    mutable std::mutex listener_mutex_;
    mutable std::function<void()> listener_;
};

}  // namespace vornserve

#endif
