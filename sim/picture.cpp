// Pictures: files read and decoded, fitting to a frame, the test pattern.
#include "picture.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <png.h>

#include "vornUtils.h"

#include <algorithm>
#include <cctype>

namespace vornsim {

namespace {

// The weights add up to 256, so the shift by 8 divides them out and white stays 255. The 128
// rounds to nearest: pure red gives (77 * 255 + 128) >> 8 = 77.
uint8_t luma(uint8_t r, uint8_t g, uint8_t b)
{
    return uint8_t((77u * r + 150u * g + 29u * b + 128u) >> 8);
}

// Reads to the end of the file in pieces. On failure err holds only the system's reason, without
// the path, which load_picture() puts in front; data may then hold part of the file.
bool read_file(const std::string& path, std::vector<uint8_t>& data, std::string& err)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = strerror(errno);
        return false;
    }
    data.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Taken before close(), which may change errno.
            err = strerror(errno);  // a directory: EISDIR
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

// Pictures larger than this are refused before anything is allocated for
// them: a small file can declare a picture of 65500 x 65500 pixels.
const unsigned long long kMaxPixels = 1ull << 26;

// Everything a CMYK decode changes lives here, outside the function that
// calls setjmp, so its values are defined after the jump back.
struct CmykDecode {
    VornJpegError err;
    jpeg_decompress_struct cinfo;
    std::vector<uint8_t> row;
};

// A CMYK or YCCK stream, which the reader's decode does not turn into RGB,
// decoded to CMYK and taken as the inverted CMYK of Adobe's files (what
// ImageMagick writes): red is C * K / 255, and so on.
bool decode_cmyk(CmykDecode* d, const std::vector<uint8_t>& data, Picture& pic)
{
    // The error handler goes in before jpeg_create_decompress(), which may already report an error
    // through it.
    d->cinfo.err = vorn_jpeg_returning_error(&d->err);
    // A decoder error comes back here as a second, non-zero return. Nothing is released on this
    // path or on the short read below: decode_jpeg_file() destroys cinfo whatever the outcome.
    if (setjmp(d->err.jump))
        return false;
    jpeg_create_decompress(&d->cinfo);
    vorn_jpeg_mem_src(&d->cinfo, const_cast<uint8_t*>(data.data()), unsigned(data.size()));
    jpeg_read_header(&d->cinfo, TRUE);
    // jpeg_read_header() picks a default output space, so the choice must come after it, and
    // before jpeg_start_decompress(), which fixes the conversion. libjpeg turns YCCK into CMYK
    // itself.
    d->cinfo.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&d->cinfo);
    d->row.resize(size_t(d->cinfo.output_width) * 4);
    // The caller has already sized pixels to width * height * 3 from the first decode's report;
    // nothing here checks that bound.
    uint8_t* out = pic.pixels.data();
    while (d->cinfo.output_scanline < d->cinfo.output_height) {
        JSAMPROW r = d->row.data();
        if (jpeg_read_scanlines(&d->cinfo, &r, 1) != 1)
            return false;
        // Adding 127 rounds the division to nearest: C = 100 and K = 201 give (20100 + 127) / 255
        // = 79, where plain division gives 78. K = 255 leaves the colour unchanged.
        for (size_t x = 0; x < d->cinfo.output_width; ++x, out += 3)
            for (int c = 0; c < 3; ++c)
                out[c] = uint8_t((d->row[x * 4 + c] * d->row[x * 4 + 3] + 127) / 255);
    }
    jpeg_finish_decompress(&d->cinfo);
    return true;
}

