// Board simulator. One thread serves the master side of a pseudo-terminal:
// it reads commands, answers them (paced to the line rate unless told not
// to) and applies the faults it was asked for. Everything that waits polls
// the master together with a wake-up pipe, so request_stop() ends any wait,
// and with an inotify watch on the PC's device, which tells when the PC
// opens and closes it.
//
// The simulator keeps a descriptor of the PC's side open for the whole run.
// Without one the master reports a hang-up at every poll while the PC has
// the device closed. And a pseudo-terminal, unlike a serial port, is not
// released at the PC's last close while the master is open, so the PC's
// TIOCEXCL would stay and refuse its next open: the simulator clears it
// (and the bytes nobody read) when the PC's last descriptor closes.
#include "boardsim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <fstream>
#include <iterator>
#include <random>

namespace vornsim {

namespace {

const char kLogPrefix[] = "vorn_board_sim: ";

// Time the PC gets to read half a frame before the line is hung up under it:
// bytes still queued on the PC side are lost at a hang-up.
const double kHangupGraceS = 0.5;

using Clock = std::chrono::steady_clock;

std::string sys_error(const char* call) {
    return std::string(call) + " failed: " + strerror(errno);
}

std::string hex(const uint8_t* p, size_t n, size_t max = 16) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n && i < max; ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    if (n > max) s += " ...";
    return s;
}

const char* type_name(unsigned type) {
    switch (type) {
    case 1: return "gray2";
    case 2: return "gray4";
    case 3: return "gray8";
    case 5: return "rgb12";
    case 6: return "rgb16";
    case 7: return "jpeg";
    }
    return "?";
}

const char* mode_name(unsigned mode) {
    switch (mode) {
    case 1: return "snapshot";
    case 2: return "video raw";
    case 3: return "video jpeg";
    }
    return "?";
}

uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t((77u * r + 150u * g + 29u * b + 128u) >> 8);
}

// libjpeg's fatal errors end in a longjmp back to the caller instead of exit().
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

void jpeg_quiet_output(j_common_ptr) {}

// Where the marker segment that starts at s[pos] (its 0xFF) ends, or 0.
size_t segment_end(const std::vector<uint8_t>& s, size_t pos) {
    if (pos + 4 > s.size()) return 0;
    size_t len = (size_t(s[pos + 2]) << 8) | s[pos + 3];
    return pos + 2 + len <= s.size() ? pos + 2 + len : 0;
}

// Offset of the first marker segment with this code (0xC0 for SOF0 ...), or 0.
size_t find_segment(const std::vector<uint8_t>& s, uint8_t code) {
    size_t pos = 2;
    while (pos + 4 <= s.size() && s[pos] == 0xFF) {
        if (s[pos + 1] == code) return pos;
        if (s[pos + 1] == 0xDA) return 0;  // entropy data follows: no more headers
        size_t end = segment_end(s, pos);
        if (!end) return 0;
        pos = end;
    }
    return 0;
}

// A run of all-one bits in the middle of the entropy data: no Huffman code is
// all ones, so the decoder warns and goes on. Written as stuffed FF 00 pairs,
// so no marker appears.
void damage_entropy(std::vector<uint8_t>& s) {
    size_t sos = find_segment(s, 0xDA);
    size_t begin = sos ? segment_end(s, sos) : 0;
    if (!begin || s.size() < begin + 2 + 40) return;
    size_t p = begin + (s.size() - 2 - begin) / 2;
    while (s[p - 1] == 0xFF) ++p;
    for (size_t i = 0; i < 8 && p + 2 <= s.size() - 2; ++i, p += 2) {
        s[p] = 0xFF;
        s[p + 1] = 0x00;
    }
}

// A frame-header length that disagrees with its component count: a fatal
// "bogus marker length" in the decoder.
void damage_header(std::vector<uint8_t>& s) {
    size_t sof = find_segment(s, 0xC0);
    if (!sof) sof = find_segment(s, 0xC2);
    if (sof) s[sof + 3] = uint8_t(s[sof + 3] + 3);
}

