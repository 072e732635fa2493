// The one main of every fuzz harness: built by afl-clang-fast++ it runs
// in persistent mode, and outside the fuzzer hands over standard input;
// built without AFL it hands over the file named, or standard input. Either
// replays a finding. The harness defines vorn_fuzz_one().
#ifndef VORN_FUZZ_MAIN_H
#define VORN_FUZZ_MAIN_H

#include <stddef.h>
#include <stdio.h>
#include <unistd.h>  // read(), used by the persistent-mode macros

#include <vector>

// One input, of len bytes.
static void vorn_fuzz_one(const unsigned char* data, size_t len);

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

int main(int argc, char** argv)
{
#ifdef __AFL_FUZZ_TESTCASE_LEN
    (void)argc;
    (void)argv;
    __AFL_INIT();
    const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(10000))
        vorn_fuzz_one(buf, (size_t)__AFL_FUZZ_TESTCASE_LEN);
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
    vorn_fuzz_one(data.data(), data.size());
    return 0;
#endif
}

#endif
