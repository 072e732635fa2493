// Pictures the simulator shows: read from files, fitted to a frame, or the
// moving test pattern.
#ifndef VORN_SIM_PICTURE_H
#define VORN_SIM_PICTURE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace vornsim {

// A picture in the simulator's full precision: 8-bit gray (channels 1) or
// red, green, blue (channels 3), rows without gaps.
struct Picture {
    unsigned width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

// The moving test pattern: colour bars, a square that moves 4 pixels a frame
// and a band that shows the frame number in 16 black or white cells, so frame
// k differs from frame k - 1 even after gray2 quantisation. channels 1 is the
// luma of the colour pattern.
Picture test_pattern(unsigned width, unsigned height, unsigned channels, unsigned long frame);

// A picture file as read: the whole file and its decode.
struct PictureFile {
    std::vector<uint8_t> bytes;
    bool jpeg = false;  // a JPEG file (it begins with a start marker)
    Picture picture;
};

// Reads a JPEG, PNG, binary PPM (P6) or binary PGM (P5) file, told apart by
// its first bytes (a JPEG file decodes to red, green, blue; a PNG file's
// alpha is left out). False with the reason in err (the path is the caller's
// to name) when the file cannot be read or decoded, or holds more than 2^26
// pixels.
bool read_picture_file(const std::string& path, PictureFile& out, std::string& err);
// The decode alone; err as read_picture_file's, prefixed with "PATH: ".
bool load_picture(const std::string& path, Picture& out, std::string& err);

// pic at width x height with channels 1 (luma) or 3: scaled to nearest
// neighbours, or, with crop, cut about the centre (black where pic is smaller).
Picture fit_picture(const Picture& pic, unsigned width, unsigned height, unsigned channels, bool crop);

}  // namespace vornsim

#endif
