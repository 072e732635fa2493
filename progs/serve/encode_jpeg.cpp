/*
 * Compresses raw rows into a JPEG in memory with libjpeg. The library's error callback must not
 * return, so on_error formats the message and jumps back to the setjmp in encode_jpeg, which turns
 * it into false and why. The library grows its own buffer, and out is replaced only on success.
 */
#include "encode_jpeg.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

namespace vornserve {

namespace {

// pub must stay the first member: on_error casts the library's pointer to it back to the whole
// Failure.
struct Failure {
    jpeg_error_mgr pub;
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
    unsigned char* buffer;  // the library's output, ours to free after jpeg_destroy_compress
    unsigned long size;
};

void on_error(j_common_ptr cinfo)
{
    Failure* f = (Failure*)cinfo->err;
    (*cinfo->err->format_message)(cinfo, f->message);
    longjmp(f->back, 1);
}

// Replaces the library's default, which prints to stderr.
void no_output(j_common_ptr) {}

}  // namespace

bool encode_jpeg(const unsigned char* pixels, unsigned width, unsigned height, unsigned channels, int quality,
                 std::vector<unsigned char>& out, std::string& why)
{
    if ((channels != 1 && channels != 3) || width == 0 || height == 0) {
        why = "not an 8-bit gray or RGB frame";
        return false;
    }
    jpeg_compress_struct cinfo;
    Failure failure;
    cinfo.err = jpeg_std_error(&failure.pub);
    failure.pub.error_exit = on_error;
    failure.pub.output_message = no_output;
    failure.message[0] = '\0';
    failure.buffer = nullptr;
    failure.size = 0;
    // Has to be armed before jpeg_create_compress, because any library call from there on may end
    // in on_error.
    if (setjmp(failure.back)) {
        jpeg_destroy_compress(&cinfo);
        free(failure.buffer);
        why = failure.message;
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &failure.buffer, &failure.size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = (int)channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // With 80 RGB pixels a row is 240 bytes, so row 2 starts at byte 480.
    const size_t stride = (size_t)width * channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = (JSAMPROW)(pixels + (size_t)cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Finishing flushes the last bytes and stores the final buffer and size, so the copy must come
    // after it.
    jpeg_finish_compress(&cinfo);
    out.assign(failure.buffer, failure.buffer + failure.size);
    jpeg_destroy_compress(&cinfo);
    free(failure.buffer);
    return true;
}

}  // namespace vornserve