// Where the JPEG stream that starts at s[0] (its FF D8) ends: the offset just
// past its end marker, found by walking its marker segments and entropy-coded
// data, so an end marker inside a segment (a thumbnail's) is not taken for
// it. 0 when there is none.
size_t jpeg_stream_end(const std::vector<uint8_t>& s) {
    size_t n = s.size(), pos = 2;
    if (n < 4 || s[0] != 0xFF || s[1] != 0xD8) return 0;
    while (pos < n) {
        if (s[pos] != 0xFF) {  // stray bytes between segments, as the decoder skips them
            ++pos;
            continue;
        }
        while (pos < n && s[pos] == 0xFF) ++pos;  // fill bytes before a marker
        if (pos >= n) return 0;
        uint8_t m = s[pos++];
        if (m == 0xD9) return pos;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length follows
        if (pos + 2 > n) return 0;
        pos += (size_t(s[pos]) << 8) | s[pos + 1];
        if (m != 0xDA) continue;
        // Entropy-coded data up to the next marker: FF 00 is a stuffed FF,
        // FF D0..D7 a restart, and fill FFs may stand before a marker.
        while (pos + 1 < n) {
            if (s[pos] != 0xFF) {
                ++pos;
                continue;
            }
            uint8_t b = s[pos + 1];
            if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) pos += 2;
            else if (b == 0xFF) ++pos;
            else break;
        }
        if (pos + 1 >= n) return 0;
    }
    return 0;
}

bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = path + ": " + strerror(errno);
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool decode_jpeg_file(const std::vector<uint8_t>& data, Picture& out, std::string& err) {
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    Picture pic;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpeg_error_exit;
    jerr.pub.output_message = jpeg_quiet_output;
    if (setjmp(jerr.jump)) {
        err = jerr.message;
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), (unsigned long)data.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    pic.width = cinfo.output_width;
    pic.height = cinfo.output_height;
    pic.channels = cinfo.output_components;
    pic.pixels.resize(size_t(pic.width) * pic.height * pic.channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pic.pixels.data() + size_t(cinfo.output_scanline) * pic.width * pic.channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    out = std::move(pic);
    return true;
}

// Binary PPM or PGM: magic, width, height, maxval (comments allowed), one
// blank, then samples of one byte (maxval < 256) or two, high byte first.
bool decode_pnm(const std::vector<uint8_t>& data, Picture& out, std::string& err) {
    size_t pos = 2;
    unsigned long field[3];
    for (int f = 0; f < 3; ++f) {
        for (;;) {
            while (pos < data.size() && isspace(data[pos])) ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        if (pos >= data.size() || !isdigit(data[pos])) {
            err = "bad PNM header";
            return false;
        }
        unsigned long v = 0;
        while (pos < data.size() && isdigit(data[pos]) && v < 100000) v = v * 10 + (data[pos++] - '0');
        field[f] = v;
    }
    ++pos;  // the single blank after maxval
    unsigned long w = field[0], h = field[1], maxval = field[2];
    unsigned channels = data[1] == '6' ? 3 : 1;
    if (!w || !h || w > 65535 || h > 65535 || !maxval || maxval > 65535) {
        err = "bad PNM size or maxval";
        return false;
    }
    size_t bps = maxval < 256 ? 1 : 2;
    size_t n = size_t(w) * h * channels;
    if (pos > data.size() || data.size() - pos < n * bps) {
        err = "PNM data cut short";
        return false;
    }
    Picture pic;
    pic.width = unsigned(w);
    pic.height = unsigned(h);
    pic.channels = channels;
    pic.pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned long v = bps == 1 ? data[pos + i] : (unsigned long)(data[pos + 2 * i] << 8 | data[pos + 2 * i + 1]);
        pic.pixels[i] = uint8_t(std::min(v, maxval) * 255 / maxval);
    }
    out = std::move(pic);
    return true;
}

}  // namespace

BoardConfig decode_config_word(uint16_t word) {
    BoardConfig c;
    unsigned type = word & 7, res = (word >> 3) & 7, res2 = (word >> 6) & 7, mode = (word >> 9) & 3;
    bool jpeg = type == 7;
    if (type == 0 || type == 4) return c;
    if (res != res2 || (res != 1 && res != 3 && res != 5)) return c;
    if ((word & 0x7800) != 0x7800) return c;
    if (bool(word & 0x8000) == jpeg) return c;
    if (mode == 0 || (mode == 2 && jpeg) || (mode == 3 && !jpeg)) return c;
    c.valid = true;
    c.type = type;
    c.resolution = res;
    c.mode = mode;
    c.width = res == 1 ? 80 : res == 3 ? 160 : 320;
    c.height = res == 1 ? (jpeg ? 64 : 60) : res == 3 ? (jpeg ? 128 : 120) : 240;
    return c;
}

