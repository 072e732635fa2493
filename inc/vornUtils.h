// Image decoding: expansion of the board's packed raw pixels, and JPEG
// decoding from a stream held in memory.
#ifndef VORN_UTILS_H
#define VORN_UTILS_H

#include <setjmp.h>
#include <stddef.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <jpeglib.h>

// Widen width * height packed pixels at src into dest, in one forward pass.
// A k-bit sample becomes the top k bits of its byte; the low bits are zero.
// Gray writes one byte per pixel, colour three (red, green, blue).
//   gray2: 4 pixels a byte, first pixel in bits 7-6.       reads ceil(n/4)
//   gray4: 2 pixels a byte, high nibble first.             reads ceil(n/2)
//   rgb12: 4-bit samples R,G,B,R,G,B..., high nibble first. reads ceil(3n/2)
//   rgb16: 5-6-5 words, high byte first.                    reads 2n
// No argument is checked; src and dest must not overlap.
void vorn_gray2_to_gray8(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height);
void vorn_gray4_to_gray8(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height);
void vorn_rgb12_to_rgb24(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height);
void vorn_rgb16_to_rgb24(unsigned char* src, unsigned char* dest, unsigned int width, unsigned int height);

// Bit replication of a k-bit value (k 2, 4, 5 or 6) to 8 bits: the top bits
// repeat into the low ones, so 0 stays 0 and the largest value becomes 255.
// Any other k: the value as it is.
inline unsigned char vorn_widen_sample(unsigned v, unsigned bits)
{
    switch (bits) {
    case 2:
        return (unsigned char)(v * 0x55);
    case 4:
        return (unsigned char)(v << 4 | v);
    case 5:
        return (unsigned char)(v << 3 | v >> 2);
    case 6:
        return (unsigned char)(v << 2 | v >> 4);
    default:
        return (unsigned char)v;
    }
}

// Bits of each of red, green and blue (or of gray, all three the same) of
// a delivered pixel of type (COLOR_* of vornWire.h) as the board sent them;
// 8 for gray8 and for a decoded JPEG picture; channels as vornWire's table
// has them. False for no type.
bool vorn_sample_bits(unsigned type, unsigned bits[3], unsigned& channels);

// One row of width delivered pixels of type (each k-bit sample in the top k
// bits of its byte, as the expansions above leave it) at the values a PNG
// of the frame holds (vornEncode.h): gray2 and gray4 each pixel its k-bit
// value, rgb12 and rgb16 each sample widened to 8 bits (vorn_widen_sample),
// gray8 and jpeg as they are. out takes width * channels bytes and may be
// in. False, nothing written, for no type.
bool vorn_png_values(unsigned type, const unsigned char* in, unsigned width, unsigned char* out);

// Source manager over a stream in memory. pub comes first, so the library's
// cinfo->src is also a pointer to the whole record.
struct myJPEG_source_mgr {
    struct jpeg_source_mgr pub;
    unsigned char* buffer;  // the whole stream; the caller's, never copied
    unsigned int bufsize;   // its length in bytes
    unsigned int fills;     // fill_input_buffer calls so far
};
typedef myJPEG_source_mgr* myJPEG_src_ptr;

// Fills of one decode past which the stream is taken as unreadable. Each fill
// serves the whole stream again, so a well-formed stream needs one; a merely
// truncated one reaches the library's own diagnosis within six (the worst: a
// stream cut to 4 bytes, whose APP0 header is read on through the wraps). A
// damaged stream can lead the library round the same bytes for ever.
#define VORN_JPEG_MAX_FILLS 8

// Message codes of this source, in the error manager's add-on table.
enum {
    VORN_JMSG_FIRSTADDON = 1000,
    VORN_JMSG_EMPTY_STREAM = VORN_JMSG_FIRSTADDON,
    VORN_JMSG_ENDLESS_STREAM,
    VORN_JMSG_LASTADDON = VORN_JMSG_ENDLESS_STREAM
};

