// The board: one thread reads commands from the line, answers them and
// applies the faults it was asked for, and records what it saw and sent.
#include "boardsim.h"

#include <stdio.h>

#include <algorithm>
#include <random>

#include "line.h"

namespace vornsim {

using namespace wire;

namespace {

// Time the PC gets to read half a frame before the line is hung up under it:
// bytes still queued on the PC side are lost at a hang-up.
const double kHangupGraceS = 0.5;

// At most max bytes are shown, as two-digit pairs with a space before all but the first, so {0x02,
// 0xFF} gives "02 FF". With the default limit, 17 bytes give 16 pairs and then " ...".
std::string hex(const uint8_t* p, size_t n, size_t max = 16)
{
    std::string s;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < n && i < max; ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    if (n > max)
        s += " ...";
    return s;
}

LineOptions line_options(const SimOptions& o)
{
    LineOptions l;
    l.pace = o.pace;
    l.baud = o.baud;
    l.link = o.link;
    l.quiet = o.quiet;
    return l;
}

}  // namespace

// Holds the options, the line and all state of one simulated board. While serving, inbuf, cfg,
// shown, rng and frames_at_plug belong to the serving thread and are used without a lock; the
// observations below mu are shared with the public getters, so both sides lock for them. Control
// runs from serve() through handle_commands() to one of the answer methods, and a Status other
// than up travels back the same way to serve(), which decides whether to go on.
struct BoardSim::Impl {
    using Status = LineStatus;

    SimOptions opt;
    SimLine line;
    std::string err;
    // Both are needed: start() and serve() demand opened and not closed, and closed is not reset,
    // so a stopped simulator stays stopped.
    bool opened = false, closed = false;
    // A picture file, and for one sent as it is its JPEG stream (start
    // marker through end marker) with its decode in red, green, blue.
    struct Source {
        Picture picture;
        std::vector<uint8_t> stream;
        Picture stream_rgb;
    };
    std::vector<Source> sources;
    std::thread thread;
    // Seeded from the options and used for corrupt_bytes alone, so the same seed with the same
    // answers damages the same bytes.
    std::mt19937 rng;
    // Bytes from the PC that are not yet used up. While a command is being answered it stays at
    // the front; look_for_command() relies on that.
    std::vector<uint8_t> inbuf;
    unsigned long shown = 0;           // frame answers begun, whole or cut
    unsigned long frames_at_plug = 0;  // whole frames sent when the device last appeared
    BoardConfig cfg;                   // serving thread's copy

    mutable std::mutex mu;  // guards the observations below
    std::vector<uint8_t> rx;
    // One entry per answer, taken after the faults were applied, so it shows damaged or cut bytes
    // as they went out.
    std::vector<std::vector<uint8_t>> tx;
    std::vector<Picture> pics;
    // Counted even when recording is off, because the hang-up and replug faults are timed by it.
    unsigned long frames = 0;
    // Kept apart from cfg: a replug resets cfg but leaves this one, so config() still reports the
    // last valid configuration.
    BoardConfig last_cfg;
    unsigned long plugged_again = 0;

    explicit Impl(const SimOptions& o) : opt(o), line(line_options(o)), rng(o.seed) {}

    void log(const std::string& msg) const { line.log(msg); }

    bool fail(const std::string& msg)
    {
        err = msg;
        return false;
    }

    // The next frame's picture, and for a JPEG file sent as it is its stream.
    Picture next_picture(const std::vector<uint8_t>** stream)
    {
        *stream = nullptr;
        Picture p;
        if (sources.empty()) {
            p = test_pattern(cfg.width, cfg.height, type_channels(cfg.type), shown);
        } else {
            // The files take turns: with three of them, shown values 0, 1, 2, 3 pick files 0, 1,
            // 2, 0.
            const Source& src = sources[shown % sources.size()];
            // The stream is filled in open() just for JPEG files with jpeg_as_is set. For other
            // frame types the same file is fitted to the configured size instead, so mixing types
            // over one picture list works.
            if (cfg.type == kJpeg && !src.stream.empty()) {
                p = src.stream_rgb;
                *stream = &src.stream;
            } else {
                p = fit_picture(src.picture, cfg.width, cfg.height, type_channels(cfg.type), opt.crop);
            }
        }
        // Advanced here, before anything is sent, so a frame that is later cut or given up is not
        // shown again; the next capture gets the next picture.
        ++shown;
        return p;
    }

