// Readers measured in this process, each on the calling thread against a
// sender of its own: the driver's whole capture, the driver's JPEG framing
// over the serial layer's byte reads, and the 4 KiB chunk reader. Also what a
// frame costs after it has arrived: decoding or expansion, and drawing.
#ifndef VORN_BENCH_HARNESS_H
#define VORN_BENCH_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "sender.h"

namespace vornbench {

enum class Reader {
    driver,   // VornCAM::get_image, decoding and conversion included
    bounded,  // the same with the bounds and the returning decode, as grab and the server set it
    verdict,  // bounded, the frame only checked (set_jpeg_verdict_only): the server, grab's JPEG output
    getc,    // the driver's JPEG framing over vorn_Serial_getc, nothing else
    chunk,   // a yardstick: 4 KiB reads after a poll, the driver's framer (chunk_reader.h)
    block,   // the baseline: blocking 64 KiB reads and memchr (chunk_reader.h)
};
const char* reader_name(Reader r);

struct Case {
    unsigned type = 0, resolution = 0;
    SenderOptions line;
    double seconds = 3;       // frames are measured until this much time has passed
    unsigned min_frames = 3;  // and at least this many
};

// What a reader cost over the frames measured. The first frame is taken
// before the window and one more after it, so the window runs from the
// second capture command to the last, on both sides of the line.
struct Window {
    std::string error;  // empty when the run went through
    unsigned long frames = 0;
    double bytes = 0;          // answer bytes of the frames in the window
    double line_s = 0;         // sender's time from the window's first command to the one after it
    long long wall_ns = 0;     // reader's time over the same frames
    long long cpu_ns = 0;      // reader's time on CPU
    long long rw_calls = 0;    // read and write calls
    long long syscalls = -1;   // every system call; -1 when they cannot be counted
    std::string syscalls_why;  // why not
    double sender_late_s = 0;  // mean lateness of the answers' last bytes against their line time (paced)

    // Line use: bytes over what the line could carry in line_s (paced), or
    // bytes per second over a 3 Mbit/s line's 300,000 (unpaced).
    double line_use(const SenderOptions& o) const;
    double cpu_share() const { return wall_ns > 0 ? (double)cpu_ns / (double)wall_ns : 0; }
    double cpu_ns_per_byte() const { return bytes > 0 ? (double)cpu_ns / bytes : 0; }
};

// The window from the sender's record: requests[1 .. frames] are in it,
// requests[frames + 1] ends it.
void window_from_requests(const std::vector<Request>& requests, unsigned long frames, const SenderOptions& line,
                          Window& w);

Window run_reader(Reader r, const Case& c, const Answers& answers);

// Opens a reader of that kind against a sender of its own and takes frames
// captures on the calling thread, nothing measured: the run strace counts.
// Empty, or what went wrong.
std::string run_frames(Reader r, const Case& c, const Answers& answers, unsigned long frames);

// True when the driver takes a stream for its console text (set_output);
// the driver runs above then write none. Without it they write to std::cout.
bool driver_has_output_sink();

// CPU per frame, in nanoseconds, of turning each answer into the frame the
// window shows, as the driver does (no work for gray8), on this thread.
double convert_ns_per_frame(const Answers& answers);

// CPU per frame, in nanoseconds, of the returning decode of each JPEG answer
// (method 0), or of its verdict-only check by a VORN_JPEG_CHECK_* method, as
// the driver runs them; -1 when one fails or the answers are not JPEG.
double check_ns_per_frame(const Answers& answers, int method);

// CPU per frame of handing each converted frame to the viewer and letting the
// toolkit draw it (image_show, Fl::check), on this thread; needs DISPLAY.
// The X server's own work is not counted. -1 when no window could be made.
double draw_ns_per_frame(const Answers& answers);

}  // namespace vornbench

#endif
