// Speed of the frame conversions: the four expansions at 320 x 240 in bytes
// of destination per second, against memcpy of the same destination size as
// the ceiling, and JPEG decoding in frames per second.
#include "boardsim.h"
#include "vornUtils.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

// Names for the two shapes the benchmarks share: a byte buffer, and a conversion taking source,
// destination, width and height. No buffer size is passed, so the caller must size both buffers
// for the frame.
typedef std::vector<unsigned char> Bytes;
typedef void (*Expand)(unsigned char*, unsigned char*, unsigned int, unsigned int);

const unsigned kWidth = 320, kHeight = 240;

// The fixed seed gives each run the same bytes, so timings from separate runs compare like with
// like. The cast keeps the low 8 bits of each 32-bit draw.
Bytes random_bytes(size_t n)
{
    std::mt19937 rng(7);
    Bytes b(n);
    for (unsigned char& c : b)
        c = (unsigned char)rng();
    return b;
}

void expand(benchmark::State& state, Expand fn, size_t src_bytes, size_t dst_bytes)
{
    Bytes src = random_bytes(src_bytes), dst(dst_bytes);
    for (auto _ : state) {
        fn(src.data(), dst.data(), kWidth, kHeight);
        // The escaped pointer and the memory clobber make the compiler treat the written bytes as
        // observed. Without them it could drop the work, above all the plain memcpy in copy().
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)dst_bytes);
}

void copy(benchmark::State& state, size_t dst_bytes)
{
    Bytes src = random_bytes(dst_bytes), dst(dst_bytes);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), dst_bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)dst_bytes);
}

// Pixels per frame, 320 * 240 = 76800. Source sizes follow from the packing: gray2 holds four
// pixels a byte, so 19200 bytes in; rgb12 takes 1.5 bytes a pixel, so 115200 in and 230400 out.
const size_t n = (size_t)kWidth * kHeight;
BENCHMARK_CAPTURE(expand, gray2, vorn_gray2_to_gray8, n / 4, n);
BENCHMARK_CAPTURE(expand, gray4, vorn_gray4_to_gray8, n / 2, n);
BENCHMARK_CAPTURE(copy, memcpy_gray, n);
BENCHMARK_CAPTURE(expand, rgb12, vorn_rgb12_to_rgb24, n * 3 / 2, n * 3);
BENCHMARK_CAPTURE(expand, rgb16, vorn_rgb16_to_rgb24, n * 2, n * 3);
BENCHMARK_CAPTURE(copy, memcpy_rgb, n * 3);

// A camera-like frame, compressed as the board simulator does: quality 75,
// the library's default 4:2:0 sampling.
Bytes make_stream(unsigned width, unsigned height)
{
    std::mt19937 rng(1);
    vornsim::Picture pic;
    pic.width = width;
    pic.height = height;
    pic.channels = 3;
    pic.pixels.resize((size_t)width * height * 3);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                // A gradient whose slope grows with the channel. At 80x64, x = 40, y = 32, c = 1
                // gives (255 + 64) / 2 = 159. The third channel passes 255 near the right edge,
                // hence the clamp below.
                int v = (int)((x * (c + 1) * 255) / width + (y * 128) / height) / 2;
                if ((x / 40 + y / 30) % 3 == 0)
                    v += 60;
                // Noise from -4 to 4. The remainder is cast to int before the subtraction so that
                // small draws go negative instead of wrapping.
                v += (int)(rng() % 9) - 4;
                pic.pixels[((size_t)y * width + x) * 3 + c] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return vornsim::compress_jpeg(pic, 75);
}

void decode(benchmark::State& state)
{
    const unsigned width = (unsigned)state.range(0), height = (unsigned)state.range(1);
    Bytes stream = make_stream(width, height);
    Bytes dst((size_t)width * height * 3);
    int w, h, bpp;
    for (auto _ : state) {
        if (!vorn_JPEG_decompress(stream.data(), (int)stream.size(), dst.data(), w, h, bpp, dst.size())) {
            // SkipWithError marks the run as failed but does not leave the loop, so the break has
            // to.
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate makes the library divide the count by the elapsed time; stream_bytes below is a
    // plain value and is shown as it stands.
    state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["stream_bytes"] = (double)stream.size();
}
BENCHMARK(decode)->Args({80, 64})->Args({320, 240})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