    std::vector<uint8_t> frame_bytes(const Picture& pic, const std::vector<uint8_t>* stream)
    {
        // For a JPEG sent as it is, pic does not affect the bytes; it serves the record and the
        // log. Otherwise it is compressed here at the configured quality.
        if (cfg.type == kJpeg) {
            JpegFaults f;
            f.noise = opt.noise;
            f.no_fill = opt.no_fill;
            f.no_eoi = opt.no_eoi;
            f.corrupt_jpeg = opt.corrupt_jpeg;
            f.corrupt_entropy = opt.corrupt_entropy;
            return jpeg_answer(stream ? *stream : compress_jpeg(pic, opt.quality), f);
        }
        std::vector<uint8_t> out = pack_frame(cfg.type, pic);
        // The sign is tested before the cast, since -1 means no cut. A limit of 100 shortens a
        // 5000-byte frame to 100 bytes and leaves an 80-byte one alone; it is not padded.
        if (opt.short_raw >= 0 && size_t(opt.short_raw) < out.size())
            out.resize(size_t(opt.short_raw));
        return out;
    }

    // A new answer in the record; null when nothing is recorded.
    std::vector<uint8_t>* new_answer()
    {
        if (!opt.record)
            return nullptr;
        // The lock covers just the insertion. The returned pointer stays usable because the
        // serving thread finishes one answer before it begins another; a further emplace_back
        // could move the entries while line.send still writes to this one.
        std::lock_guard<std::mutex> g(mu);
        tx.emplace_back();
        return &tx.back();
    }

    // Sends the first count bytes of bytes as one answer of the record.
    Status send(const std::vector<uint8_t>& bytes, size_t count)
    {
        return line.send(bytes.data(), count, new_answer(), &mu);
    }

    // Takes in what the PC has sent meanwhile; next is set when a command
    // has begun after the one being answered (at the front of inbuf).
    Status look_for_command(bool& next)
    {
        Status l = line.take_input(inbuf, opt.record ? &rx : nullptr, &mu);
        // The command being answered is still at the front and takes kCommandSize bytes, so a
        // single byte beyond it already counts as a new command, whatever its value.
        next = inbuf.size() > kCommandSize;
        return l;
    }

    // Zero bytes, 10 ms of the line at a time, until the PC sends again.
    Status babble()
    {
        // A byte takes ten bits on the line, so 38400 baud is 3840 bytes a second and 38 bytes per
        // 10 ms. The lower bound of 1 keeps the loop sending at rates below 1000 baud, where the
        // division gives 0.
        const size_t piece = std::max<size_t>(1, opt.baud / 10 / 100);
        const std::vector<uint8_t> zeros(piece, 0);
        std::vector<uint8_t>* record = new_answer();
        log("babbling: 0x00 bytes without a start marker until the next command");
        unsigned long long sent = 0;
        for (bool next = false; !next; sent += piece) {
            Status l = line.send(zeros.data(), piece, record, &mu);
            if (l == Status::up)
                l = look_for_command(next);
            if (l != Status::up)
                return l;
        }
        log("babbled " + std::to_string(sent) + " bytes");
        return Status::up;
    }

