// Writes the fuzzer's seed corpus: a few tiny streams from the library's
// compressor covering the layouts the decoder meets, and a few broken ones.
// The streams come from the tests' reference encoder.
//   cmake --build build --target vorn_make_corpus && build/fuzz/vorn_make_corpus fuzz/corpus
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "jpegref.h"

typedef std::vector<unsigned char> Bytes;

struct Seed {
    const char* name;
    int width, height, components;
    int h_samp, v_samp;
    bool progressive;
    unsigned restart_interval;
    bool optimize;
};

static Bytes compress(const Seed& s)
{
    // A gradient that differs along the rows and down the picture.
    const size_t stride = (size_t)s.width * s.components;
    Bytes pixels(stride * s.height);
    for (int y = 0; y < s.height; ++y)
        for (size_t x = 0; x < stride; ++x)
            pixels[y * stride + x] = (unsigned char)(x * 9 + y * 13);
    vorntest::Encoding enc;
    enc.quality = 50;
    enc.h_samp = s.h_samp;
    enc.v_samp = s.v_samp;
    enc.progressive = s.progressive;
    enc.restart_interval = s.restart_interval;
    enc.optimize = s.optimize;
    return vorntest::reference_encode(pixels.data(), s.width, s.height, s.components, enc);
}

static void write(const std::string& dir, const char* name, const Bytes& b)
{
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const Seed seeds[] = {
        {"colour420.jpg", 16, 16, 3, 2, 2, false, 0, true},      {"colour422.jpg", 24, 8, 3, 2, 1, false, 0, true},
        {"colour444.jpg", 8, 8, 3, 1, 1, false, 0, true},        {"gray.jpg", 8, 8, 1, 1, 1, false, 0, true},
        {"progressive.jpg", 16, 16, 3, 2, 2, true, 0, true},     {"restart.jpg", 32, 16, 3, 2, 2, false, 1, true},
        {"standard_tables.jpg", 8, 8, 3, 2, 2, false, 0, false}, {"cmyk.jpg", 8, 8, 4, 1, 1, false, 0, true},
    };
    for (const Seed& s : seeds)
        write(dir, s.name, compress(s));
    Bytes cut = compress(seeds[0]);
    cut.resize(cut.size() - 2);
    write(dir, "no_end_marker.jpg", cut);
    cut.resize(cut.size() / 2);
    write(dir, "cut.jpg", cut);
    write(dir, "no_image.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    return 0;
}