// Makes the bufsize bytes at buffer the input of cinfo. Whenever the library
// asks for more, the stream is served again from its first byte; past
// VORN_JPEG_MAX_FILLS fills, or for an empty stream, the decode ends as a
// fatal library error. A skip never moves past the end of the stream.
// (Named apart from the library's own jpeg_mem_src, which is never used.)
void vorn_jpeg_mem_src(j_decompress_ptr cinfo, unsigned char* buffer, unsigned int bufsize);

// The add-on message table that vorn_JPEG_decompress gives the error manager.
extern const char* const vorn_jpeg_message_table[];

// Decodes the size bytes at srcBuffer into dstBuffer as rows of red, green,
// blue bytes, a gray stream with the three bytes equal. width, height and bpp
// (components of the stream) are set once decoding starts, also when the
// picture then turns out not to fit. Returns false, without writing
// dstBuffer, when it is null (then nothing is read and the out-parameters
// keep their values) or when the picture (width * height * 3 bytes) would not
// fit into dstCapacity bytes; false also when a row read fails. A stream the
// library rejects ends the process with the library's message on standard
// error and status 1; so does an empty one (size 0 or less).
bool vorn_JPEG_decompress(unsigned char* srcBuffer, int size, unsigned char* dstBuffer, int& width, int& height,
                          int& bpp, unsigned long dstCapacity);

// An error manager that returns instead of ending the process: a fatal
// error formats the library's message into message, keeps its code in
// pub.msg_code and jumps back to jump (set it with setjmp before the first
// library call, and destroy the object there); warnings are counted in
// pub.num_warnings and not printed. Knows this source's messages too.
struct VornJpegError {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};
struct jpeg_error_mgr* vorn_jpeg_returning_error(VornJpegError* e);

// What a returning decode found.
struct VornJpegReport {
    int width, height, components;  // of the picture, once its header was read (else 0)
    int color_space;                // the header's J_COLOR_SPACE then (else JCS_UNKNOWN): a
                                    // CMYK or YCCK picture fails the RGB decode, fatal set
    long warnings;                  // library warnings met, none printed
    int rows;                       // rows written to dst, also by a decode that failed part way
    bool fatal;                     // the library rejected the stream
    int code;                       // its message code then
    char message[JMSG_LENGTH_MAX];  // why the decode failed ("" on success)
};

// Decodes as vorn_JPEG_decompress does, into rows of red, green, blue bytes
// at the picture's own width, but never ends the process: a stream the
// library rejects gives false with fatal set and the library's message. With
// dst null only the header is read (true when it could be). False, writing
// nothing, when the picture (width * height * 3) does not fit into capacity.
bool vorn_JPEG_try_decode(const unsigned char* src, unsigned long size, unsigned char* dst, unsigned long capacity,
                          VornJpegReport* report);

// The ways vorn_JPEG_check reads a stream: entropy decoding alone
// (jpeg_read_coefficients), or a decode at 1/8 scale into rows of its own.
// Either reads every byte the full decode reads and meets the same warnings
// and errors; which costs less depends on the picture's size.
enum { VORN_JPEG_CHECK_COEFFICIENTS = 1, VORN_JPEG_CHECK_EIGHTH = 2 };
// Pixels up to which entropy decoding alone costs less than the 1/8
// decode: at every frame size of the board (bench/line measures both). A
// larger picture is checked at 1/8, whose cost does not grow with a buffer
// of the whole picture's coefficients.
#define VORN_JPEG_CHECK_COEFFICIENTS_UP_TO (320ul * 240ul)

// The cheaper way for a picture of width x height.
int vorn_jpeg_check_method(unsigned width, unsigned height);

// The verdict of vorn_JPEG_try_decode into a destination of capacity bytes,
// without its pixels: the same result, and a report the same in every
// member but rows (0), at about half the cost. For a caller that keeps the
// stream and not the picture. method: VORN_JPEG_CHECK_*.
bool vorn_JPEG_check(const unsigned char* src, unsigned long size, unsigned long capacity, int method,
                     VornJpegReport* report);

#endif