    // One byte every drip_s seconds; whole is false when the PC sent a new
    // command before the last byte (the answer is then given up).
    Status drip(const std::vector<uint8_t>& bytes, bool& whole)
    {
        // One record entry is shared by all the single-byte sends, so the dripped frame appears as
        // one answer, as long as it got.
        std::vector<uint8_t>* record = new_answer();
        whole = false;
        for (size_t i = 0; i < bytes.size(); ++i) {
            bool next = false;
            Status l = line.sleep_for(opt.drip_s);
            if (l == Status::up)
                l = line.send(&bytes[i], 1, record, &mu);
            if (l == Status::up)
                l = look_for_command(next);
            if (l != Status::up || next)
                return l;
        }
        whole = true;
        return Status::up;
    }

    // The configuration takes effect before the echo faults come in, so a swapped, short or silent
    // echo still leaves the board configured as asked. An invalid word changes nothing and gets no
    // echo.
    Status answer_configure(uint8_t hi, uint8_t lo)
    {
        const uint8_t word[2] = {hi, lo};
        // The high byte comes first on the wire: 0x12 then 0x34 is decoded as 0x1234.
        BoardConfig c = decode_config_word(uint16_t(hi << 8 | lo));
        if (!c.valid) {
            log("received configure " + hex(word, 2) + ": not a valid configuration word, ignored");
            return Status::up;
        }
        cfg = c;
        {
            std::lock_guard<std::mutex> g(mu);
            last_cfg = c;
        }
        log("received configure " + hex(word, 2) + ": " + type_name(c.type) + " " + std::to_string(c.width) + "x" +
            std::to_string(c.height) + " " + mode_name(c.mode));
        std::vector<uint8_t> echo;
        switch (opt.echo) {
        case EchoFault::none:
            echo = {hi, lo};
            break;
        case EchoFault::swapped:
            echo = {lo, hi};
            break;
        case EchoFault::one_byte:
            echo = {hi};
            break;
        case EchoFault::silent:
            break;
        }
        if (echo.empty()) {
            log("sent no echo");
            return Status::up;
        }
        Status l;
        if (opt.stall_s > 0 && (l = line.sleep_for(opt.stall_s)) != Status::up)
            return l;
        // Damaged before sending and logging, so the record and the log line both show the bytes
        // that really left.
        corrupt_bytes(echo, opt.corrupt_rate, rng);
        if ((l = send(echo, echo.size())) != Status::up)
            return l;
        log("sent echo " + hex(echo.data(), echo.size()));
        return Status::up;
    }

    // Builds the frame, applies the damage and sends it whole, dripped or cut in half. Without a
    // configuration, which is also the state after a replug, the command is ignored.
    Status answer_capture()
    {
        if (!cfg.valid) {
            log("received capture before any configuration, ignored");
            return Status::up;
        }
        log("received capture");
        Status l;
        if (opt.stall_s > 0 && (l = line.sleep_for(opt.stall_s)) != Status::up)
            return l;
        // Decided before a picture is taken, so babbling moves neither the picture sequence nor
        // the frame count.
        if (opt.babble)
            return babble();
        const std::vector<uint8_t>* stream;
        Picture pic = next_picture(&stream);
        std::vector<uint8_t> bytes = frame_bytes(pic, stream);
        corrupt_bytes(bytes, opt.corrupt_rate, rng);
        // Read after next_picture() has advanced it, so the log numbers frames from 1. Cut frames
        // take a number too, which is why it can run ahead of frames_sent().
        unsigned long number = shown;
        std::string what = "frame " + std::to_string(number) + ": " + type_name(cfg.type) + " " +
                           std::to_string(cfg.width) + "x" + std::to_string(cfg.height);
        if (stream)
            what += " (a " + std::to_string(pic.width) + "x" + std::to_string(pic.height) + " file as it is)";
        // With hangup_mid at 2, two frames go out whole and the third is cut: of 1001 bytes, 500
        // leave. The half is recorded among the answers but is not counted as a frame.
        if (opt.hangup_mid >= 0 && frames_whole() == (unsigned long)opt.hangup_mid) {
            size_t half = bytes.size() / 2;
            if ((l = send(bytes, half)) != Status::up)
                return l;
            log("sent half of " + what + ", " + std::to_string(half) + " of " + std::to_string(bytes.size()) +
                " bytes");
            if ((l = line.sleep_for(kHangupGraceS)) != Status::up)
                return l;
            return line.hang_up();
        }
        // Counted before it leaves, as the bytes are recorded, and taken back
        // when it could not leave whole.
        {
            std::lock_guard<std::mutex> g(mu);
            ++frames;
            if (opt.record)
                pics.push_back(pic);
        }
        // Starts true for the plain send, where the status alone tells whether it worked; drip()
        // sets it itself.
        bool whole = true;
        l = opt.drip_s > 0 ? drip(bytes, whole) : send(bytes, bytes.size());
        if (l != Status::up || !whole) {
            {
                std::lock_guard<std::mutex> g(mu);
                --frames;
                // The last entry is this frame's own, since pictures are added on the serving
                // thread alone.
                if (opt.record)
                    pics.pop_back();
            }
            if (l == Status::up)
                log("gave up " + what + ": a new command came");
            return l;
        }
        log("sent " + what + ", " + std::to_string(bytes.size()) + " bytes");
        return Status::up;
    }

