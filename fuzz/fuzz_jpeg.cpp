// Fuzz harness over the JPEG decode, with a destination the size of the
// largest frame and that capacity passed.
//
// It takes the returning decode, which shares every step with the reader's
// but comes back from a stream the library rejects, so one process serves
// thousands of inputs instead of ending at the first fatal error.
#include "vornUtils.h"

#include "fuzz_main.h"

static void vorn_fuzz_one(const unsigned char* data, size_t len)
{
    // Exactly sized copies, so a read or write past either end shows.
    std::vector<unsigned char> src(data, data + len);
    std::vector<unsigned char> dst(320 * 240 * 3);
    VornJpegReport report;
    vorn_JPEG_try_decode(src.data(), src.size(), dst.data(), dst.size(), &report);
}