// Through the reader's returning decode, which never ends the process: red,
// green, blue, a gray stream with the three bytes equal.
bool decode_jpeg_file(const std::vector<uint8_t>& data, Picture& out, std::string& err)
{
    VornJpegReport r;
    // This first call has no pixel buffer; it is made for the size and colour space, on which the
    // limit, the allocation and the choice of decoder below depend.
    if (!vorn_JPEG_try_decode(data.data(), data.size(), nullptr, 0, &r)) {
        err = r.message;
        return false;
    }
    // Multiplied in 64 bits, so a huge declared size cannot wrap to a small one. 8192 x 8192 is
    // exactly the limit and still passes.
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
    if (r.color_space == JCS_CMYK || r.color_space == JCS_YCCK) {
        CmykDecode d;
        bool ok = decode_cmyk(&d, data, pic);
        // Needed after success and failure alike, since decode_cmyk() may have left by a jump in
        // mid-decode.
        jpeg_destroy_decompress(&d.cinfo);
        if (!ok) {
            // An empty message means that no decoder error was recorded, which leaves the case
            // where jpeg_read_scanlines() delivered no row.
            err = d.err.message[0] ? d.err.message : "the decoder stopped before the last row";
            return false;
        }
        // The result is handed over only once complete, so a failed decode leaves the caller's
        // picture as it was.
        out = std::move(pic);
        return true;
    }
    if (!vorn_JPEG_try_decode(data.data(), data.size(), pic.pixels.data(), pic.pixels.size(), &r)) {
        err = r.message;
        return false;
    }
    out = std::move(pic);
    return true;
}

// Everything a PNG decode changes lives here, outside the function that
// calls setjmp, so its values are defined after libpng's jump back.
struct PngRead {
    const std::vector<uint8_t>* data = nullptr;
    // Never exceeds data->size(), so the subtraction in png_read_memory() cannot wrap.
    size_t pos = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = "";
    std::vector<uint8_t> samples;  // rows as libpng gives them, 8 or 16 bits a sample
    // Pointers into samples, one a row; resizing samples would leave them dangling.
    std::vector<png_bytep> rows;
    unsigned width = 0, height = 0, channels = 0, depth = 0;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n)
{
    PngRead* r = static_cast<PngRead*>(png_get_io_ptr(png));
    // Compares what is left with n instead of adding n to pos, which could overflow. png_error()
    // does not return, so the copy runs only when all n bytes are there.
    if (r->data->size() - r->pos < n)
        png_error(png, "file cut short");
    memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

// libpng requires that its error handler not return. The jump lands at the setjmp in png_decode(),
// and the text waits in message, cut to 255 characters if longer, for decode_png() to report.
void png_fail(png_structp png, png_const_charp msg)
{
    PngRead* r = static_cast<PngRead*>(png_get_error_ptr(png));
    snprintf(r->message, sizeof r->message, "%s", msg);
    png_longjmp(png, 1);
}

// Without a handler of its own, libpng would print warnings on standard error.
void png_quiet_warning(png_structp, png_const_charp) {}

// Any PNG as 8 or 16-bit gray or red, green, blue: palettes and small gray
// depths expanded, alpha (also from a transparency chunk) left out.
bool png_decode(PngRead* r)
{
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_set_read_fn(r->png, r, png_read_memory);
    png_read_info(r->png, r->info);
    unsigned long long n =
        (unsigned long long)png_get_image_width(r->png, r->info) * png_get_image_height(r->png, r->info);
    // Checked between the header and the first resize, so an oversized picture costs no pixel
    // memory. The error takes the same jump as libpng's own.
    if (n > kMaxPixels)
        png_error(r->png, "picture too large");
    png_set_expand(r->png);
    // Expanding turns a transparency chunk into an alpha channel, which this drops again;
    // otherwise two or four channels would come out, and decode_png() refuses those.
    png_set_strip_alpha(r->png);
    png_set_interlace_handling(r->png);
    // Makes the getters below describe the rows after the conversions above. The buffers are sized
    // from them: a 16-bit colour row of 100 pixels takes 600 bytes, whatever the file's own
    // layout.
    png_read_update_info(r->png, r->info);
    r->width = png_get_image_width(r->png, r->info);
    r->height = png_get_image_height(r->png, r->info);
    r->channels = png_get_channels(r->png, r->info);
    r->depth = png_get_bit_depth(r->png, r->info);
    size_t row_bytes = png_get_rowbytes(r->png, r->info);
    r->samples.resize(row_bytes * r->height);
    r->rows.resize(r->height);
    for (unsigned y = 0; y < r->height; ++y)
        r->rows[y] = r->samples.data() + y * row_bytes;
    png_read_image(r->png, r->rows.data());
    // Reads on to the closing chunk, so a file cut off after its pixel data is refused too.
    png_read_end(r->png, nullptr);
    return true;
}

bool decode_png(const std::vector<uint8_t>& data, Picture& out, std::string& err)
{
    PngRead r;
    r.data = &data;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_fail, png_quiet_warning);
    if (r.png)
        r.info = png_create_info_struct(r.png);
    bool ok = r.info && png_decode(&r);
    // Runs on every outcome. The samples, sizes and message belong to r, not to libpng, and stay
    // usable below.
    png_destroy_read_struct(&r.png, r.info ? &r.info : nullptr, nullptr);
    if (!ok || (r.channels != 1 && r.channels != 3) || (r.depth != 8 && r.depth != 16)) {
        err = std::string("bad PNG file: ") + (r.message[0] ? r.message : "unexpected sample layout");
        return false;
    }
    Picture pic;
    pic.width = r.width;
    pic.height = r.height;
    pic.channels = r.channels;
    // Counts samples, not bytes. At 8 or 16 bits a sample the rows have no padding, so one running
    // index covers the whole picture. Sixteen-bit 0x8000 becomes 32768 * 255 / 65535 = 127.
    size_t count = size_t(r.width) * r.height * r.channels;
    pic.pixels.resize(count);
    // Sixteen-bit samples (high byte first) scale as a PPM's do.
    for (size_t i = 0; i < count; ++i)
        pic.pixels[i] = r.depth == 8
                            ? r.samples[i]
                            : uint8_t(((unsigned long)r.samples[2 * i] << 8 | r.samples[2 * i + 1]) * 255 / 65535);
    out = std::move(pic);
    return true;
}

