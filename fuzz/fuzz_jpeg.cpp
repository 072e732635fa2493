// Fuzz harness over the JPEG decode, with a destination the size of the
// largest frame and that capacity passed, and over the verdict-only check:
// both of its ways must say of every input what the decode says (result,
// warnings, error, picture size), or the harness aborts.
//
// It takes the returning decode, which shares every step with the reader's
// but comes back from a stream the library rejects, so one process serves
// thousands of inputs instead of ending at the first fatal error.
#include "vornUtils.h"

#include <stdlib.h>
#include <string.h>

#include "fuzz_main.h"

static void differ(const char* how, const char* what, long full, long check)
{
    fprintf(stderr, "fuzz_jpeg: the check by %s says %s %ld, the decode %ld\n", how, what, check, full);
    abort();
}

static void vorn_fuzz_one(const unsigned char* data, size_t len)
{
    // Exactly sized copies, so a read or write past either end shows.
    std::vector<unsigned char> src(data, data + len);
    std::vector<unsigned char> dst(320 * 240 * 3);
    VornJpegReport report;
    const bool ok = vorn_JPEG_try_decode(src.data(), src.size(), dst.data(), dst.size(), &report);
    for (int method : {VORN_JPEG_CHECK_COEFFICIENTS, VORN_JPEG_CHECK_EIGHTH}) {
        const char* how = method == VORN_JPEG_CHECK_EIGHTH ? "a 1/8 decode" : "coefficients";
        VornJpegReport check;
        const bool checked = vorn_JPEG_check(src.data(), src.size(), dst.size(), method, &check);
        if (checked != ok)
            differ(how, "result", ok, checked);
        if (check.warnings != report.warnings)
            differ(how, "warnings", report.warnings, check.warnings);
        if (check.fatal != report.fatal || check.code != report.code)
            differ(how, "error code", report.code, check.code);
        if (check.width != report.width || check.height != report.height || check.components != report.components)
            differ(how, "width", report.width, check.width);
        if (check.color_space != report.color_space)
            differ(how, "colour space", report.color_space, check.color_space);
        if (strcmp(check.message, report.message) != 0) {
            fprintf(stderr, "fuzz_jpeg: the check by %s says \"%s\", the decode \"%s\"\n", how, check.message,
                    report.message);
            abort();
        }
    }
}
