// Reference JPEG decoding and encoding through the library's own memory
// source and destination, for comparing the reader's decode with.
#ifndef VORN_JPEGREF_H
#define VORN_JPEGREF_H

#include <stdint.h>

#include <vector>

namespace vorntest {

struct Decoded {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};
// Decodes to RGB with the library's defaults; ok false on a fatal error
// (which is caught here, not fatal to the test).
Decoded reference_decode(const std::vector<uint8_t>& stream);

// Compresses RGB (components 3) or gray (1) pixels.
std::vector<uint8_t> reference_encode(const uint8_t* pixels, int width, int height, int components,
                                      int quality = 75);

}  // namespace vorntest

#endif