// Binary PPM or PGM: magic, width, height, maxval (comments allowed), one
// blank, then samples of one byte (maxval < 256) or two, high byte first.
bool decode_pnm(const std::vector<uint8_t>& data, Picture& out, std::string& err)
{
    // Past the two magic bytes, which read_picture_file() has already checked.
    size_t pos = 2;
    unsigned long field[3];
    for (int f = 0; f < 3; ++f) {
        // Goes round again after a comment, as more blanks or another comment may follow it.
        for (;;) {
            while (pos < data.size() && isspace(data[pos]))
                ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n')
                    ++pos;
                continue;
            }
            break;
        }
        if (pos >= data.size() || !isdigit(data[pos])) {
            err = "bad PNM header";
            return false;
        }
        unsigned long v = 0;
        // The bound keeps v from overflowing: it stops at 999999 at most. Digits left over would
        // be taken for the next field, but a value that large is refused anyway.
        while (pos < data.size() && isdigit(data[pos]) && v < 100000)
            v = v * 10 + (data[pos++] - '0');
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
    // pos is one past the end when the file stops right after maxval, hence the first test: the
    // subtraction would wrap. As the samples must be present in the file, the allocation below
    // cannot exceed the file's size, and kMaxPixels is not needed.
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
        // Scales to 0..255: with maxval 15, a sample of 7 gives 7 * 255 / 15 = 119. A sample above
        // maxval counts as maxval, or the result would not fit the byte.
        pic.pixels[i] = uint8_t(std::min(v, maxval) * 255 / maxval);
    }
    out = std::move(pic);
    return true;
}

}  // namespace

