// Pictures: files read and decoded, fitting to a frame, the test pattern.
#include "picture.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "vornUtils.h"

#include <algorithm>
#include <cctype>

namespace vornsim {

namespace {

uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t((77u * r + 150u * g + 29u * b + 128u) >> 8);
}

bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = strerror(errno);
        return false;
    }
    data.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = strerror(errno);  // a directory: EISDIR
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

// Pictures larger than this are refused before anything is allocated for
// them: a small file can declare a picture of 65500 x 65500 pixels.
const unsigned long long kMaxPixels = 1ull << 26;

// Through the reader's returning decode, which never ends the process: red,
// green, blue, a gray stream with the three bytes equal.
bool decode_jpeg_file(const std::vector<uint8_t>& data, Picture& out, std::string& err) {
    VornJpegReport r;
    if (!vorn_JPEG_decode(data.data(), data.size(), nullptr, 0, &r)) {
        err = r.message;
        return false;
    }
    unsigned long long n = (unsigned long long)r.width * (unsigned long long)r.height;
    if (!n || n > kMaxPixels) {
        err = "picture of " + std::to_string(r.width) + "x" + std::to_string(r.height) + " pixels is too large";
        return false;
    }
    Picture pic;
    pic.width = unsigned(r.width);
    pic.height = unsigned(r.height);
    pic.channels = 3;
    pic.pixels.resize(size_t(n) * 3);
    if (!vorn_JPEG_decode(data.data(), data.size(), pic.pixels.data(), pic.pixels.size(), &r)) {
        err = r.message;
        return false;
    }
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

bool read_picture_file(const std::string& path, PictureFile& out, std::string& err) {
    PictureFile f;
    if (!read_file(path, f.bytes, err)) return false;
    const std::vector<uint8_t>& data = f.bytes;
    bool ok;
    f.jpeg = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    if (f.jpeg)
        ok = decode_jpeg_file(data, f.picture, err);
    else if (data.size() >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6'))
        ok = decode_pnm(data, f.picture, err);
    else {
        err = "not a JPEG, binary PPM (P6) or binary PGM (P5) file";
        ok = false;
    }
    if (ok) out = std::move(f);
    return ok;
}

bool load_picture(const std::string& path, Picture& out, std::string& err) {
    PictureFile f;
    if (!read_picture_file(path, f, err)) {
        err = path + ": " + err;
        return false;
    }
    out = std::move(f.picture);
    return true;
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

}  // namespace vornsim
