// Encoders of a delivered frame into memory.
#include "vornEncode.h"

#include <png.h>
#include <setjmp.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <new>
#include <utility>

#include "vornUtils.h"
#include "vornWire.h"

namespace {

// Writes rows of 8-bit samples as PNG, JPEG, PNM or plain full-range bytes, and turns pictures by
// 90-degree steps and mirrors. The public functions that fill a vector empty it first, so their
// input must not point into it, then report success as a bool. PNG and JPEG output goes through
// library callbacks that append to that vector, and library errors come back by longjmp into a
// helper holding no object with a destructor. A packed raw type reaches JPEG by way of full-range
// samples. A JPEG stream is turned without loss where TurboJPEG can, otherwise its decoded pixels
// are turned and encoded again.
bool frame_ok(const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height)
{
    return frame && width > 0 && height > 0 && width <= frame_width;
}

inline unsigned char widen(unsigned v, unsigned bits)
{
    return vorn_widen_sample(v, bits);
}

bool sample_bits(unsigned type, unsigned bits[3], unsigned& channels)
{
    return vorn_sample_bits(type, bits, channels);
}

// --- PNG --------------------------------------------------------------------

void png_append(png_structp png, png_bytep data, png_size_t n)
{
    auto* out = (std::vector<unsigned char>*)png_get_io_ptr(png);
    bool full = false;
    try {
        // An exception must not unwind through libpng's C frames, so a failed allocation becomes a
        // flag here and then a png_error, which lands at the setjmp in png_encode.
        out->insert(out->end(), data, data + n);
    } catch (const std::bad_alloc&) {
        full = true;
    }
    // The library's longjmp leaves from here, never from inside the handler.
    if (full)
        png_error(png, "out of memory");
}

// Handing libpng a null flush function would select its default, which treats the io pointer as a
// FILE; here that pointer is a vector.
void png_no_flush(png_structp) {}

// Without a handler of its own libpng prints its warnings to stderr.
void png_quiet_warning(png_structp, png_const_charp) {}

// Runs the libpng steps in a frame of their own: a longjmp from the library
// must not cross an object with a destructor.
bool png_encode(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                unsigned channels, const unsigned bits[3], bool packed, std::vector<unsigned char>* out,
                unsigned char* row)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet_warning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // Both pointers get their values before setjmp and keep them afterwards, so they are still
    // defined when an error jumps back here. From this line on, a libpng error ends in this
    // branch.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, out, png_append, png_no_flush);
    int depth = packed ? (int)bits[0] : 8;
    png_set_IHDR(png, info, width, height, depth, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Only RGB gets here, since gray below 8 bits is packed. The samples are stored as 8 bits, and
    // sBIT records how many of them were significant, for example 5, 6 and 5 for COLOR_RGB16.
    if (!packed && bits[0] < 8) {
        png_color_8 sig;
        memset(&sig, 0, sizeof sig);
        sig.red = (png_byte)bits[0];
        sig.green = (png_byte)bits[1];
        sig.blue = (png_byte)bits[2];
        sig.gray = (png_byte)bits[0];
        png_set_sBIT(png, info, &sig);
    }
    // Writes the chunks set so far, so IHDR and sBIT must be in place before it and the rows can
    // only follow it.
    png_write_info(png, info);

    // Rows lie frame_width pixels apart even when fewer are encoded: with frame_width 800, width
    // 640 and 3 channels, each row starts 2400 bytes after the last and 1920 of them are used.
    const size_t stride = (size_t)frame_width * channels;
    for (unsigned y = 0; y < height; ++y) {
        // The values the file holds (vorn_png_values), then packed where
        // the depth is below 8 bits.
        vorn_png_values(type, frame + y * stride, width, row);
        if (packed) {
            // Samples of k bits, first pixel in the high bits of each byte.
            const unsigned k = bits[0], per_byte = 8 / k;
            for (unsigned x = 0; x < width; ++x) {
                // Packing runs in place. The byte written, x / per_byte, is never ahead of x, and
                // the sample is read before its byte is cleared, so no unread sample is lost.
                const unsigned char v = row[x];
                if (x % per_byte == 0)
                    row[x / per_byte] = 0;
                // With k = 2 the shifts are 6, 4, 2 and 0, so the values 1, 2, 3, 0 become 01 10
                // 11 00, or 0x6C. A last byte that is only part used keeps zeros in its low bits.
                row[x / per_byte] |= (unsigned char)(v << (8 - k * (x % per_byte + 1)));
            }
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// --- JPEG -------------------------------------------------------------------

// The destination appends to the caller's vector in blocks.
struct JpegDest {
    // Must stay the first member: libjpeg hands back only a pointer to it, which the callbacks
    // cast to the whole JpegDest.
    struct jpeg_destination_mgr pub;
    std::vector<unsigned char>* out;
    size_t used;  // bytes of *out that hold the file
};

const size_t kJpegBlock = 16384;

// Called by jpeg_start_compress. The vector's size is the room offered to the library, not the
// length of the file, until jpeg_dest_term trims it.
void jpeg_dest_init(j_compress_ptr cinfo)
{
    JpegDest* d = (JpegDest*)cinfo->dest;
    d->out->resize(kJpegBlock);
    d->used = 0;
    d->pub.next_output_byte = d->out->data();
    d->pub.free_in_buffer = d->out->size();
}

boolean jpeg_dest_empty(j_compress_ptr cinfo)
{
    // Called with the whole buffer full (free_in_buffer is not to be trusted).
    JpegDest* d = (JpegDest*)cinfo->dest;
    d->used = d->out->size();
    bool full = false;
    try {
        d->out->resize(d->used + kJpegBlock);
    } catch (const std::bad_alloc&) {
        full = true;
    }
    if (full)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    // Growing may have moved the vector's storage, so the write pointer is taken afresh from
    // data(), just past the bytes already written.
    d->pub.next_output_byte = d->out->data() + d->used;
    d->pub.free_in_buffer = kJpegBlock;
    return TRUE;
}

void jpeg_dest_term(j_compress_ptr cinfo)
{
    JpegDest* d = (JpegDest*)cinfo->dest;
    // Cuts off the unused tail of the last block. A file of 40000 bytes has grown the vector to
    // three blocks, 49152 bytes, with 9152 still free, which leaves 40000.
    d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

bool jpeg_encode(const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height, unsigned channels,
                 int quality, JpegDest* dest)
{
    struct jpeg_compress_struct cinfo;
    // The decoder's returning error manager: a failure jumps back here, and
    // nothing is printed.
    VornJpegError jerr;
    cinfo.err = vorn_jpeg_returning_error(&jerr);
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    dest->pub.init_destination = jpeg_dest_init;
    dest->pub.empty_output_buffer = jpeg_dest_empty;
    dest->pub.term_destination = jpeg_dest_term;
    cinfo.dest = &dest->pub;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = (int)channels;
    // The input colour space has to be known before jpeg_set_defaults, which derives the file's
    // colour space from it. The quality follows the defaults because they set one of their own.
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = (size_t)frame_width * channels;
    // The library advances next_scanline itself as it accepts rows, so it serves as both loop
    // counter and row index.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(frame + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

bool vorn_encode_png(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                     std::vector<unsigned char>& out)
{
    out.clear();
    unsigned bits[3], channels;
    if (!frame_ok(frame, frame_width, width, height) || !sample_bits(type, bits, channels))
        return false;
    // Gray of 2 and 4 bits keeps its own depth; PNG has no RGB below 8 bits.
    bool packed = channels == 1 && bits[0] < 8;
    bool ok = false;
    try {
        // One byte per sample, as vorn_png_values writes them; packing then only shrinks the row.
        // The buffer is owned here so that a longjmp inside png_encode does not skip its
        // destructor.
        std::vector<unsigned char> row((size_t)width * channels);
        ok = png_encode(type, frame, frame_width, width, height, channels, bits, packed, &out, row.data());
    } catch (const std::bad_alloc&) {
    }
    // A failure part way leaves the start of a file in the vector; the caller gets an empty one
    // instead.
    if (!ok)
        out.clear();
    return ok;
}

bool vorn_encode_jpeg(const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                      unsigned channels, int quality, std::vector<unsigned char>& out)
{
    out.clear();
    // Quality runs from 1 to 100, and the samples must already be full-range 8-bit gray or RGB,
    // since nothing here widens them.
    if (!frame_ok(frame, frame_width, width, height) || (channels != 1 && channels != 3) || quality < 1 ||
        quality > 100)
        return false;
    JpegDest dest;
    memset(&dest, 0, sizeof dest);
    dest.out = &out;
    bool ok = false;
    try {
        ok = jpeg_encode(frame, frame_width, width, height, channels, quality, &dest);
    } catch (const std::bad_alloc&) {
    }
    if (!ok)
        out.clear();
    return ok;
}

bool vorn_encode_pnm(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                     std::vector<unsigned char>& out)
{
    out.clear();
    unsigned bits[3], channels;
    if (!frame_ok(frame, frame_width, width, height) || !sample_bits(type, bits, channels))
        return false;
    // One maxval for all three samples: rgb16's 5 and 6 bits go to 8.
    bool own_depth = bits[0] < 8 && bits[0] == bits[1];
    // Depths of 2 and 4 bits give a maxval of 3 and 15. The samples written below must not exceed
    // it, so both follow own_depth.
    unsigned maxval = own_depth ? (1u << bits[0]) - 1 : 255;
    char head[64];
    // The longest header, with two ten-digit sizes, is 29 characters and fits the buffer. A
    // 320x240 gray picture of 4 bits starts with P5, 320 240 and 15, which takes 14 bytes.
    int n = snprintf(head, sizeof head, "P%c\n%u %u\n%u\n", channels == 1 ? '5' : '6', width, height, maxval);
    try {
        // PNM samples up to a maxval of 255 take one byte each, so this is the exact file size and
        // the push_back calls below never reallocate.
        out.reserve((size_t)n + (size_t)width * height * channels);
        out.insert(out.end(), head, head + n);
        const size_t stride = (size_t)frame_width * channels;
        for (unsigned y = 0; y < height; ++y) {
            const unsigned char* in = frame + y * stride;
            for (unsigned i = 0; i < width * channels; ++i) {
                unsigned k = bits[i % channels];
                // A sample sits in the top k bits of its byte and is shifted down to its plain
                // value: a 6-bit green of 0xFC becomes 63.
                unsigned v = in[i] >> (8 - k);
                out.push_back(own_depth ? (unsigned char)v : widen(v, k));
            }
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

// The result has no gap between rows whatever frame_width was, so a later step must take width as
// its row length.
bool vorn_encode_full_range(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width,
                            unsigned height, std::vector<unsigned char>& out)
{
    out.clear();
    unsigned bits[3], channels;
    if (!frame_ok(frame, frame_width, width, height) || !sample_bits(type, bits, channels))
        return false;
    try {
        out.resize((size_t)width * height * channels);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t stride = (size_t)frame_width * channels;
    unsigned char* o = out.data();
    for (unsigned y = 0; y < height; ++y) {
        const unsigned char* in = frame + y * stride;
        for (unsigned i = 0; i < width * channels; ++i) {
            // The position within the pixel picks the depth, which matters for COLOR_RGB16, where
            // green has one bit more than red and blue.
            unsigned k = bits[i % channels];
            *o++ = widen(in[i] >> (8 - k), k);
        }
    }
    return true;
}

bool vorn_encode_frame_jpeg(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width,
                            unsigned height, const unsigned char* stream, size_t stream_size, int quality,
                            std::vector<unsigned char>& out)
{
    out.clear();
    // A picture that arrived as JPEG is handed on byte for byte; frame, its sizes and quality play
    // no part. For the other types stream is ignored.
    if (type == COLOR_JPEG) {
        // Decoding and encoding again would only lose detail.
        if (!stream || stream_size == 0)
            return false;
        try {
            out.assign(stream, stream + stream_size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    const VornTypeInfo* t = vorn_wire_type(type);
    std::vector<unsigned char> full;
    // The checks run in order: an unknown type stops before t is read, and a failed widening
    // before the encoder sees an empty buffer. The widened rows are tight, so width is passed for
    // the row length too.
    return t && vorn_encode_full_range(type, frame, frame_width, width, height, full) &&
           vorn_encode_jpeg(full.data(), width, width, height, t->channels, quality, out);
}

// --- Turning ----------------------------------------------------------------

namespace {

// A turn as the source pixel of each turned one: the turned (x, y) reads
// the source at (u, v), where (u, v) is (y, x) when swap, (x, y) otherwise,
// then mirrored across the source's width (mirror_x) and height (mirror_y).
struct TurnMap {
    bool swap, mirror_x, mirror_y;
};

TurnMap turn_map(VornTurn turn)
{
    switch (turn) {
    case VORN_TURN_FLIP_H:
        return {false, true, false};
    case VORN_TURN_FLIP_V:
        return {false, false, true};
    case VORN_TURN_TRANSPOSE:
        return {true, false, false};
    case VORN_TURN_TRANSVERSE:
        return {true, true, true};
    case VORN_TURN_ROT90:
        // The turned (x, y) reads the source at (y, height - 1 - x). For a source 3 wide and 2
        // high, the turned top left pixel comes from (0, 1), the bottom left, which is a clockwise
        // quarter turn.
        return {true, false, true};
    case VORN_TURN_ROT180:
        return {false, true, true};
    case VORN_TURN_ROT270:
        return {true, true, false};
    case VORN_TURN_NONE:
        break;
    }
    // Reached for VORN_TURN_NONE and for a value outside the enumeration; both leave the pixels
    // where they are.
    return {false, false, false};
}

// The TurboJPEG handles close on every path.
struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle handle) : h(handle) {}
    ~TjHandle()
    {
        if (h)
            tjDestroy(h);
    }
    // A copy would destroy the same handle twice.
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

// Whether TurboJPEG can tell the picture's chroma sampling: it moves the
// blocks only of one it can. False also for a header it cannot read.
bool tj_knows_sampling(const unsigned char* stream, size_t size)
{
    TjHandle d(tjInitDecompress());
    int w, h, subsamp, colorspace;
    // A header that parses can still leave subsamp negative, when the sampling matches none that
    // TurboJPEG names, so the return code alone does not settle it.
    return d.h && tjDecompressHeader3(d.h, stream, (unsigned long)size, &w, &h, &subsamp, &colorspace) == 0 &&
           subsamp >= 0;
}

// The lossless turn; false where the size forbids it (TJXOPT_PERFECT) or
// the library fails.
bool tj_transform(VornTurn turn, const unsigned char* stream, size_t size, std::vector<unsigned char>& out)
{
    TjHandle t(tjInitTransform());
    if (!t.h)
        return false;
    tjtransform how;
    memset(&how, 0, sizeof how);
    // The value is passed through without a table, so the numbers of VornTurn have to equal those
    // of TurboJPEG's TJXOP operations.
    how.op = (int)turn;
    // Makes the call fail rather than leave untransformable edge blocks in place. With blocks of
    // 16x16 pixels, as in 4:2:0, a width of 100 leaves 4 pixels over and a horizontal flip is
    // refused.
    how.options = TJXOPT_PERFECT;
    unsigned char* buf = nullptr;
    unsigned long n = 0;
    // The library reads the stream only; its prototype predates const.
    if (tjTransform(t.h, stream, (unsigned long)size, 1, &buf, &n, &how, 0) != 0) {
        // TurboJPEG allocates the output buffer itself, so it goes back through tjFree on the
        // failing path as well as after the copy.
        tjFree(buf);
        return false;
    }
    bool ok = true;
    try {
        out.assign(buf, buf + n);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    tjFree(buf);
    return ok;
}

}  // namespace

VornTurn vorn_turn_of(unsigned degrees, char flip)
{
    // Rows are the quarter turns, columns no flip, 'h' and 'v'. The flip applies to the picture
    // already rotated: 90 degrees reads the source at (y, height - 1 - x), and mirroring that
    // across its new width gives (y, x), the transpose. Flipping first would give the transverse
    // instead.
    static const VornTurn kTurns[4][3] = {
        {VORN_TURN_NONE, VORN_TURN_FLIP_H, VORN_TURN_FLIP_V},
        {VORN_TURN_ROT90, VORN_TURN_TRANSPOSE, VORN_TURN_TRANSVERSE},
        {VORN_TURN_ROT180, VORN_TURN_FLIP_V, VORN_TURN_FLIP_H},
        {VORN_TURN_ROT270, VORN_TURN_TRANSVERSE, VORN_TURN_TRANSPOSE},
    };
    // Anything unsupported, such as 45 or 360 degrees or another flip letter, gives the same
    // answer as no turn at all, and this check also keeps the table index within 0 to 3.
    if (degrees % 90 != 0 || degrees > 270 || (flip != 0 && flip != 'h' && flip != 'v'))
        return VORN_TURN_NONE;
    return kTurns[degrees / 90][flip == 'h' ? 1 : flip == 'v' ? 2 : 0];
}

bool vorn_turn_swaps(VornTurn turn)
{
    // Reads the same map as vorn_turn_pixels, so the answer agrees with the sizes that function
    // puts out.
    return turn_map(turn).swap;
}

bool vorn_turn_pixels(VornTurn turn, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                      unsigned channels, std::vector<unsigned char>& out, unsigned& out_width, unsigned& out_height)
{
    out.clear();
    if (!frame_ok(frame, frame_width, width, height) || (channels != 1 && channels != 3))
        return false;
    const TurnMap m = turn_map(turn);
    const unsigned ow = m.swap ? height : width, oh = m.swap ? width : height;
    try {
        out.resize((size_t)width * height * channels);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t stride = (size_t)frame_width * channels;
    unsigned char* o = out.data();
    for (unsigned y = 0; y < oh; ++y)
        for (unsigned x = 0; x < ow; ++x) {
            // The mirrors count in source coordinates, so the swap comes first. Then u is below
            // width and v below height, and the subtractions below cannot wrap.
            unsigned u = m.swap ? y : x, v = m.swap ? x : y;
            if (m.mirror_x)
                u = width - 1 - u;
            if (m.mirror_y)
                v = height - 1 - v;
            const unsigned char* in = frame + v * stride + (size_t)u * channels;
            for (unsigned c = 0; c < channels; ++c)
                *o++ = in[c];
        }
    // The sizes are written only on success; after a false return the caller's variables hold what
    // they held before.
    out_width = ow;
    out_height = oh;
    return true;
}

bool vorn_turn_jpeg(VornTurn turn, const unsigned char* stream, size_t stream_size, const unsigned char* frame,
                    unsigned frame_width, unsigned width, unsigned height, unsigned channels, int quality,
                    std::vector<unsigned char>& out, VornReencoded& reencoded)
{
    out.clear();
    reencoded = VORN_REENCODED_NO;
    if (!stream || stream_size == 0)
        return false;
    if (turn == VORN_TURN_NONE) {
        try {
            out.assign(stream, stream + stream_size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Tried first because it moves the coefficients without decoding to pixels. The frame, its
    // sizes and quality are needed only when it fails.
    if (tj_transform(turn, stream, stream_size, out))
        return true;
    // An edge of partial blocks cannot move without loss, and a sampling
    // TurboJPEG cannot tell not at all: the decoded picture is turned instead.
    std::vector<unsigned char> turned;
    unsigned tw, th;
    // The turned picture is tight, so tw is both row length and width: a 640x480 frame turned by
    // 90 degrees is encoded as 480x640. Without a usable frame this fails and reencoded stays
    // VORN_REENCODED_NO.
    if (!vorn_turn_pixels(turn, frame, frame_width, width, height, channels, turned, tw, th) ||
        !vorn_encode_jpeg(turned.data(), tw, tw, th, channels, quality, out))
        return false;
    // The header is examined only now, to tell the caller which of the two reasons to report for
    // the second encoding.
    reencoded = tj_knows_sampling(stream, stream_size) ? VORN_REENCODED_PARTIAL_BLOCKS : VORN_REENCODED_SAMPLING;
    return true;
}