    unsigned long frames_whole()
    {
        std::lock_guard<std::mutex> g(mu);
        return frames;
    }

    // Answers every whole command in inbuf; resynchronises on the lead byte.
    Status handle_commands()
    {
        for (;;) {
            // With no lead byte in the buffer, find returns the end and everything is dropped. An
            // empty buffer passes through without a log line.
            auto lead = std::find(inbuf.begin(), inbuf.end(), kLead);
            if (lead != inbuf.begin()) {
                size_t n = size_t(lead - inbuf.begin());
                log("received " + std::to_string(n) + " unknown byte" + (n == 1 ? "" : "s") + " (" +
                    hex(inbuf.data(), n) + "), dropped");
                inbuf.erase(inbuf.begin(), lead);
            }
            if (inbuf.size() < 2)
                return Status::up;
            uint8_t kind = inbuf[1];
            if (kind != kConfigure && kind != kGetImage) {
                log("received unknown command " + hex(inbuf.data(), 2) + ", dropped");
                // Drops the lead byte alone, because the byte after it may itself be the lead of a
                // real command; the loop then looks again from there.
                inbuf.erase(inbuf.begin());
                continue;
            }
            // An incomplete command stays in inbuf until receive() brings the rest.
            if (inbuf.size() < kCommandSize)
                return Status::up;
            if (kind == kGetImage && (inbuf[2] || inbuf[3])) {
                log("received unknown command " + hex(inbuf.data(), kCommandSize) + ", dropped");
                inbuf.erase(inbuf.begin());
                continue;
            }
            // With hangup_after at 0 the first complete command already hangs up. This is tested
            // before the replug, so it wins when both are due.
            if (opt.hangup_after >= 0 && frames_whole() >= (unsigned long)opt.hangup_after)
                return line.hang_up();
            // Counts from the last time the device appeared: with replug_after at 2 and no other
            // fault, the replugs come at the first commands after 2, 4 and 6 whole frames.
            if (opt.replug_after > 0 && frames_whole() - frames_at_plug >= (unsigned long)opt.replug_after)
                return replug();
            Status l = kind == kConfigure ? answer_configure(inbuf[2], inbuf[3]) : answer_capture();
            if (l != Status::up)
                return l;
            // Removed after the answer, not before, as look_for_command() expects. A command that
            // interrupted a drip or babble then moves to the front and is handled in the next
            // round.
            inbuf.erase(inbuf.begin(), inbuf.begin() + kCommandSize);
        }
    }

    // Unplugged and back: what the PC sent is gone with the old line, and the
    // board starts unconfigured.
    Status replug()
    {
        Status l = line.replug(opt.replug_s);
        if (l != Status::up)
            return l;
        inbuf.clear();
        cfg = BoardConfig();
        // Restarts the count for the next replug; without it the condition would still hold and
        // the next command would trigger another one at once.
        frames_at_plug = frames_whole();
        {
            std::lock_guard<std::mutex> g(mu);
            ++plugged_again;
        }
        if (opt.on_replug)
            opt.on_replug(line.device());
        return Status::up;
    }

