/*
 * Gives tests a second path through libjpeg, built from the library's stock memory source and
 * destination. Decoding returns pixels and warning counts, or the fatal code, in one value;
 * encoding turns raw samples into a stream whose sampling, scans and restarts the caller picks.
 * The CMYK writer runs a generated pattern through the encoder and stores the result on disk.
 */
#include "jpegref.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include "vornUtils.h"

namespace vorntest {

Decoded reference_decode(const std::vector<uint8_t>& stream)
{
    Decoded d;
    jpeg_decompress_struct cinfo;
    // The library's own memory source, so the reference owes nothing to the
    // reader's; only the returning error manager is shared.
    VornJpegError err;
    cinfo.err = vorn_jpeg_returning_error(&err);
    // The jump target has to be set before the first library call that can fail, since the error
    // manager's exit jumps here instead of returning.
    if (setjmp(err.jump)) {
        d.ok = false;
        d.fatal_code = err.pub.msg_code;
        d.warnings = err.pub.num_warnings;
        jpeg_destroy_decompress(&cinfo);
        return d;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), (unsigned long)stream.size());
    jpeg_read_header(&cinfo, TRUE);
    // Goes between the header and the start: reading the header sets a default output colour
    // space, and the start builds the conversion from whatever is set then.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    d.width = (int)cinfo.output_width;
    d.height = (int)cinfo.output_height;
    d.components = cinfo.num_components;
    d.rgb.resize((size_t)d.width * d.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &d.rgb[(size_t)cinfo.output_scanline * d.width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    // Read after the finish, which runs on to the end marker and can still add warnings.
    d.warnings = err.pub.num_warnings;
    jpeg_destroy_decompress(&cinfo);
    d.ok = true;
    return d;
}

// Uses the standard error manager, so a fatal encoding error ends the process instead of
// returning.
std::vector<uint8_t> reference_encode(const uint8_t* pixels, int width, int height, int components, const Encoding& enc)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null pointer and zero size the library allocates and grows the buffer itself. Both
    // variables hold their final values only after the finish, and the buffer is the caller's to
    // free.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = (JDIMENSION)width;
    cinfo.image_height = (JDIMENSION)height;
    cinfo.input_components = components;
    // Must be set before the defaults, which choose the stream's colour space and components from
    // it.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, enc.quality, TRUE);
    // Only luma factors change; the chroma components stay at 1x1, so 2x2 here halves chroma both
    // ways.
    if (components == 3) {
        cinfo.comp_info[0].h_samp_factor = enc.h_samp;
        cinfo.comp_info[0].v_samp_factor = enc.v_samp;
    }
    if (enc.progressive)
        jpeg_simple_progression(&cinfo);
    cinfo.restart_interval = enc.restart_interval;
    // A value above zero overrides restart_interval at the start. At 320 pixels wide with 2x2
    // sampling a row holds 20 MCUs, so 1 here gives an interval of 20.
    cinfo.restart_in_rows = enc.restart_in_rows;
    cinfo.optimize_coding = enc.optimize ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels) + (size_t)cinfo.next_scanline * width * components;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> v(out, out + size);
    jpeg_destroy_compress(&cinfo);
    free(out);
    return v;
}

bool write_cmyk_jpeg(const std::string& path, int width, int height)
{
    std::vector<uint8_t> cmyk((size_t)width * height * 4);
    for (size_t i = 0; i < cmyk.size(); ++i)
        cmyk[i] = uint8_t(i * 7);
    std::vector<uint8_t> jpeg = reference_encode(cmyk.data(), width, height, 4);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
    // The close comes first in the test so that it happens even after a short write; buffered data
    // may also fail only at this point.
    return fclose(f) == 0 && ok;
}

}  // namespace vorntest
