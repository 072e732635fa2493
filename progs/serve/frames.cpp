/*
 * Hands the newest frame from the thread that publishes to those that send, and makes PNGs on
 * demand. publish completes the part header, swaps the shared pointer under a lock and then calls
 * the listener. Readers hold their own reference, so an older frame lives until its last sender is
 * done. Frame::png decodes the board's bytes again, turns the pixels if needed and keeps the
 * result.
 */
#include "frames.h"

#include <string.h>

#include "vornUtils.h"
#include "vornWire.h"

namespace vornserve {

const char kStreamBoundary[] = "vornframe";

namespace {

// The frame's pixels as the reader's frame holds them, from the board's
// bytes: a JPEG picture at its own size, a raw frame at the frame's.
bool board_pixels(const Frame& f, std::vector<unsigned char>& out, unsigned& stride)
{
    // An empty source means that jpeg is itself what the board sent.
    const std::vector<unsigned char>& from = f.source.empty() ? f.jpeg : f.source;
    if (f.type == COLOR_JPEG) {
        out.resize((size_t)f.picture_width * f.picture_height * 3);
        VornJpegReport report;
        // The decoded size must equal the recorded one, because the caller reads the pixels by
        // picture_width and picture_height.
        if (!vorn_JPEG_try_decode(from.data(), from.size(), out.data(), out.size(), &report) ||
            (unsigned)report.width != f.picture_width || (unsigned)report.height != f.picture_height)
            return false;
        // The stride counts pixels, not bytes: 80 for an 80-pixel RGB row of 240 bytes.
        stride = f.picture_width;
        return true;
    }
    // The expanders are told only the frame's size, not the length of their source, so a short
    // answer must be refused here.
    if (from.size() < vorn_wire_packed_size(f.type, f.frame_width, f.frame_height))
        return false;
    out.resize((size_t)f.frame_width * f.frame_height * f.channels);
    // The expanders only read their source.
    unsigned char* packed = const_cast<unsigned char*>(from.data());
    switch (f.type) {
    case COLOR_GRAY2:
        vorn_gray2_to_gray8(packed, out.data(), f.frame_width, f.frame_height);
        break;
    case COLOR_GRAY4:
        vorn_gray4_to_gray8(packed, out.data(), f.frame_width, f.frame_height);
        break;
    case COLOR_GRAY8:
        memcpy(out.data(), packed, out.size());
        break;
    case COLOR_RGB12:
        vorn_rgb12_to_rgb24(packed, out.data(), f.frame_width, f.frame_height);
        break;
    case COLOR_RGB16:
        vorn_rgb16_to_rgb24(packed, out.data(), f.frame_width, f.frame_height);
        break;
    default:
        return false;
    }
    stride = f.frame_width;
    return true;
}

bool make_png(const Frame& f, std::vector<unsigned char>& out)
{
    std::vector<unsigned char> pixels;
    unsigned stride = 0;
    if (!board_pixels(f, pixels, stride))
        return false;
    if (f.turn == VORN_TURN_NONE)
        return vorn_encode_png(f.type, pixels.data(), stride, f.picture_width, f.picture_height, out);
    std::vector<unsigned char> turned;
    unsigned w = 0, h = 0;
    // The turn has to succeed first, as it sets w and h. Turned rows are packed tightly, so w is
    // both stride and width.
    return vorn_turn_pixels(f.turn, pixels.data(), stride, f.picture_width, f.picture_height, f.channels, turned, w,
                            h) &&
           vorn_encode_png(f.type, turned.data(), w, w, h, out);
}

}  // namespace

// The lock is held while encoding, so a second caller waits for the first one's PNG. Afterwards
// png_ no longer changes and can be read without the lock, as long as the caller keeps the frame
// alive.
const std::vector<unsigned char>* Frame::png() const
{
    std::lock_guard<std::mutex> lock(png_mutex_);
    if (!png_tried_) {
        // Set before the attempt, so that a failure is remembered and not repeated.
        png_tried_ = true;
        if (!make_png(*this, png_))
            png_.clear();
    }
    return png_.empty() ? nullptr : &png_;
}

void FrameStore::publish(std::shared_ptr<Frame> frame)
{
    frame->part_head = std::string("--") + kStreamBoundary +
                       "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame->jpeg.size()) +
                       "\r\nX-Frame: " + std::to_string(frame->number) + "\r\n\r\n";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored under the lock: whoever sees this number and then calls newest() gets this frame
        // or a later one. It must precede the move, which empties frame.
        newest_number_.store(frame->number, std::memory_order_release);
        newest_ = std::move(frame);
    }
    // Called after mutex_ is released, so the listener may call newest().
    tell_listener();
}

FramePtr FrameStore::newest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
}

void FrameStore::close()
{
    // Set before the listener is told, so that it finds closed() true.
    closed_.store(true, std::memory_order_release);
    tell_listener();
}

void FrameStore::set_listener(std::function<void()> changed) const
{
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = std::move(changed);
}

void FrameStore::tell_listener() const
{
    // Held during the call, which makes set_listener wait for a running listener. The listener
    // must therefore not call set_listener itself.
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_)
        listener_();
}


}  // namespace vornserve
