// Writes the fuzzer's seed corpus: a few tiny streams from the library's
// compressor covering the layouts the decoder meets, and a few broken ones.
//   c++ -std=c++17 fuzz/make_corpus.cpp -ljpeg -o /tmp/make_corpus && /tmp/make_corpus fuzz/corpus
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

struct Seed {
    const char* name;
    unsigned width, height, components;
    int h_samp, v_samp;
    bool progressive;
    unsigned restart_interval;
    bool optimize;
};

static Bytes compress(const Seed& s)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = s.width;
    c.image_height = s.height;
    c.input_components = (int)s.components;
    c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE);
    if (s.components == 3) {
        c.comp_info[0].h_samp_factor = s.h_samp;
        c.comp_info[0].v_samp_factor = s.v_samp;
    }
    if (s.progressive)
        jpeg_simple_progression(&c);
    c.restart_interval = s.restart_interval;
    c.optimize_coding = s.optimize;
    jpeg_start_compress(&c, TRUE);
    Bytes row(s.width * s.components);
    while (c.next_scanline < c.image_height) {
        for (unsigned x = 0; x < row.size(); ++x)
            row[x] = (unsigned char)(x * 9 + c.next_scanline * 13);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(out, out + size);
    free(out);
    return b;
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
