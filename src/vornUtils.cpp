// Image decoding: expansion of packed raw pixels, and JPEG decoding of a
// stream held in memory.
#include "vornUtils.h"

#include <string.h>

#include <jerror.h>

#include "vornWire.h"

// libjpeg-turbo declares a memory source of its own under the name
// jpeg_mem_src. It reports a premature end with a made-up end marker and a
// warning, which is not how this reader treats the board's streams, so a
// call to it here would silently change every decode. Poisoning the name
// turns any such call into a compile error.
#pragma GCC poison jpeg_mem_src

// ---------------------------------------------------------------------------
// Packed pixel expansion. Each k-bit sample lands in the top k bits of its
// output byte with the low bits zero; no scaling.

void vorn_gray2_to_gray8(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height)
{
    const size_t n = (size_t)width * height;
    size_t p = 0;
    for (; p + 4 <= n; p += 4, ++src) {
        const unsigned char b = *src;
        dest[0] = b & 0xC0;
        dest[1] = (unsigned char)((b & 0x30) << 2);
        dest[2] = (unsigned char)((b & 0x0C) << 4);
        dest[3] = (unsigned char)((b & 0x03) << 6);
        dest += 4;
    }
    // A part-used last byte: its low bits belong to no pixel.
    for (unsigned shift = 0; p < n; ++p, shift += 2)
        *dest++ = (unsigned char)((*src << shift) & 0xC0);
}

void vorn_gray4_to_gray8(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height)
{
    const size_t n = (size_t)width * height;
    size_t p = 0;
    for (; p + 2 <= n; p += 2, ++src) {
        const unsigned char b = *src;
        dest[0] = b & 0xF0;
        dest[1] = (unsigned char)((b & 0x0F) << 4);
        dest += 2;
    }
    if (p < n)
        *dest = *src & 0xF0;
}

void vorn_rgb12_to_rgb24(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height)
{
    const size_t n = (size_t)width * height;
    size_t p = 0;
    // Two pixels, six samples, in three bytes.
    for (; p + 2 <= n; p += 2, src += 3) {
        const unsigned char b0 = src[0], b1 = src[1], b2 = src[2];
        dest[0] = b0 & 0xF0;
        dest[1] = (unsigned char)((b0 & 0x0F) << 4);
        dest[2] = b1 & 0xF0;
        dest[3] = (unsigned char)((b1 & 0x0F) << 4);
        dest[4] = b2 & 0xF0;
        dest[5] = (unsigned char)((b2 & 0x0F) << 4);
        dest += 6;
    }
    // An odd last pixel takes one and a half bytes: its blue is the high
    // nibble of the last byte read, and nothing past it is read or written.
    if (p < n) {
        dest[0] = src[0] & 0xF0;
        dest[1] = (unsigned char)((src[0] & 0x0F) << 4);
        dest[2] = src[1] & 0xF0;
    }
}

void vorn_rgb16_to_rgb24(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height)
{
    const size_t n = (size_t)width * height;
    for (size_t p = 0; p < n; ++p, src += 2, dest += 3) {
        const unsigned char hi = src[0], lo = src[1];
        dest[0] = hi & 0xF8;
        dest[1] = (unsigned char)(((hi & 0x07) << 5) | ((lo & 0xE0) >> 3));
        dest[2] = (unsigned char)((lo & 0x1F) << 3);
    }
}

bool vorn_sample_bits(unsigned type, unsigned bits[3], unsigned& channels)
{
    const VornTypeInfo* t = vorn_wire_type(type);
    if (!t)
        return false;
    channels = t->channels;
    bits[0] = bits[1] = bits[2] = t->compressed ? 8 : t->bits;
    if (type == COLOR_RGB16)
        bits[1] = 6;
    return true;
}

