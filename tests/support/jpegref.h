// Reference JPEG decoding and encoding through the library's own memory
// source and destination, for comparing the reader's decode with.
#ifndef VORN_JPEGREF_H
#define VORN_JPEGREF_H

#include <stdint.h>

#include <string>
#include <vector>

namespace vorntest {

struct Decoded {
    bool ok = false;     // false: the library stopped with a fatal error
    int fatal_code = 0;  // its message code then
    long warnings = 0;   // warnings met, none printed
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};
// Decodes to RGB with the library's defaults. A fatal error is caught here,
// not fatal to the test.
Decoded reference_decode(const std::vector<uint8_t>& stream);

struct Encoding {
    int quality = 75;
    int h_samp = 2, v_samp = 2;  // luma sampling of a colour picture; 2x2 is 4:2:0
    bool progressive = false;
    unsigned restart_interval = 0;  // in MCUs
    int restart_in_rows = 0;
    bool optimize = false;  // Huffman tables made for the picture, not the standard ones
};
// Compresses gray (components 1), RGB (3) or CMYK (4) pixels.
std::vector<uint8_t> reference_encode(const uint8_t* pixels, int width, int height, int components,
                                      const Encoding& enc = Encoding());

// Writes a CMYK stream of width x height to path (a whole picture, only not
// one the programs show); false when the file could not be written.
bool write_cmyk_jpeg(const std::string& path, int width, int height);

}  // namespace vorntest

#endif