    void serve()
    {
        if (!opened || closed)
            return;
        log("serving " + line.device());
        for (;;) {
            Status l = line.receive(inbuf, opt.record ? &rx : nullptr, &mu);
            if (l == Status::up)
                l = handle_commands();
            if (l == Status::pc_closed) {  // what it sent last is not answered
                // Also drops the command whose answer was under way when the PC closed, so the
                // next opening starts with an empty buffer.
                inbuf.clear();
                continue;
            }
            if (l == Status::stopping)
                log("stopping");
            if (l == Status::failed) {
                // Written without the lock, which is why error() is to be read when serving has
                // ended.
                err = line.error();
                log(err);
            }
            if (l != Status::up)
                return;
        }
    }

    bool open()
    {
        if (opened)
            return fail("already open");
        for (const auto& path : opt.pictures) {
            Source src;
            PictureFile file;
            std::string e;
            if (!read_picture_file(path, file, e))
                return fail("cannot read picture '" + path + "': " + e);
            src.picture = std::move(file.picture);
            if (opt.jpeg_as_is && file.jpeg) {
                // The offset just past the end marker, or 0 when there is none. Bytes that follow
                // the marker in the file are left out of the stream.
                size_t end = jpeg_stream_end(file.bytes);
                if (!end)
                    return fail("cannot read picture '" + path + "': no end marker (FF D9) in the JPEG stream");
                src.stream.assign(file.bytes.begin(), file.bytes.begin() + long(end));
                // Same size, three channels: this changes no dimensions but turns a grey picture
                // into red, green, blue for the record.
                src.stream_rgb = fit_picture(src.picture, src.picture.width, src.picture.height, 3, false);
            }
            sources.push_back(std::move(src));
        }
        if (!line.open())
            return fail(line.error());
        opened = true;
        return true;
    }

    void close_all()
    {
        line.close();
        if (opened)
            closed = true;
    }
};

BoardSim::BoardSim(const SimOptions& options) : impl_(new Impl(options)) {}

// The serving thread works on impl_, so stop() has to join it before the delete.
BoardSim::~BoardSim()
{
    stop();
    delete impl_;
}

bool BoardSim::open()
{
    return impl_->open();
}
const std::string& BoardSim::device() const
{
    return impl_->line.device();
}
const std::string& BoardSim::error() const
{
    return impl_->err;
}

bool BoardSim::start()
{
    if (!impl_->opened || impl_->closed)
        return impl_->fail("not open");
    if (impl_->thread.joinable())
        return impl_->fail("already serving");
    impl_->thread = std::thread([this] { impl_->serve(); });
    return true;
}

// The order matters: the request makes serve() return, the join waits for that, and the line is
// closed once no thread uses it. When serve() runs on a caller's own thread there is nothing to
// join here, so that call must have returned first.
void BoardSim::stop()
{
    impl_->line.request_stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_->close_all();
}

void BoardSim::serve()
{
    impl_->serve();
}
void BoardSim::request_stop()
{
    impl_->line.request_stop();
}

// Like the getters below, returns a copy made under the lock, so the caller's data does not change
// while serving goes on. It stays empty when recording is off.
std::vector<uint8_t> BoardSim::received() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->rx;
}

std::vector<std::vector<uint8_t>> BoardSim::answers() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->tx;
}

std::vector<Picture> BoardSim::pictures_sent() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->pics;
}

// Includes the frame being sent at this moment, and falls by one again if that frame is given up.
unsigned long BoardSim::frames_sent() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->frames;
}

BoardConfig BoardSim::config() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->last_cfg;
}

unsigned long BoardSim::replugs() const
{
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->plugged_again;
}

}  // namespace vornsim
