// Fuzz harness over the JPEG decode, with a destination the size of the
// largest frame and that capacity passed. Built by afl-clang-fast++ it runs in
// persistent mode, and outside the fuzzer decodes standard input; built
// without AFL it decodes the file named, or standard input. Either replays a
// finding.
//
// It takes the returning decode, which shares every step with the reader's
// but comes back from a stream the library rejects, so one process serves
// thousands of inputs instead of ending at the first fatal error.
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
    VornJpegReport report;
    vorn_JPEG_decode(src.data(), src.size(), dst.data(), dst.size(), &report);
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
