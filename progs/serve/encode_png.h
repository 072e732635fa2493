// PNG of a frame for the snapshot, made on request.
#ifndef VORN_SERVE_ENCODE_PNG_H
#define VORN_SERVE_ENCODE_PNG_H

#include <string>
#include <vector>

namespace vornserve {

// 8-bit gray (channels 1) or RGB (channels 3) PNG of width * height pixels
// into out (replaced). False with libpng's message in why.
bool encode_png(const unsigned char* pixels, unsigned width, unsigned height, unsigned channels,
                std::vector<unsigned char>& out, std::string& why);

}  // namespace vornserve

#endif
