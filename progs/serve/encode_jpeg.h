// Compression of a raw frame for the stream: once per frame, whatever the
// number of clients.
#ifndef VORN_SERVE_ENCODE_JPEG_H
#define VORN_SERVE_ENCODE_JPEG_H

#include <string>
#include <vector>

namespace vornserve {

// Compresses width * height pixels of 8-bit gray (channels 1) or red, green,
// blue (channels 3) at quality 1 to 100 into out (replaced). False with the
// library's message in why; the process never ends here.
bool encode_jpeg(const unsigned char* pixels, unsigned width, unsigned height, unsigned channels, int quality,
                 std::vector<unsigned char>& out, std::string& why);

}  // namespace vornserve

#endif
