// Reading a PNG back as stored, for tests that check what a program wrote.
#ifndef VORN_PNGREAD_H
#define VORN_PNGREAD_H

#include <stdint.h>

#include <string>
#include <vector>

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

}  // namespace vorntest

#endif
