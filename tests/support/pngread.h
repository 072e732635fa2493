// Reading a PNG back as stored, for tests that check what a program wrote,
// and what a PNG of the board's picture must hold, worked out here apart
// from the encoder as the expectation to hold it to.
#ifndef VORN_PNGREAD_H
#define VORN_PNGREAD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "boardsim.h"

namespace vorntest {

struct Png {
    bool ok = false;
    unsigned width = 0, height = 0, channels = 0, depth = 0;
    bool has_sbit = false;
    unsigned sbit[3] = {0, 0, 0};  // significant bits of gray (first) or red, green, blue
    std::vector<uint8_t> pixels;   // one byte a sample, its value as stored
};

// Reads a gray or RGB PNG of up to 8 bits a sample as stored: no scaling,
// samples below 8 bits unpacked one a byte. A truncated or damaged file, or
// another kind, gives ok false.
Png parse_png(const std::string& bytes);

// The bits the board sends of sample i of a pixel row of that image type
// (COLOR_*) with channels samples a pixel: 2, 4 or 8 for gray; 4 for rgb12;
// 5, 6, 5 for rgb16; 8 for a decoded JPEG picture.
unsigned sample_bits_of(unsigned type, unsigned i, unsigned channels);
// A k-bit value widened to 8 bits by repeating its bits.
uint8_t replicated(unsigned v, unsigned k);
// What a PNG of a raw picture holds: each sample's k-bit value as the board
// sent it (the picture's top k bits), itself below 8 bits of gray, else
// widened by bit replication.
std::vector<uint8_t> png_samples(unsigned type, const vornsim::Picture& pic);

}  // namespace vorntest

#endif