bool vorn_png_values(unsigned type, const unsigned char* in, unsigned width, unsigned char* out)
{
    unsigned bits[3], channels;
    if (!vorn_sample_bits(type, bits, channels))
        return false;
    const unsigned n = width * channels;
    if (bits[0] == 8) {
        memmove(out, in, n);
    } else if (channels == 1) {
        // Gray keeps its own depth.
        for (unsigned i = 0; i < n; ++i)
            out[i] = (unsigned char)(in[i] >> (8 - bits[0]));
    } else {
        for (unsigned i = 0; i < n; ++i) {
            const unsigned k = bits[i % 3];
            out[i] = vorn_widen_sample(in[i] >> (8 - k), k);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Source manager over a stream in memory.

const char* const vorn_jpeg_message_table[] = {
    "Empty JPEG datastream",                                                       // VORN_JMSG_EMPTY_STREAM
    "JPEG datastream is unreadable: the decoder asked for it more than %d times",  // VORN_JMSG_ENDLESS_STREAM
    nullptr,
};

// Ends the decode the way the library ends its own fatal errors, so the
// standard error manager prints the message and exits.
static void source_fatal(j_decompress_ptr cinfo, int code)
{
    cinfo->err->msg_code = code;
    cinfo->err->msg_parm.i[0] = VORN_JPEG_MAX_FILLS;
    (*cinfo->err->error_exit)((j_common_ptr)cinfo);
}

static void init_source(j_decompress_ptr) {}

// The source never suspends: whenever the library runs out of bytes it is
// given the whole stream again from its first byte. A damaged stream can make
// it ask over and over, hence the bound.
static boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    myJPEG_src_ptr src = (myJPEG_src_ptr)cinfo->src;
    if (src->bufsize == 0)
        source_fatal(cinfo, VORN_JMSG_EMPTY_STREAM);
    if (++src->fills > VORN_JPEG_MAX_FILLS)
        source_fatal(cinfo, VORN_JMSG_ENDLESS_STREAM);
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = src->bufsize;
    return TRUE;
}

// A skip past the end stops at the end; the next read then refills.
static void skip_input_data(j_decompress_ptr cinfo, long num_bytes)
{
    if (num_bytes <= 0)
        return;
    struct jpeg_source_mgr* pub = cinfo->src;
    if ((unsigned long)num_bytes > pub->bytes_in_buffer)
        num_bytes = (long)pub->bytes_in_buffer;
    pub->next_input_byte += num_bytes;
    pub->bytes_in_buffer -= (size_t)num_bytes;
}

static void term_source(j_decompress_ptr) {}

void vorn_jpeg_mem_src(j_decompress_ptr cinfo, unsigned char* buffer, unsigned int bufsize)
{
    // The record lives in the permanent pool and goes with the object.
    if (cinfo->src == nullptr)
        cinfo->src = (struct jpeg_source_mgr*)(*cinfo->mem->alloc_small)((j_common_ptr)cinfo, JPOOL_PERMANENT,
                                                                         sizeof(myJPEG_source_mgr));
    myJPEG_src_ptr src = (myJPEG_src_ptr)cinfo->src;

    // Methods.
    src->pub.init_source = init_source;
    src->pub.fill_input_buffer = fill_input_buffer;
    src->pub.skip_input_data = skip_input_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = term_source;

    // Start empty, so the first read fills with the whole stream.
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;

    // The stream itself.
    src->buffer = buffer;
    src->bufsize = bufsize;
    src->fills = 0;
}

// ---------------------------------------------------------------------------
// Decode.

namespace {

// How far decode_into goes past the header.
enum class Pass {
    pixels,        // every row at full size, into dst
    header,        // the header alone
    coefficients,  // entropy decoding alone (jpeg_read_coefficients)
    eighth         // every row at 1/8 scale, into a row of the library's
};

// Raises the errors that jpeg_start_decompress raises, for an RGB output
// with no quantisation, before it reads past the header: a pass that does
// not start it must stop where the full decode would.
void refuse_as_start_would(j_decompress_ptr cinfo)
{
    int code = 0;
    const int n = cinfo->num_components;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        code = n != 1 ? JERR_BAD_J_COLORSPACE : 0;
        break;
    case JCS_RGB:
    case JCS_YCbCr:
        code = n != 3 ? JERR_BAD_J_COLORSPACE : 0;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        code = n != 4 ? JERR_BAD_J_COLORSPACE : JERR_CONVERSION_NOTIMPL;
        break;
    default:
        code = n < 1 ? JERR_BAD_J_COLORSPACE : JERR_CONVERSION_NOTIMPL;
        break;
    }
    // The upsampler takes a component whose sampling divides the largest
    // one's, in both directions.
    for (int ci = 0; ci < n && code == 0; ++ci) {
        const jpeg_component_info* c = &cinfo->comp_info[ci];
        if (cinfo->max_h_samp_factor % c->h_samp_factor != 0 || cinfo->max_v_samp_factor % c->v_samp_factor != 0)
            code = JERR_FRACT_SAMPLE_NOTIMPL;
    }
    if (code) {
        cinfo->err->msg_code = code;
        (*cinfo->err->error_exit)((j_common_ptr)cinfo);
    }
}

void set_size(j_decompress_ptr cinfo, int& width, int& height, int& bpp)
{
    width = (int)cinfo->image_width;
    height = (int)cinfo->image_height;
    bpp = cinfo->num_components;
}

// A progress monitor that puts out the picture's size at its first call.
struct SizeAtStart {
    struct jpeg_progress_mgr pub;
    int *width, *height, *bpp;
};

void size_at_start(j_common_ptr cinfo)
{
    SizeAtStart* at = (SizeAtStart*)cinfo->progress;
    set_size((j_decompress_ptr)cinfo, *at->width, *at->height, *at->bpp);
    cinfo->progress = nullptr;
}

// The decode shared by both error managers, from the header on. A fatal
// library error leaves through cinfo->err. Pass header stops after the
// header; coefficients and eighth read the whole stream as pixels does,
// meeting the same warnings and errors, without writing dst. False,
// writing nothing, when the picture does not fit; false also when a row
// read fails.
bool decode_into(j_decompress_ptr cinfo, unsigned char* dst, unsigned long capacity, int& width, int& height, int& bpp,
                 Pass pass, int* color_space = nullptr)
{
    // Header; an image is required. Its colour space goes out before the
    // library can refuse to turn it into RGB (CMYK, YCCK).
    jpeg_read_header(cinfo, TRUE);
    if (color_space)
        *color_space = (int)cinfo->jpeg_color_space;

    // RGB output, no quantisation; everything else as the header set it.
    cinfo->quantize_colors = FALSE;
    cinfo->out_color_space = JCS_RGB;
    cinfo->out_color_components = 3;
    cinfo->output_components = 3;

    // A picture that cannot fit is refused before the library allocates for
    // it: a damaged size field can ask for gigabytes, and a multi-scan stream
    // is decoded whole inside jpeg_start_decompress. The output is full size,
    // so the header's size is the picture's. The size goes out even when it
    // does not fit, so the caller can tell what arrived.
    if (pass == Pass::header || (unsigned long long)cinfo->image_width * cinfo->image_height * 3 > capacity) {
        width = (int)cinfo->image_width;
        height = (int)cinfo->image_height;
        bpp = cinfo->num_components;
        return pass == Pass::header;
    }

    // The size goes out once the decode has started, as the full one's (at
    // full size the output's is the header's): a multi-scan stream is read
    // whole before the start returns, a single scan after.
    if (pass == Pass::coefficients) {
        refuse_as_start_would(cinfo);
        // A single scan: once the library has set up its first pass (its
        // tables checked), where the start would return; it then calls the
        // progress monitor first.
        SizeAtStart at{{}, &width, &height, &bpp};
        at.pub.progress_monitor = size_at_start;
        if (!jpeg_has_multiple_scans(cinfo))
            cinfo->progress = &at.pub;
        jpeg_read_coefficients(cinfo);  // reads on to the end marker
        cinfo->progress = nullptr;
        set_size(cinfo, width, height, bpp);
        jpeg_finish_decompress(cinfo);
        return true;
    }
    if (pass == Pass::eighth) {
        cinfo->scale_num = 1;
        cinfo->scale_denom = 8;
    }

    // Start.
    jpeg_start_decompress(cinfo);

    // What the library will deliver, checked once more against the room.
    const unsigned long long row_bytes = (unsigned long long)cinfo->output_width * cinfo->output_components;
    bpp = cinfo->num_components;
    JSAMPARRAY scratch = nullptr;
    if (pass == Pass::eighth) {
        width = (int)cinfo->image_width;
        height = (int)cinfo->image_height;
        scratch = (*cinfo->mem->alloc_sarray)((j_common_ptr)cinfo, JPOOL_IMAGE, (JDIMENSION)row_bytes,
                                              (JDIMENSION)cinfo->rec_outbuf_height);
    } else {
        width = (int)cinfo->output_width;
        height = (int)cinfo->output_height;
        if (row_bytes * cinfo->output_height > capacity)
            return false;
    }

    // Every row straight into its place (at 1/8, into the scratch rows).
    JSAMPROW rowptr[1];
    while (cinfo->output_scanline < cinfo->output_height) {
        if (scratch) {
            if (jpeg_read_scanlines(cinfo, scratch, (JDIMENSION)cinfo->rec_outbuf_height) == 0)
                return false;
            continue;
        }
        rowptr[0] = dst + (size_t)(cinfo->output_scanline * row_bytes);
        if (jpeg_read_scanlines(cinfo, rowptr, 1) != 1)
            return false;
    }

    // Finish.
    jpeg_finish_decompress(cinfo);
    return true;
}

void knows_our_messages(struct jpeg_error_mgr* err)
{
    err->addon_message_table = vorn_jpeg_message_table;
    err->first_addon_message = VORN_JMSG_FIRSTADDON;
    err->last_addon_message = VORN_JMSG_LASTADDON;
}

void returning_exit(j_common_ptr cinfo)
{
    VornJpegError* e = (VornJpegError*)cinfo->err;
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}

// Counts warnings without printing them; trace messages are dropped.
void counting_emit(j_common_ptr cinfo, int level)
{
    if (level < 0)
        cinfo->err->num_warnings++;
}

}  // namespace

bool vorn_JPEG_decompress(unsigned char* srcBuffer, int size, unsigned char* dstBuffer, int& width, int& height,
                          int& bpp, unsigned long dstCapacity)
{
    // Nowhere to write: nothing is read.
    if (dstBuffer == nullptr)
        return false;

    // The standard error manager, unchanged, knowing this source's
    // messages: a rejected stream ends the process with its message.
    struct jpeg_error_mgr jerr;
    struct jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&jerr);
    knows_our_messages(&jerr);

    // The object, checked by the library against the header it was built with.
    jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));

    // Source. A negative size cannot be a stream: it is taken as empty.
    vorn_jpeg_mem_src(&cinfo, srcBuffer, size > 0 ? (unsigned int)size : 0u);

    // Decode and release.
    bool ok = decode_into(&cinfo, dstBuffer, dstCapacity, width, height, bpp, Pass::pixels);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

