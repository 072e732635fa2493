// Writes the seeded corpus of JPEG answers that tests/test_receive.cpp and
// bench/line check the verdict-only check on, one file per answer as it
// comes on the line (NAME.bin), and prints how the full decode judges each
// kind.
//
//   vorn_jpeg_corpus FOLDER [SEED [CLEAN_PER_SIZE DAMAGED_PER_KIND]]
//
// Defaults: seed 32, 200 and 100, which make the 1,500 answers the tests use.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "jpegcorpus.h"
#include "vornUtils.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3 && argc != 5) {
        fprintf(stderr, "Usage: vorn_jpeg_corpus FOLDER [SEED [CLEAN_PER_SIZE DAMAGED_PER_KIND]]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const uint32_t seed = argc > 2 ? (uint32_t)strtoul(argv[2], nullptr, 10) : 32;
    const unsigned clean = argc > 4 ? (unsigned)strtoul(argv[3], nullptr, 10) : 200;
    const unsigned damaged = argc > 4 ? (unsigned)strtoul(argv[4], nullptr, 10) : 100;

    const std::vector<vorntest::CorpusEntry> corpus = vorntest::jpeg_corpus(seed, clean, damaged);
    std::vector<unsigned char> dst(320 * 240 * 3);
    std::map<std::string, std::map<std::string, int>> verdicts;  // kind, then clean / warned / error
    for (const auto& e : corpus) {
        const std::string path = folder + "/" + e.name + ".bin";
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(e.answer.data(), 1, e.answer.size(), f) != e.answer.size() || fclose(f) != 0) {
            perror(path.c_str());
            return 1;
        }
        const std::vector<uint8_t> s = vorntest::corpus_stream(e.answer);
        VornJpegReport r;
        const bool ok = vorn_JPEG_try_decode(s.data(), s.size(), dst.data(), dst.size(), &r);
        verdicts[vorntest::corpus_kind_name(e.kind)][!ok ? "error" : r.warnings ? "warned" : "clean"]++;
    }
    printf("%zu answers in %s (seed %u); the full decode's verdicts:\n\n", corpus.size(), folder.c_str(),
           (unsigned)seed);
    printf("| kind | answers | clean | warned | error |\n|---|---:|---:|---:|---:|\n");
    for (auto& k : verdicts)
        printf("| %s | %d | %d | %d | %d |\n", k.first.c_str(),
               k.second["clean"] + k.second["warned"] + k.second["error"], k.second["clean"], k.second["warned"],
               k.second["error"]);
    return 0;
}