std::vector<uint8_t> pack_gray2(const uint8_t* gray, size_t n) {
    std::vector<uint8_t> out((n + 3) / 4, 0);
    for (size_t i = 0; i < n; ++i) out[i / 4] |= uint8_t((gray[i] >> 6) << (6 - 2 * (i % 4)));
    return out;
}

std::vector<uint8_t> pack_gray4(const uint8_t* gray, size_t n) {
    std::vector<uint8_t> out((n + 1) / 2, 0);
    for (size_t i = 0; i < n; ++i) out[i / 2] |= uint8_t((gray[i] >> 4) << (i % 2 ? 0 : 4));
    return out;
}

std::vector<uint8_t> pack_rgb12(const uint8_t* rgb, size_t n) {
    size_t samples = 3 * n;
    std::vector<uint8_t> out((samples + 1) / 2, 0);
    for (size_t i = 0; i < samples; ++i) out[i / 2] |= uint8_t((rgb[i] >> 4) << (i % 2 ? 0 : 4));
    return out;
}

std::vector<uint8_t> pack_rgb16(const uint8_t* rgb, size_t n) {
    std::vector<uint8_t> out(2 * n);
    for (size_t i = 0; i < n; ++i) {
        unsigned r = rgb[3 * i] >> 3, g = rgb[3 * i + 1] >> 2, b = rgb[3 * i + 2] >> 3;
        unsigned w = r << 11 | g << 5 | b;
        out[2 * i] = uint8_t(w >> 8);
        out[2 * i + 1] = uint8_t(w);
    }
    return out;
}

std::vector<uint8_t> compress_jpeg(const Picture& pic, int quality) {
    jpeg_compress_struct cinfo;
    JpegError jerr;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (!pic.width || !pic.height || (pic.channels != 1 && pic.channels != 3) ||
        pic.pixels.size() < size_t(pic.width) * pic.height * pic.channels)
        return out;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpeg_error_exit;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(buf);
        return std::vector<uint8_t>();
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = pic.width;
    cinfo.image_height = pic.height;
    cinfo.input_components = int(pic.channels);
    cinfo.in_color_space = pic.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::max(1, std::min(100, quality)), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(pic.pixels.data()) + size_t(cinfo.next_scanline) * pic.width * pic.channels;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    out.assign(buf, buf + size);
    jpeg_destroy_compress(&cinfo);
    free(buf);
    return out;
}

Picture test_pattern(unsigned width, unsigned height, unsigned channels, unsigned long frame) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    Picture pic;
    pic.width = width;
    pic.height = height;
    pic.channels = channels == 1 ? 1 : 3;
    pic.pixels.resize(size_t(width) * height * pic.channels);
    if (!width || !height) return pic;

    unsigned band = std::max(1u, height / 8);
    unsigned band_top = height - band;
    unsigned side = std::max(2u, band_top / 3);
    unsigned span = width > side ? width - side : 1;
    unsigned sq_x = unsigned((frame * 4) % span);
    unsigned sq_y = band_top > side ? (band_top - side) / 2 : 0;
    unsigned cell = std::max(1u, width / 16);
    unsigned counter = unsigned(frame & 0xFFFF);

    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            uint8_t rgb[3];
            if (y >= band_top) {
                unsigned bit = x / cell;
                uint8_t v = bit < 16 && (counter >> bit & 1) ? 255 : 0;
                rgb[0] = rgb[1] = rgb[2] = v;
            } else {
                const uint8_t* c = bars[x * 8 / width];
                bool in_square = x >= sq_x && x < sq_x + side && y >= sq_y && y < sq_y + side;
                for (int k = 0; k < 3; ++k) rgb[k] = in_square ? uint8_t(255 - c[k]) : c[k];
            }
            uint8_t* p = &pic.pixels[(size_t(y) * width + x) * pic.channels];
            if (pic.channels == 1)
                p[0] = luma(rgb[0], rgb[1], rgb[2]);
            else
                std::copy(rgb, rgb + 3, p);
        }
    }
    return pic;
}

