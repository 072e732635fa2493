/*
 * Puts one reader at a time on the PC side of a Sender's pseudo-terminal and turns counter
 * readings and the sender's record into a Window. Constructing a reader opens the device and sends
 * the configuration; a failure there is left in the error string, so callers look at it before the
 * first capture. After that one capture call is one frame. run_reader takes counter samples around
 * a run of captures and then combines them with the sender's request times, which are read only
 * after reader and sender have ended. The per-frame cost functions at the end use no line at all
 * and loop over prepared answers in memory.
 */
#include "harness.h"

#include <string.h>

#include <memory>
#include <ostream>
#include <type_traits>
#include <utility>

#include "chunk_reader.h"
#include "probe.h"
#include "vornCAM.h"
#include "vornGUI.h"
#include "vornSerial.h"
#include "vornUtils.h"
#include "vornWire.h"

namespace vornbench {

namespace {

// A driver that can send its console text elsewhere gets a sink that drops
// it; one that cannot writes to standard output, which main then points at
// /dev/null.
template <class C, class = void> struct HasSetOutput : std::false_type {
};
// Chosen when a set_output call with an ostream compiles for C. The trailing void() makes the
// decltype void whatever set_output returns, so it matches the defaulted second parameter.
template <class C>
struct HasSetOutput<C, decltype(std::declval<C&>().set_output(std::declval<std::ostream&>()), void())>
    : std::true_type {
};

std::ostream& null_stream()
{
    static std::ostream s(nullptr);  // no buffer: every write is dropped
    return s;
}

template <class C> void quiet(C& cam)
{
    // The discarded branch of if constexpr is not instantiated, so a driver without set_output
    // still compiles.
    if constexpr (HasSetOutput<C>::value)
        cam.set_output(null_stream());
}

// A reader of one kind, opened and configured on a device.
class Open {
public:
    // Readers are destroyed through a pointer to this base, and the derived destructors are what
    // close the device.
    virtual ~Open() = default;
    virtual bool capture() = 0;
    // Empty while the reader is usable; set by a failed set-up or a failed capture.
    std::string error;
};

class DriverReader : public Open {
public:
    DriverReader(const Case& c, const std::string& dev, Reader kind)
    {
        // Comes before the other driver calls so that what they print is dropped too.
        quiet(cam_);
        // Plain driver keeps the driver's own defaults. The other two kinds share the bounds and
        // the returning decode, and differ only in the verdict flag.
        if (kind != Reader::driver) {
            cam_.set_returning_decode(true);
            cam_.set_jpeg_bounds(true);
            cam_.set_jpeg_verdict_only(kind == Reader::verdict);
        }
        cam_.set_baud_rate_pc(c.line.baud);
        // The chain stops at the first step that fails, so get_error is asked right after that
        // step.
        if (!cam_.set_image_type((unsigned char)c.type, (unsigned char)c.resolution, true) ||
            !cam_.connect(dev.c_str()) || !cam_.configure(nullptr))
            error = "driver set-up failed, code " + std::to_string(cam_.get_error());
    }
    ~DriverReader() override { cam_.close(); }
    bool capture() override
    {
        if (cam_.get_image(image_))
            return true;
        error = "get_image failed, code " + std::to_string(cam_.get_error());
        return false;
    }

private:
    VornCAM cam_;
    unsigned char* image_ = nullptr;
};

// The driver's JPEG receive loop as it stands in get_image: one
// vorn_Serial_getc per byte into the wire module's framer.
class GetcReader : public Open {
public:
    GetcReader(const Case& c, const std::string& dev) : com_{}, buffer_(320 * 240 * 3)
    {
        uint16_t word = vorn_wire_config_word(c.type, c.resolution, true);
        // The word goes out high byte first: 0x1234 is sent as 0x12, 0x34, and the board must echo
        // those two bytes. Both sides of the comparison are char, so bytes above 0x7F compare
        // equal as well.
        char cmd[4] = {(char)CMD_LEAD, (char)CMD_CONFIGURE, (char)(word >> 8), (char)word}, ack[2] = {0, 0};
        if (!vorn_Serial_init(&com_, dev.c_str(), c.line.baud) || vorn_Serial_write(&com_, cmd, 4) != 4 ||
            vorn_Serial_read(&com_, ack, 2) != 2 || ack[0] != cmd[2] || ack[1] != cmd[3])
            error = "serial set-up failed";
    }
    ~GetcReader() override { vorn_Serial_close(&com_); }
    bool capture() override
    {
        char cmd[4] = {(char)CMD_LEAD, (char)CMD_GET_IMAGE, 0, 0};
        if (vorn_Serial_write(&com_, cmd, 4) != 4) {
            error = "capture command not sent";
            return false;
        }
        VornJpegFramer f;
        // A fresh state for each capture, so nothing of the previous frame's framing carries over.
        vorn_jpeg_framer_reset(&f);
        unsigned char byte = 0;
        for (;;) {
            if (vorn_Serial_getc(&com_, (char*)&byte) != 1) {
                error = "byte read failed";
                return false;
            }
            int r = vorn_jpeg_framer_feed(&f, byte);
            if (r == VORN_JPEG_DROP)
                continue;
            // byte_count already includes the byte just fed, so that byte belongs at index
            // byte_count - 1. Checking before the store keeps the index inside the buffer's
            // 230,400 bytes.
            if (f.byte_count > buffer_.size()) {
                error = "stream does not fit";
                return false;
            }
            buffer_[f.byte_count - 1] = byte;
            if (r == VORN_JPEG_DONE)
                return true;
        }
    }

private:
    Vorn_Serial com_;
    std::vector<unsigned char> buffer_;
};

// A size of 0 makes chunk_capture find the end by JPEG framing. Raw types have no markers, so
// their length comes from the first prepared answer, which must exist.
class ChunkBaseline : public Open {
public:
    ChunkBaseline(const Case& c, const Answers& a, const std::string& dev)
        : raw_(c.type == COLOR_JPEG ? 0 : a.frames[0].size()), buffer_(320 * 240 * 3)
    {
        if (!chunk_open(r_, dev.c_str(), c.line.baud) ||
            !chunk_configure(r_, vorn_wire_config_word(c.type, c.resolution, true)))
            error = "chunk reader set-up failed";
    }
    // Also closes a descriptor left open when set-up failed after open; with fd at -1 it does
    // nothing.
    ~ChunkBaseline() override { chunk_close(r_); }
    bool capture() override
    {
        if (chunk_capture(r_, raw_, buffer_.data(), buffer_.size()) > 0)
            return true;
        error = "chunk capture failed";
        return false;
    }

private:
    ChunkReader r_;
    size_t raw_;
    std::vector<unsigned char> buffer_;
};

// Bytes read past one answer stay in r_ for the next capture, so one object has to serve the whole
// run.
class BlockBaseline : public Open {
public:
    BlockBaseline(const Case& c, const Answers& a, const std::string& dev)
        : raw_(c.type == COLOR_JPEG ? 0 : a.frames[0].size()), buffer_(320 * 240 * 3)
    {
        if (!block_open(r_, dev.c_str(), c.line.baud) ||
            !block_configure(r_, vorn_wire_config_word(c.type, c.resolution, true)))
            error = "64 KiB reader set-up failed";
    }
    ~BlockBaseline() override { block_close(r_); }
    bool capture() override
    {
        if (block_capture(r_, raw_, buffer_.data(), buffer_.size()) > 0)
            return true;
        error = "64 KiB capture failed";
        return false;
    }

private:
    BlockReader r_;
    size_t raw_;
    std::vector<unsigned char> buffer_;
};

// Never returns null; a failed set-up shows only in error. The block case leaves the switch for
// the last return, where a Reader value without a case of its own would end up too.
std::unique_ptr<Open> open_reader(Reader kind, const Case& c, const Answers& answers, const std::string& dev)
{
    switch (kind) {
    case Reader::driver:
    case Reader::bounded:
    case Reader::verdict:
        return std::unique_ptr<Open>(new DriverReader(c, dev, kind));
    case Reader::getc:
        return std::unique_ptr<Open>(new GetcReader(c, dev));
    case Reader::chunk:
        return std::unique_ptr<Open>(new ChunkBaseline(c, answers, dev));
    case Reader::block:
        break;
    }
    return std::unique_ptr<Open>(new BlockBaseline(c, answers, dev));
}

// One reading of every counter of the calling thread.
struct Sample {
    long long t, cpu, rw, sys;
};

// The order is fixed: the calls that read the later counters fall after sys is taken, so they land
// between two samples. run_reader measures that cost once and subtracts it.
Sample sample(const SyscallCounter& sc)
{
    Sample s;
    s.sys = sc.count();
    s.rw = thread_rw_calls();
    s.cpu = thread_cpu_ns();
    s.t = now_ns();
    return s;
}

}  // namespace

bool driver_has_output_sink()
{
    return HasSetOutput<VornCAM>::value;
}

const char* reader_name(Reader r)
{
    switch (r) {
    case Reader::driver:
        return "driver get_image";
    case Reader::bounded:
        return "driver bounded";
    case Reader::verdict:
        return "driver bounded, verdict only";
    case Reader::getc:
        return "getc framing";
    case Reader::chunk:
        return "chunk 4 KiB";
    case Reader::block:
        return "read 64 KiB";
    }
    return "";
}

double Window::line_use(const SenderOptions& o) const
{
    if (line_s <= 0)
        return 0;
    // Ten bits a byte: 115200 baud carries 11,520 bytes/s, so 23,040 bytes in 2.5 s give 9,216 /
    // 11,520 = 0.8.
    double rate = o.paced ? o.baud / 10.0 : 300000.0;
    return bytes / line_s / rate;
}

void window_from_requests(const std::vector<Request>& requests, unsigned long frames, const SenderOptions& line,
                          Window& w)
{
    // One command before the window and one after it: 3 frames need at least 5 requests.
    if (requests.size() < frames + 2) {
        w.error = "the sender saw " + std::to_string(requests.size()) + " capture commands, not " +
                  std::to_string(frames + 2);
        return;
    }
    w.bytes = 0;
    double late = 0;
    for (unsigned long k = 1; k <= frames; k++) {
        w.bytes += (double)requests[k].bytes;
        // Time taken minus line time: 11,520 bytes at 115200 baud are due after 1 s, so an answer
        // done after 1.002 s adds 0.002.
        late += (double)(requests[k].done_ns - requests[k].at_ns) / 1e9 - (double)requests[k].bytes * 10.0 / line.baud;
    }
    // Measured from command to command, so the reader's delay between an answer and its next
    // command counts.
    w.line_s = (double)(requests[frames + 1].at_ns - requests[1].at_ns) / 1e9;
    w.sender_late_s = line.paced && frames ? late / (double)frames : 0;
}

Window run_reader(Reader kind, const Case& c, const Answers& answers)
{
    Window w;
    // Declared before the reader, so on an early return the reader is destroyed first, while its
    // line still exists.
    Sender sender(answers, c.line);
    if (!sender.start()) {
        w.error = sender.error();
        return w;
    }
    std::unique_ptr<Open> r = open_reader(kind, c, answers, sender.device());
    if (!r->error.empty() || !r->capture()) {
        w.error = r->error;
        return w;
    }
    SyscallCounter sc;
    // Opened after set-up and the first frame, which therefore are not counted. The sender works
    // on its own thread and stays out of the count. A failure here does not end the run; syscalls
    // then stays -1.
    sc.open_thread();
    w.syscalls_why = sc.why();
    // Two readings back to back give what one reading costs itself.
    Sample c0 = sample(sc), c1 = sample(sc);
    Sample s0 = sample(sc);
    long long deadline = s0.t + (long long)(c.seconds * 1e9);
    // Both conditions must be met: with 3 s and 3 frames, a line that needs 5 s a frame is still
    // measured for about 15 s.
    while (w.frames < c.min_frames || now_ns() < deadline) {
        if (!r->capture()) {
            w.error = r->error;
            return w;
        }
        w.frames++;
    }
    // Taken before the closing capture, whose cost is not part of the window.
    Sample s1 = sample(sc);
    // The command after the window ends it on the sender's side.
    if (!r->capture()) {
        w.error = r->error;
        return w;
    }
    // With the reader closed and the sender stopped, the request record no longer changes when it
    // is read below.
    r.reset();
    sender.stop();
    w.wall_ns = s1.t - s0.t;
    w.cpu_ns = s1.cpu - s0.cpu;
    // If the window shows 1,012 calls and one reading costs 12, 1,000 are the reader's.
    w.rw_calls = s1.rw - s0.rw - (c1.rw - c0.rw);
    if (sc.ok() && s1.sys >= 0)
        w.syscalls = s1.sys - s0.sys - (c1.sys - c0.sys);
    window_from_requests(sender.requests(), w.frames, c.line, w);
    // An earlier error is kept; the sender's is used only when there is none.
    if (w.error.empty() && !sender.error().empty())
        w.error = "sender: " + sender.error();
    return w;
}

std::string run_frames(Reader kind, const Case& c, const Answers& answers, unsigned long frames)
{
    Sender sender(answers, c.line);
    if (!sender.start())
        return sender.error();
    std::unique_ptr<Open> r = open_reader(kind, c, answers, sender.device());
    // A failed capture sets error, which ends the loop, so its return value is not needed.
    for (unsigned long k = 0; r->error.empty() && k < frames; k++)
        r->capture();
    // Copied out before reset destroys the reader that holds it.
    std::string error = r->error;
    r.reset();
    sender.stop();
    return error.empty() ? sender.error() : error;
}

namespace {

// Converts one answer into frame as the driver would; false for a JPEG
// stream that does not decode.
bool convert(unsigned type, unsigned width, unsigned height, std::vector<uint8_t>& answer,
             std::vector<unsigned char>& frame)
{
    unsigned char* src = answer.data();
    // Gray8 leaves frame untouched, as the answer already is the picture. An unknown type falls
    // through to false.
    switch (type) {
    case COLOR_GRAY2:
        vorn_gray2_to_gray8(src, frame.data(), width, height);
        return true;
    case COLOR_GRAY4:
        vorn_gray4_to_gray8(src, frame.data(), width, height);
        return true;
    case COLOR_GRAY8:
        return true;
    case COLOR_RGB12:
        vorn_rgb12_to_rgb24(src, frame.data(), width, height);
        return true;
    case COLOR_RGB16:
        vorn_rgb16_to_rgb24(src, frame.data(), width, height);
        return true;
    case COLOR_JPEG: {
        int w, h, bpp;
        return vorn_JPEG_decompress(src, (int)answer.size(), frame.data(), w, h, bpp, frame.size());
    }
    }
    return false;
}

unsigned channels_of(unsigned type)
{
    // Relies on the gray codes lying at or below COLOR_GRAY8 and the colour codes, JPEG included,
    // above it.
    return type <= COLOR_GRAY8 ? 1 : 3;
}

}  // namespace

double convert_ns_per_frame(const Answers& answers)
{
    // A copy, because convert takes the answer as non-const.
    Answers a = answers;
    std::vector<unsigned char> frame((size_t)a.width * a.height * 3);
    unsigned long n = 0;
    long long cpu0 = thread_cpu_ns(), t_end = now_ns() + 300000000LL;
    // Runs for at least 50 frames and 0.3 s, tested only between whole passes: 8 answers give at
    // least 56 frames. There must be at least one answer, or n never grows and the loop does not
    // end.
    while (n < 50 || now_ns() < t_end)
        for (auto& f : a.frames) {
            if (!convert(a.type, a.width, a.height, f, frame))
                return -1;
            n++;
        }
    return (double)(thread_cpu_ns() - cpu0) / (double)n;
}

double check_ns_per_frame(const Answers& answers, int method)
{
    if (answers.type != COLOR_JPEG)
        return -1;
    std::vector<unsigned char> frame((size_t)answers.width * answers.height * 3);
    unsigned long n = 0;
    long long cpu0 = thread_cpu_ns(), t_end = now_ns() + 300000000LL;
    while (n < 50 || now_ns() < t_end)
        for (auto& f : answers.frames) {
            VornJpegReport r;
            // The check gets the same size limit as the decode but no buffer to write to.
            const bool ok = method ? vorn_JPEG_check(f.data(), f.size(), frame.size(), method, &r)
                                   : vorn_JPEG_try_decode(f.data(), f.size(), frame.data(), frame.size(), &r);
            if (!ok)
                return -1;
            n++;
        }
    return (double)(thread_cpu_ns() - cpu0) / (double)n;
}

double draw_ns_per_frame(const Answers& answers)
{
    Answers a = answers;
    unsigned ch = channels_of(a.type);
    std::vector<std::vector<unsigned char>> frames;
    for (auto& f : a.frames) {
        std::vector<unsigned char> frame((size_t)a.width * a.height * 3);
        // convert does nothing for gray8, so it is copied here; it fills only the first third of
        // the buffer, and ch tells the viewer so.
        if (a.type == COLOR_GRAY8)
            memcpy(frame.data(), f.data(), f.size());
        else if (!convert(a.type, a.width, a.height, f, frame))
            return -1;
        frames.push_back(frame);
    }
    // The reader's window: the frame plus its margins.
    VornGUI gui(a.width + 40, a.height + 30, "vorn_bench_line");
    gui.show_gui();
    // Lets FLTK handle pending events before the window is asked whether it is shown.
    Fl::check();
    Fl::check();
    if (!gui.shown())
        return -1;
    unsigned long n = 0;
    long long cpu0 = thread_cpu_ns(), t_end = now_ns() + 300000000LL;
    while (n < 50 || now_ns() < t_end)
        for (auto& f : frames) {
            gui.image_show(f.data(), a.width, a.height, ch);
            // FLTK carries out pending redraws here, so the call belongs inside the timed loop.
            Fl::check();
            n++;
        }
    // Worked out before hide, so closing the window is not charged to the frames.
    double ns = (double)(thread_cpu_ns() - cpu0) / (double)n;
    gui.hide();
    Fl::check();
    return ns;
}

}  // namespace vornbench
