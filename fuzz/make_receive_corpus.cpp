// Writes the receive harness's seed corpus: for every type and resolution
// the board's echo and one whole answer (packed pixels, or a small JPEG
// stream from the decode corpus with its fill bytes; the raw frames above the
// small size cut short), on a fast line with a short time-out; and a board
// that echoes wrong.
//   c++ -std=c++17 -Iinc fuzz/make_receive_corpus.cpp src/vornWire.cpp -o /tmp/mrc && /tmp/mrc fuzz/corpus fuzz/corpus_receive
#include "vornWire.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

static Bytes load(const std::string& path)
{
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back((unsigned char)c);
    fclose(f);
    return b;
}

static void write(const std::string& path, const Bytes& b)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s JPEG_CORPUS DIR\n", argv[0]);
        return 2;
    }
    const Bytes jpeg = load(std::string(argv[1]) + "/colour420.jpg");
    const unsigned char settings = 1u << 2 | 3u << 4;  // 20 ms, 921600 bit/s, one capture
    for (const VornTypeInfo& t : vorn_wire_types) {
        for (const VornResInfo& r : vorn_wire_resolutions) {
            const uint16_t word = vorn_wire_config_word(t.code, r.code, false);
            Bytes b = {t.code, r.code, settings, 0, (unsigned char)(word >> 8), (unsigned char)word};
            if (t.compressed) {
                b.insert(b.end(), jpeg.begin(), jpeg.end());
                while ((b.size() - 6) % 4)
                    b.push_back(0);
            } else {
                // Whole at the small size; a short frame (the line falls
                // silent) at the others, to keep the seeds small.
                uint32_t n = vorn_wire_packed_size(t.code, r.width, vorn_wire_height(t.code, r.code));
                if (r.code != RES_SMALL)
                    n = 100;
                for (uint32_t i = 0; i < n; ++i)
                    b.push_back((unsigned char)(i * 7));
            }
            write(std::string(argv[2]) + "/" + t.word + "_" + r.word, b);
        }
    }
    write(std::string(argv[2]) + "/bad_echo", {COLOR_JPEG, RES_SMALL, settings, 0, 0x12, 0x34});
    return 0;
}
