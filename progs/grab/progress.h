// The progress of a run on standard error: a line for each frame saved, and
// on a terminal one status line that keeps moving while a frame is on the
// line (a raw frame is one read, 40 s for rgb16 at 320x240): the time
// since the capture command and an estimate of the time left, from the
// frame's size and the line rate. A thread of its own does the moving; it
// only prints. Nothing under -q.
#ifndef GRAB_PROGRESS_H
#define GRAB_PROGRESS_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class GrabProgress {
public:
    // count 0: a run without end; baud: the line rate (8N1, ten bits a byte).
    GrabProgress(unsigned long count, unsigned long baud);
    ~GrabProgress();
    GrabProgress(const GrabProgress&) = delete;
    GrabProgress& operator=(const GrabProgress&) = delete;

    // Frame number frame is asked for now; expected_bytes is its size on the
    // line, 0 when unknown (a JPEG frame: then the average of the frames so
    // far is taken).
    void frame_begins(unsigned long frame, unsigned long expected_bytes);
    // It was delivered to where, bytes having come on the line; warned: the
    // JPEG library decoded it around corrupt data (the board's bytes are
    // saved as they came). From the first such frame on, the line says how
    // many there were.
    void frame_saved(unsigned long frame, const std::string& where, unsigned long bytes, bool warned = false);
    // It came to nothing (skipped, or the run ends).
    void frame_lost();

private:
    void run();
    std::string rates(double now) const;  // held lock
    // ", 2 with corrupt data" after lead; "" while no frame warned. Held lock.
    std::string warned_text(const char* lead) const;

    const unsigned long count_;
    const double line_bytes_per_s_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    // The frame on the line, 0 when none; the rest for the rates.
    unsigned long frame_ = 0;
    double frame_start_ = 0, frame_expected_s_ = 0;
    bool size_known_ = false;
    double first_start_ = -1;
    unsigned long delivered_ = 0, jpeg_frames_ = 0, warned_ = 0;
    unsigned long long bytes_ = 0, jpeg_bytes_ = 0;
};

#endif
