// Encoders of a delivered frame into files held in memory: PNG at the
// data's own depth, JPEG through the JPEG library, and binary PGM/PPM.
//
// A frame is what the driver hands out: rows of frame_width pixels without
// gaps, one byte a pixel for gray (channels 1) or three for red, green, blue
// (channels 3), a k-bit sample of the board in the top k bits of its byte.
// Each encoder takes the frame's top left width x height pixels, so a JPEG
// picture smaller than its frame is encoded at its own size. Each returns
// false, with out cleared, for a null frame, a zero width or height, a width
// over frame_width, an unknown type or channel count, or when the library
// fails; on success out holds the whole file. Nothing is printed and nothing
// ends the process.
#ifndef VORN_ENCODE_H
#define VORN_ENCODE_H

#include <stddef.h>

#include <vector>

// PNG of the frame of that image type (COLOR_* of vornWire.h), keeping the
// data's own values:
//   gray2, gray4  2-bit and 4-bit gray PNG, each sample its k-bit value;
//   gray8         8-bit gray;
//   rgb12, rgb16  8-bit RGB, each k-bit sample widened by bit replication
//                 (4 bits: v << 4 | v; 5 bits: v << 3 | v >> 2; 6 bits:
//                 v << 2 | v >> 4), with an sBIT chunk of 4,4,4 or 5,6,5:
//                 white is 255, and v is the top k bits of each byte;
//   jpeg          8-bit RGB, the decoded picture.
bool vorn_encode_png(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                     std::vector<unsigned char>& out);

// Baseline JPEG of channels 1 (gray) or 3 (RGB) 8-bit samples at quality 1
// to 100, the library's defaults otherwise (4:2:0 for colour). A frame of a
// raw type is widened first (vorn_encode_full_range) so that white is white.
bool vorn_encode_jpeg(const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                      unsigned channels, int quality, std::vector<unsigned char>& out);

// Binary PGM (gray types) or PPM (colour types) of the frame of that image
// type: maxval 3 for gray2, 15 for gray4 and rgb12 with each sample its
// k-bit value; 255 for gray8 and jpeg; rgb16 as 8-bit by bit replication
// (one maxval cannot serve 5 and 6 bits).
bool vorn_encode_pnm(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                     std::vector<unsigned char>& out);

// The frame's samples spread over 0..255 by bit replication, as rows of
// width pixels without gaps (channels of the type): gray2 v * 0x55, gray4
// and rgb12 v << 4 | v, rgb16 as above; gray8 and jpeg as they are.
bool vorn_encode_full_range(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width,
                            unsigned height, std::vector<unsigned char>& out);

// A frame as a JPEG file. COLOR_JPEG: the board's own stream (stream,
// stream_size: from its start marker through its end marker, without the
// fill bytes, as VornCAM::get_stream_length counts it), copied as it came;
// false for none. A raw type: the frame widened to full range and encoded at
// quality (vorn_encode_jpeg); stream is not read.
bool vorn_encode_frame_jpeg(unsigned type, const unsigned char* frame, unsigned frame_width, unsigned width,
                            unsigned height, const unsigned char* stream, size_t stream_size, int quality,
                            std::vector<unsigned char>& out);

// How a picture is turned for a camera mounted on its side, upside down or
// seen in a mirror: each of the eight ways a rectangle can lie. The values
// are TurboJPEG's TJXOP_* (rotations clockwise).
enum VornTurn {
    VORN_TURN_NONE = 0,
    VORN_TURN_FLIP_H = 1,      // left and right swapped
    VORN_TURN_FLIP_V = 2,      // top and bottom swapped
    VORN_TURN_TRANSPOSE = 3,   // about the top-left to bottom-right diagonal
    VORN_TURN_TRANSVERSE = 4,  // about the other diagonal
    VORN_TURN_ROT90 = 5,
    VORN_TURN_ROT180 = 6,
    VORN_TURN_ROT270 = 7
};

// The turn of rotating by degrees (0, 90, 180 or 270) clockwise, then
// flipping: flip 'h' (left and right), 'v' (top and bottom) or 0 (none).
// VORN_TURN_NONE for any other value.
VornTurn vorn_turn_of(unsigned degrees, char flip);
// Whether the turn swaps width and height.
bool vorn_turn_swaps(VornTurn turn);

// The frame's top left width x height pixels of channels bytes each (1 or
// 3), turned, as rows without gaps; out_width x out_height is the turned
// size. False, with out cleared, for what vorn_encode_* refuse.
bool vorn_turn_pixels(VornTurn turn, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
                      unsigned channels, std::vector<unsigned char>& out, unsigned& out_width, unsigned& out_height);

// Why vorn_turn_jpeg encoded a picture again rather than moving its blocks.
enum VornReencoded {
    VORN_REENCODED_NO = 0,          // turned without loss (or not turned)
    VORN_REENCODED_PARTIAL_BLOCKS,  // an edge the turn moves is a part of a block (MCU)
    VORN_REENCODED_SAMPLING         // TurboJPEG turns no picture of this chroma sampling
};

// A JPEG stream turned. Without loss (TurboJPEG's tjTransform, each block
// moved as it is) where the library can and the picture's size is a whole
// number of its blocks (MCUs) along the edges the turn moves; otherwise the
// picture the driver decoded from the same stream (frame: rows of
// frame_width pixels of channels bytes, the width x height picture at its
// top left) is turned and encoded again at quality (vorn_encode_jpeg), and
// reencoded says why. The stream is not decoded again: the driver's decoder
// takes every sampling, TurboJPEG's does not. False, with out cleared, for
// no stream, or a frame vorn_turn_pixels refuses when one is needed.
bool vorn_turn_jpeg(VornTurn turn, const unsigned char* stream, size_t stream_size, const unsigned char* frame,
                    unsigned frame_width, unsigned width, unsigned height, unsigned channels, int quality,
                    std::vector<unsigned char>& out, VornReencoded& reencoded);

#endif