namespace {

bool is_jpeg_file(const std::vector<uint8_t>& data) { return data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

// Decodes the file's bytes in data.
bool decode_picture(const std::string& path, const std::vector<uint8_t>& data, Picture& out, std::string& err) {
    bool ok;
    if (is_jpeg_file(data))
        ok = decode_jpeg_file(data, out, err);
    else if (data.size() >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6'))
        ok = decode_pnm(data, out, err);
    else {
        err = "not a JPEG, binary PPM (P6) or binary PGM (P5) file";
        ok = false;
    }
    if (!ok) err = path + ": " + err;
    return ok;
}

}  // namespace

bool load_picture(const std::string& path, Picture& out, std::string& err) {
    std::vector<uint8_t> data;
    return read_file(path, data, err) && decode_picture(path, data, out, err);
}

Picture fit_picture(const Picture& pic, unsigned width, unsigned height, unsigned channels, bool crop) {
    Picture out;
    out.width = width;
    out.height = height;
    out.channels = channels == 1 ? 1 : 3;
    out.pixels.assign(size_t(width) * height * out.channels, 0);
    if (!pic.width || !pic.height) return out;
    long off_x = (long(pic.width) - long(width)) / 2, off_y = (long(pic.height) - long(height)) / 2;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            long sx, sy;
            if (crop) {
                sx = x + off_x;
                sy = y + off_y;
                if (sx < 0 || sy < 0 || sx >= long(pic.width) || sy >= long(pic.height)) continue;
            } else {
                sx = long(uint64_t(x) * pic.width / width);
                sy = long(uint64_t(y) * pic.height / height);
            }
            const uint8_t* s = &pic.pixels[(size_t(sy) * pic.width + size_t(sx)) * pic.channels];
            uint8_t* d = &out.pixels[(size_t(y) * width + x) * out.channels];
            if (out.channels == 1)
                d[0] = pic.channels == 1 ? s[0] : luma(s[0], s[1], s[2]);
            else if (pic.channels == 1)
                d[0] = d[1] = d[2] = s[0];
            else
                std::copy(s, s + 3, d);
        }
    }
    return out;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
    std::vector<uint8_t> bytes;
    std::string digits;
    auto flush = [&]() {
        if (digits.size() % 2) return false;
        for (size_t i = 0; i < digits.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
        digits.clear();
        return true;
    };
    for (char ch : text) {
        if (isxdigit((unsigned char)ch))
            digits += ch;
        else if (ch == ' ' || ch == ',' || ch == '\t') {
            if (!flush()) return false;
        } else
            return false;
    }
    if (!flush()) return false;
    out = std::move(bytes);
    return true;
}

struct BoardSim::Impl {
    // How a wait or a transfer ended.
    enum class Line { up, pc_closed, stopping, hung_up, failed };

    SimOptions opt;
    std::string slave, dev, err, link_made;
    int master = -1, keep = -1, wake[2] = {-1, -1}, notify = -1;
    bool opened = false, closed = false;
    int pc_opens = 0;  // open descriptions of the device other than keep
    // A picture file, and for one sent as it is its JPEG stream (start
    // marker through end marker) with its decode in red, green, blue.
    struct Source {
        Picture picture;
        std::vector<uint8_t> stream;
        Picture stream_rgb;
    };
    std::vector<Source> sources;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mt19937 rng;
    std::vector<uint8_t> inbuf;
    unsigned long shown = 0;  // frame answers begun, whole or cut
    BoardConfig cfg;          // serving thread's copy

    mutable std::mutex mu;  // guards the observations below
    std::vector<uint8_t> rx;
    std::vector<std::vector<uint8_t>> tx;
    std::vector<Picture> pics;
    unsigned long frames = 0;
    BoardConfig last_cfg;

    explicit Impl(const SimOptions& o) : opt(o), rng(o.seed) {}

