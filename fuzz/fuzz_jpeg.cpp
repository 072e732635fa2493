// Fuzz harness over vorn_JPEG_decompress, with a destination the size of the
// largest frame and that capacity passed. Built by afl-clang-fast++ it runs in
// persistent mode, and outside the fuzzer decodes standard input; built
// without AFL it decodes the file named, or standard input. Either replays a
// finding.
//
// A stream the library rejects ends the process with status 1, as in the
// reader; the fuzzer takes that as an ordinary outcome.
#include "vornUtils.h"

#include <stdio.h>
#include <unistd.h>  // read(), used by the persistent-mode macros

#include <vector>

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

static void decode(const unsigned char* data, size_t len)
{
    // Exactly sized copies, so a read or write past either end shows.
    std::vector<unsigned char> src(data, data + len);
    std::vector<unsigned char> dst(320 * 240 * 3);
    int width, height, bpp;
    vorn_JPEG_decompress(src.data(), (int)src.size(), dst.data(), width, height, bpp, dst.size());
}

int main(int argc, char** argv)
{
#ifdef __AFL_FUZZ_TESTCASE_LEN
    (void)argc;
    (void)argv;
    __AFL_INIT();
    const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(10000))
        decode(buf, (size_t)__AFL_FUZZ_TESTCASE_LEN);
    return 0;
#else
    FILE* in = argc > 1 ? fopen(argv[1], "rb") : stdin;
    if (in == nullptr) {
        perror(argv[1]);
        return 2;
    }
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    if (ferror(in)) {
        perror("fread");
        return 2;
    }
    decode(data.data(), data.size());
    return 0;
#endif
}