struct jpeg_error_mgr* vorn_jpeg_returning_error(VornJpegError* e)
{
    jpeg_std_error(&e->pub);
    e->pub.error_exit = returning_exit;
    e->pub.emit_message = counting_emit;
    knows_our_messages(&e->pub);
    e->message[0] = '\0';
    return &e->pub;
}

namespace {

// Everything a returning decode changes lives here, outside the function
// that calls setjmp, so its values are defined after the jump back.
struct ReturningDecode {
    VornJpegError err;
    struct jpeg_decompress_struct cinfo;
    VornJpegReport r;
};

bool decode_returning(ReturningDecode* d, const unsigned char* src, unsigned long size, unsigned char* dst,
                      unsigned long capacity, Pass pass)
{
    d->cinfo.err = vorn_jpeg_returning_error(&d->err);
    if (setjmp(d->err.jump)) {
        d->cinfo.progress = nullptr;  // a monitor of decode_into's, gone with its frame
        d->r.fatal = true;
        d->r.code = d->err.pub.msg_code;
        snprintf(d->r.message, sizeof d->r.message, "%s", d->err.message);
        return false;
    }
    jpeg_CreateDecompress(&d->cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
    // The source only reads the stream; a size past its range is no stream.
    vorn_jpeg_mem_src(&d->cinfo, (unsigned char*)src, size > 0xFFFFFFFFul ? 0u : (unsigned int)size);
    if (decode_into(&d->cinfo, dst, capacity, d->r.width, d->r.height, d->r.components, pass, &d->r.color_space))
        return true;
    if ((unsigned long long)d->r.width * d->r.height * 3 > capacity)
        snprintf(d->r.message, sizeof d->r.message, "picture of %dx%d pixels does not fit into %lu bytes", d->r.width,
                 d->r.height, capacity);
    else
        snprintf(d->r.message, sizeof d->r.message, "the decoder stopped before the last row");
    return false;
}

bool run_returning(const unsigned char* src, unsigned long size, unsigned char* dst, unsigned long capacity, Pass pass,
                   VornJpegReport* report)
{
    ReturningDecode d;
    d.r = VornJpegReport{};
    bool ok = decode_returning(&d, src, size, dst, capacity, pass);
    d.r.warnings = d.err.pub.num_warnings;
    // Rows the library handed over, also when it stopped part way (a fatal
    // error leaves the count of the rows before it).
    d.r.rows = pass == Pass::pixels ? (int)d.cinfo.output_scanline : 0;
    jpeg_destroy_decompress(&d.cinfo);  // also after a failed create: the library allows it
    if (report)
        *report = d.r;
    return ok;
}

}  // namespace

bool vorn_JPEG_try_decode(const unsigned char* src, unsigned long size, unsigned char* dst, unsigned long capacity,
                          VornJpegReport* report)
{
    return run_returning(src, size, dst, dst ? capacity : 0, dst ? Pass::pixels : Pass::header, report);
}

int vorn_jpeg_check_method(unsigned width, unsigned height)
{
    return (unsigned long long)width * height <= VORN_JPEG_CHECK_COEFFICIENTS_UP_TO ? VORN_JPEG_CHECK_COEFFICIENTS
                                                                                    : VORN_JPEG_CHECK_EIGHTH;
}

bool vorn_JPEG_check(const unsigned char* src, unsigned long size, unsigned long capacity, int method,
                     VornJpegReport* report)
{
    return run_returning(src, size, nullptr, capacity,
                         method == VORN_JPEG_CHECK_EIGHTH ? Pass::eighth : Pass::coefficients, report);
}