// Draws eight colour bars, a square of inverted colours that moves 4 pixels right a frame, and a
// bottom band showing the frame number in binary. The same arguments give the same picture. At 320
// x 240 the band takes the last 30 rows, and the square has a side of 70 and starts at row 70.
Picture test_pattern(unsigned width, unsigned height, unsigned channels, unsigned long frame)
{
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    Picture pic;
    pic.width = width;
    pic.height = height;
    pic.channels = channels == 1 ? 1 : 3;
    pic.pixels.resize(size_t(width) * height * pic.channels);
    // An empty picture must leave here: with height 0, band would be 1 and band_top would wrap.
    if (!width || !height)
        return pic;

    unsigned band = std::max(1u, height / 8);
    unsigned band_top = height - band;
    unsigned side = std::max(2u, band_top / 3);
    // At least 1, so the remainder below is defined; a square as wide as the picture or wider
    // stays at the left edge.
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
                // Bit 0 is leftmost: frame 5 lights cells 0 and 2. Sixteen cells may not fill the
                // width (at 100 pixels they cover 96), and the columns beyond them stay black.
                uint8_t v = bit < 16 && (counter >> bit & 1) ? 255 : 0;
                rgb[0] = rgb[1] = rgb[2] = v;
            } else {
                const uint8_t* c = bars[x * 8 / width];
                bool in_square = x >= sq_x && x < sq_x + side && y >= sq_y && y < sq_y + side;
                for (int k = 0; k < 3; ++k)
                    rgb[k] = in_square ? uint8_t(255 - c[k]) : c[k];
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

// The leading bytes choose the decoder; the file's name plays no part. out receives the file's
// bytes and the picture together, and only on success.
bool read_picture_file(const std::string& path, PictureFile& out, std::string& err)
{
    PictureFile f;
    if (!read_file(path, f.bytes, err))
        return false;
    const std::vector<uint8_t>& data = f.bytes;
    bool ok;
    f.jpeg = data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    if (f.jpeg)
        ok = decode_jpeg_file(data, f.picture, err);
    else if (data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0)
        ok = decode_png(data, f.picture, err);
    else if (data.size() >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6'))
        ok = decode_pnm(data, f.picture, err);
    else {
        err = "not a JPEG, PNG, binary PPM (P6) or binary PGM (P5) file";
        ok = false;
    }
    if (ok)
        out = std::move(f);
    return ok;
}

bool load_picture(const std::string& path, Picture& out, std::string& err)
{
    PictureFile f;
    if (!read_picture_file(path, f, err)) {
        err = path + ": " + err;
        return false;
    }
    out = std::move(f.picture);
    return true;
}

// With crop, pixels keep their size and the centres are aligned; otherwise the picture is
// stretched to the frame by nearest pixel, without keeping its proportions.
Picture fit_picture(const Picture& pic, unsigned width, unsigned height, unsigned channels, bool crop)
{
    Picture out;
    out.width = width;
    out.height = height;
    out.channels = channels == 1 ? 1 : 3;
    // Zeros make the black border that a smaller picture leaves when cropping, and the whole frame
    // when the picture is empty.
    out.pixels.assign(size_t(width) * height * out.channels, 0);
    if (!pic.width || !pic.height)
        return out;
    // Signed, since a picture smaller than the frame gives a negative offset: 200 pixels in 320
    // give -60, so columns 0 to 59 stay black and column 60 shows the picture's first.
    long off_x = (long(pic.width) - long(width)) / 2, off_y = (long(pic.height) - long(height)) / 2;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            long sx, sy;
            if (crop) {
                sx = x + off_x;
                sy = y + off_y;
                if (sx < 0 || sy < 0 || sx >= long(pic.width) || sy >= long(pic.height))
                    continue;
            } else {
                // The product is taken in 64 bits, and x < width keeps the result inside the
                // picture: from 100 pixels to 320, column 319 reads 31900 / 320 = 99, the last
                // one.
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
