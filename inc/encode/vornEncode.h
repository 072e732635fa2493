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

#endif