    void log(const std::string& msg) const {
        if (opt.quiet) return;
        std::string line = kLogPrefix + msg + "\n";
        const char* p = line.data();
        size_t left = line.size();
        while (left) {
            ssize_t n = ::write(2, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
    }

    bool fail(const std::string& msg) {
        err = msg;
        return false;
    }

    void drain_fd(int fd) {
        char b[256];
        while (::read(fd, b, sizeof b) > 0) {
        }
    }

    // Counts the PC's opens and closes of its device. At its last close the
    // line is left as a serial port would be: no exclusive flag, nothing
    // queued in either direction.
    void track_pc() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(notify, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (char* p = buf; p < buf + n;) {
                const inotify_event* ev = reinterpret_cast<const inotify_event*>(p);
                if (ev->mask & IN_OPEN) {
                    if (++pc_opens == 1) log("the PC opened the line");
                }
                if ((ev->mask & IN_CLOSE) && pc_opens > 0 && --pc_opens == 0) {
                    ioctl(keep, TIOCNXCL);
                    tcflush(keep, TCIFLUSH);
                    tcflush(master, TCIFLUSH);
                    inbuf.clear();
                    log("the PC closed the line");
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }

    // Polls the master for events (0: not at all), the wake-up pipe and the
    // device watch, until a master event or timeout_ms (-1: none). stopping
    // wins over everything; pc_closed when the PC has the device closed.
    Line wait(short events, int timeout_ms, short* revents) {
        pollfd fds[3] = {{wake[0], POLLIN, 0}, {notify, POLLIN, 0}, {master, events, 0}};
        *revents = 0;
        for (;;) {
            if (stopping) return Line::stopping;
            int n = poll(fds, events ? 3 : 2, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = sys_error("poll()");
                return Line::failed;
            }
            if (fds[0].revents) drain_fd(wake[0]);
            if (stopping) return Line::stopping;
            bool was_open = pc_opens > 0;
            if (fds[1].revents) track_pc();
            if (was_open && pc_opens == 0) return Line::pc_closed;
            *revents = events ? fds[2].revents : 0;
            return Line::up;
        }
    }

    // Sleeps until the monotonic deadline; a stop or the PC's close ends it early.
    Line sleep_until(Clock::time_point deadline) {
        for (;;) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return stopping ? Line::stopping : Line::up;
            int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
            short rev;
            Line l = wait(0, ms, &rev);
            if (l != Line::up) return l;
        }
    }

    Line sleep_for(double s) {
        return sleep_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
    }

    // Reads what the PC sent into inbuf.
    Line receive() {
        short rev;
        Line l = wait(POLLIN, -1, &rev);
        if (l != Line::up) return l;
        if (!(rev & (POLLIN | POLLERR))) return Line::up;
        uint8_t b[512];
        for (;;) {
            ssize_t n = ::read(master, b, sizeof b);
            if (n > 0) {
                inbuf.insert(inbuf.end(), b, b + n);
                if (opt.record) {
                    std::lock_guard<std::mutex> g(mu);
                    rx.insert(rx.end(), b, b + n);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if ((n < 0 && errno == EAGAIN) || n == 0) return Line::up;
            err = sys_error("read()");
            return Line::failed;
        }
    }

    void corrupt(std::vector<uint8_t>& bytes) {
        if (opt.corrupt_rate <= 0) return;
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::uniform_int_distribution<int> change(1, 255);
        for (auto& b : bytes)
            if (chance(rng) < opt.corrupt_rate) b = uint8_t(b ^ change(rng));
    }

    // Writes the first count bytes of an answer, paced to the line rate: as
    // a UART would, a chunk (about 10 ms of line time) is handed over once
    // its last byte would have left, at t0 + (end of chunk) / rate, so the
    // deadlines never drift from the start of the answer.
    Line send(const std::vector<uint8_t>& bytes, size_t count) {
        size_t slot = 0;
        if (opt.record) {
            std::lock_guard<std::mutex> g(mu);
            tx.emplace_back();
            slot = tx.size() - 1;
        }
        double rate = std::max(1u, opt.baud) / 10.0;
        size_t chunk = opt.pace ? std::max<size_t>(1, size_t(rate / 100)) : 65536;
        auto t0 = Clock::now();
        auto due = [&](size_t i) {
            return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
        };
        size_t off = 0;
        while (off < count) {
            size_t len = std::min(chunk, count - off);
            Line l;
            if (opt.pace && (l = sleep_until(due(off + len))) != Line::up) return l;
            short rev;
            if ((l = wait(POLLOUT, -1, &rev)) != Line::up) return l;
            if (!pc_opens) return Line::pc_closed;  // nobody to read it: it would wait for the next open
            if (!(rev & POLLOUT)) continue;
            // Recorded before it leaves, then trimmed to what left: the PC
            // may have read it all before this thread runs again, and an
            // observer must never see less than the PC has.
            if (opt.record) {
                std::lock_guard<std::mutex> g(mu);
                tx[slot].insert(tx[slot].end(), bytes.begin() + off, bytes.begin() + off + len);
            }
            ssize_t n = ::write(master, bytes.data() + off, len);
            if (opt.record && size_t(n < 0 ? 0 : n) < len) {
                std::lock_guard<std::mutex> g(mu);
                tx[slot].resize(tx[slot].size() - (len - size_t(n < 0 ? 0 : n)));
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                err = sys_error("write()");
                return Line::failed;
            }
            off += size_t(n);
        }
        return Line::up;
    }

    Line hang_up() {
        log("hanging up the line");
        ::close(master);
        ::close(keep);
        master = keep = -1;
        return Line::hung_up;
    }

    // The next frame's picture, and for a JPEG file sent as it is its stream.
    Picture next_picture(const std::vector<uint8_t>** stream) {
        unsigned ch = cfg.type == 1 || cfg.type == 2 || cfg.type == 3 ? 1 : 3;
        *stream = nullptr;
        Picture p;
        if (sources.empty()) {
            p = test_pattern(cfg.width, cfg.height, ch, shown);
        } else {
            const Source& src = sources[shown % sources.size()];
            if (cfg.type == 7 && !src.stream.empty()) {
                p = src.stream_rgb;
                *stream = &src.stream;
            } else {
                p = fit_picture(src.picture, cfg.width, cfg.height, ch, opt.crop);
            }
        }
        ++shown;
        return p;
    }

    std::vector<uint8_t> frame_bytes(const Picture& pic, const std::vector<uint8_t>* stream) {
        size_t n = size_t(pic.width) * pic.height;
        const uint8_t* px = pic.pixels.data();
        std::vector<uint8_t> out;
        switch (cfg.type) {
        case 1: out = pack_gray2(px, n); break;
        case 2: out = pack_gray4(px, n); break;
        case 3: out.assign(px, px + n); break;
        case 5: out = pack_rgb12(px, n); break;
        case 6: out = pack_rgb16(px, n); break;
        case 7: {
            std::vector<uint8_t> s = stream ? *stream : compress_jpeg(pic, opt.quality);
            if (opt.corrupt_jpeg) {
                damage_header(s);
                damage_entropy(s);
            }
            if (opt.corrupt_entropy) damage_entropy(s);
            if (opt.no_eoi && s.size() >= 2) s.resize(s.size() - 2);
            out = opt.noise;
            out.insert(out.end(), s.begin(), s.end());
            if (!opt.no_fill && !opt.no_eoi) out.resize(out.size() + (4 - s.size() % 4) % 4, 0x00);
            break;
        }
        }
        if (cfg.type != 7 && opt.short_raw >= 0 && size_t(opt.short_raw) < out.size()) out.resize(size_t(opt.short_raw));
        return out;
    }

    Line answer_configure(uint8_t hi, uint8_t lo) {
        BoardConfig c = decode_config_word(uint16_t(hi << 8 | lo));
        if (!c.valid) {
            log("received configure " + hex(&inbuf[2], 2) + ": not a valid configuration word, ignored");
            return Line::up;
        }
        cfg = c;
        {
            std::lock_guard<std::mutex> g(mu);
            last_cfg = c;
        }
        log("received configure " + hex(&inbuf[2], 2) + ": " + type_name(c.type) + " " + std::to_string(c.width) +
            "x" + std::to_string(c.height) + " " + mode_name(c.mode));
        std::vector<uint8_t> echo;
        switch (opt.echo) {
        case EchoFault::none: echo = {hi, lo}; break;
        case EchoFault::swapped: echo = {lo, hi}; break;
        case EchoFault::one_byte: echo = {hi}; break;
        case EchoFault::silent: break;
        }
        if (echo.empty()) {
            log("sent no echo");
            return Line::up;
        }
        Line l;
        if (opt.stall_s > 0 && (l = sleep_for(opt.stall_s)) != Line::up) return l;
        corrupt(echo);
        if ((l = send(echo, echo.size())) != Line::up) return l;
        log("sent echo " + hex(echo.data(), echo.size()));
        return Line::up;
    }

    Line answer_capture() {
        if (!cfg.valid) {
            log("received capture before any configuration, ignored");
            return Line::up;
        }
        log("received capture");
        Line l;
        if (opt.stall_s > 0 && (l = sleep_for(opt.stall_s)) != Line::up) return l;
        const std::vector<uint8_t>* stream;
        Picture pic = next_picture(&stream);
        std::vector<uint8_t> bytes = frame_bytes(pic, stream);
        corrupt(bytes);
        unsigned long number = shown;
        std::string what = "frame " + std::to_string(number) + ": " + type_name(cfg.type) + " " +
                           std::to_string(cfg.width) + "x" + std::to_string(cfg.height);
        if (stream) what += " (a " + std::to_string(pic.width) + "x" + std::to_string(pic.height) + " file as it is)";
        if (opt.hangup_mid >= 0 && frames_whole() == (unsigned long)opt.hangup_mid) {
            size_t half = bytes.size() / 2;
            if ((l = send(bytes, half)) != Line::up) return l;
            log("sent half of " + what + ", " + std::to_string(half) + " of " + std::to_string(bytes.size()) + " bytes");
            if ((l = sleep_for(kHangupGraceS)) != Line::up) return l;
            return hang_up();
        }
        // Counted before it leaves, for the same reason as in send(), and
        // taken back when it could not leave whole.
        {
            std::lock_guard<std::mutex> g(mu);
            ++frames;
            if (opt.record) pics.push_back(pic);
        }
        if ((l = send(bytes, bytes.size())) != Line::up) {
            std::lock_guard<std::mutex> g(mu);
            --frames;
            if (opt.record) pics.pop_back();
            return l;
        }
        log("sent " + what + ", " + std::to_string(bytes.size()) + " bytes");
        return Line::up;
    }

    unsigned long frames_whole() {
        std::lock_guard<std::mutex> g(mu);
        return frames;
    }

    // Answers every whole command in inbuf; resynchronises on 0xAA.
    Line handle_commands() {
        for (;;) {
            auto lead = std::find(inbuf.begin(), inbuf.end(), uint8_t(0xAA));
            if (lead != inbuf.begin()) {
                size_t n = size_t(lead - inbuf.begin());
                log("received " + std::to_string(n) + " unknown byte" + (n == 1 ? "" : "s") + " (" +
                    hex(inbuf.data(), n) + "), dropped");
                inbuf.erase(inbuf.begin(), lead);
            }
            if (inbuf.size() < 2) return Line::up;
            uint8_t kind = inbuf[1];
            if (kind != 0xCC && kind != 0x01) {
                log("received unknown command AA " + hex(&kind, 1) + ", dropped");
                inbuf.erase(inbuf.begin());
                continue;
            }
            if (inbuf.size() < 4) return Line::up;
            if (kind == 0x01 && (inbuf[2] || inbuf[3])) {
                log("received unknown command " + hex(inbuf.data(), 4) + ", dropped");
                inbuf.erase(inbuf.begin());
                continue;
            }
            if (opt.hangup_after >= 0 && frames_whole() >= (unsigned long)opt.hangup_after) return hang_up();
            Line l = kind == 0xCC ? answer_configure(inbuf[2], inbuf[3]) : answer_capture();
            if (l != Line::up) return l;
            inbuf.erase(inbuf.begin(), inbuf.begin() + 4);
        }
    }

    void serve() {
        if (!opened || closed) return;
        log("serving " + dev);
        for (;;) {
            Line l = receive();
            if (l == Line::up) l = handle_commands();
            if (l == Line::pc_closed) continue;  // what it sent last is not answered
            if (l == Line::stopping) log("stopping");
            if (l == Line::failed) log(err);
            if (l != Line::up) return;
        }
    }

    bool open() {
        if (opened) return fail("already open");
        for (const auto& path : opt.pictures) {
            Source src;
            std::vector<uint8_t> data;
            std::string e;
            if (!read_file(path, data, e) || !decode_picture(path, data, src.picture, e))
                return fail("cannot read picture " + e);
            if (opt.jpeg_as_is && is_jpeg_file(data)) {
                size_t end = jpeg_stream_end(data);
                if (!end) return fail("cannot read picture " + path + ": no end marker (FF D9) in the JPEG stream");
                src.stream.assign(data.begin(), data.begin() + long(end));
                src.stream_rgb = fit_picture(src.picture, src.picture.width, src.picture.height, 3, false);
            }
            sources.push_back(std::move(src));
        }

        // 1. The pair, with the PC side raw before anyone can open it.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return fail(sys_error("posix_openpt()"));
        char name[128];
        if (grantpt(master) < 0) return close_after(sys_error("grantpt()"));
        if (unlockpt(master) < 0) return close_after(sys_error("unlockpt()"));
        if (ptsname_r(master, name, sizeof name) != 0) return close_after(sys_error("ptsname_r()"));
        slave = name;
        keep = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (keep < 0) return close_after(sys_error(("open(" + slave + ")").c_str()));
        termios t;
        if (tcgetattr(keep, &t) < 0) return close_after(sys_error("tcgetattr()"));
        cfmakeraw(&t);
        cfsetspeed(&t, B38400);
        if (tcsetattr(keep, TCSANOW, &t) < 0) return close_after(sys_error("tcsetattr()"));

        // 2. Non-blocking master, wake-up pipe, the watch on the PC's opens
        // and closes (set before anyone can know the device's name).
        int fl = fcntl(master, F_GETFL);
        if (fl < 0 || fcntl(master, F_SETFL, fl | O_NONBLOCK) < 0) return close_after(sys_error("fcntl()"));
        if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) < 0) return close_after(sys_error("pipe2()"));
        notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (notify < 0) return close_after(sys_error("inotify_init1()"));
        if (inotify_add_watch(notify, name, IN_OPEN | IN_CLOSE) < 0)
            return close_after(sys_error("inotify_add_watch()"));

        // 3. The link; a stale symbolic link from an earlier run is replaced.
        dev = slave;
        if (!opt.link.empty()) {
            struct stat st;
            if (lstat(opt.link.c_str(), &st) == 0) {
                if (!S_ISLNK(st.st_mode)) return close_after(opt.link + " exists and is not a symbolic link");
                if (unlink(opt.link.c_str()) < 0) return close_after(sys_error(("unlink(" + opt.link + ")").c_str()));
            }
            if (symlink(slave.c_str(), opt.link.c_str()) < 0)
                return close_after(sys_error(("symlink(" + opt.link + ")").c_str()));
            link_made = opt.link;
            dev = opt.link;
        }
        opened = true;
        return true;
    }

    bool close_after(const std::string& msg) {
        close_all();
        return fail(msg);
    }

    void close_all() {
        if (!link_made.empty()) {
            char target[256];
            ssize_t n = readlink(link_made.c_str(), target, sizeof target - 1);
            if (n >= 0 && slave == std::string(target, size_t(n))) unlink(link_made.c_str());
            link_made.clear();
        }
        for (int* fd : {&master, &keep, &wake[0], &wake[1], &notify})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (opened) closed = true;
    }

    void request_stop() {
        int saved = errno;
        stopping = true;
        if (wake[1] >= 0) {
            ssize_t r = ::write(wake[1], "x", 1);
            (void)r;
        }
        errno = saved;
    }
};

BoardSim::BoardSim(const SimOptions& options) : impl(new Impl(options)) {}

BoardSim::~BoardSim() {
    stop();
    delete impl;
}

bool BoardSim::open() { return impl->open(); }
const std::string& BoardSim::device() const { return impl->dev; }
const std::string& BoardSim::error() const { return impl->err; }

bool BoardSim::start() {
    if (!impl->opened || impl->closed) return impl->fail("not open");
    if (impl->thread.joinable()) return impl->fail("already serving");
    impl->thread = std::thread([this] { impl->serve(); });
    return true;
}

void BoardSim::stop() {
    impl->request_stop();
    if (impl->thread.joinable()) impl->thread.join();
    impl->close_all();
}

void BoardSim::serve() { impl->serve(); }
void BoardSim::request_stop() { impl->request_stop(); }

std::vector<uint8_t> BoardSim::received() const {
    std::lock_guard<std::mutex> g(impl->mu);
    return impl->rx;
}

std::vector<std::vector<uint8_t>> BoardSim::answers() const {
    std::lock_guard<std::mutex> g(impl->mu);
    return impl->tx;
}

std::vector<Picture> BoardSim::pictures_sent() const {
    std::lock_guard<std::mutex> g(impl->mu);
    return impl->pics;
}

unsigned long BoardSim::frames_sent() const {
    std::lock_guard<std::mutex> g(impl->mu);
    return impl->frames;
}

BoardConfig BoardSim::config() const {
    std::lock_guard<std::mutex> g(impl->mu);
    return impl->last_cfg;
}

}  // namespace vornsim
