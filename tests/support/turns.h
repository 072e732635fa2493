// The turns of --rotate and --flip as the tests expect them: each case's
// source pixel of every turned pixel, written out here apart from the
// programs' own table, and the same turn of a JPEG stream by jpegtran.
#ifndef VORN_TURNS_H
#define VORN_TURNS_H

#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace vorntest {

struct TurnCase {
    const char* name;
    std::vector<std::string> args;      // the programs' options
    std::vector<std::string> jpegtran;  // jpegtran's for the same turn
    bool swaps;                         // width and height change places
    // The source (sx, sy) of the turned pixel (x, y), for a w x h source.
    void (*source)(unsigned x, unsigned y, unsigned w, unsigned h, unsigned& sx, unsigned& sy);
};

inline const std::vector<TurnCase>& turn_cases()
{
    static const std::vector<TurnCase> cases = {
        {"rotate90",
         {"--rotate", "90"},
         {"-rotate", "90"},
         true,
         [](unsigned x, unsigned y, unsigned, unsigned h, unsigned& sx, unsigned& sy) { sx = y, sy = h - 1 - x; }},
        {"rotate180",
         {"--rotate", "180"},
         {"-rotate", "180"},
         false,
         [](unsigned x, unsigned y, unsigned w, unsigned h, unsigned& sx, unsigned& sy) {
             sx = w - 1 - x, sy = h - 1 - y;
         }},
        {"rotate270",
         {"--rotate", "270"},
         {"-rotate", "270"},
         true,
         [](unsigned x, unsigned y, unsigned w, unsigned, unsigned& sx, unsigned& sy) { sx = w - 1 - y, sy = x; }},
        {"flip_h",
         {"--flip", "h"},
         {"-flip", "horizontal"},
         false,
         [](unsigned x, unsigned y, unsigned w, unsigned, unsigned& sx, unsigned& sy) { sx = w - 1 - x, sy = y; }},
        {"flip_v",
         {"--flip", "v"},
         {"-flip", "vertical"},
         false,
         [](unsigned x, unsigned y, unsigned, unsigned h, unsigned& sx, unsigned& sy) { sx = x, sy = h - 1 - y; }},
        // Rotated first, then mirrored: the main diagonal.
        {"rotate90_flip_h",
         {"--rotate", "90", "--flip", "h"},
         {"-transpose"},
         true,
         [](unsigned x, unsigned y, unsigned, unsigned, unsigned& sx, unsigned& sy) { sx = y, sy = x; }},
    };
    return cases;
}

inline void PrintTo(const TurnCase& c, std::ostream* os)
{
    *os << c.name;
}

// Pixels of channels bytes, w x h without gaps, turned as the case says.
inline std::vector<uint8_t> turned(const TurnCase& c, const std::vector<uint8_t>& px, unsigned w, unsigned h,
                                   unsigned channels)
{
    unsigned tw = c.swaps ? h : w, th = c.swaps ? w : h;
    std::vector<uint8_t> out;
    for (unsigned y = 0; y < th; ++y)
        for (unsigned x = 0; x < tw; ++x) {
            unsigned sx, sy;
            c.source(x, y, w, h, sx, sy);
            for (unsigned k = 0; k < channels; ++k)
                out.push_back(px[((size_t)sy * w + sx) * channels + k]);
        }
    return out;
}

// jpegtran's lossless turn of the stream (-perfect: it fails rather than
// leave an edge unturned); empty when it fails.
inline std::vector<uint8_t> jpegtran_turned(const TurnCase& c, const std::vector<uint8_t>& stream,
                                            const std::string& dir)
{
    const std::string in = dir + "/jpegtran-in.jpg", out = dir + "/jpegtran-out.jpg";
    {
        std::ofstream f(in, std::ios::binary);
        f.write((const char*)stream.data(), (std::streamsize)stream.size());
    }
    std::vector<std::string> argv = {"/usr/bin/jpegtran", "-perfect"};
    argv.insert(argv.end(), c.jpegtran.begin(), c.jpegtran.end());
    argv.insert(argv.end(), {"-outfile", out, in});
    Result r = run(argv);
    if (r.status != 0)
        return {};
    std::ifstream f(out, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string b = s.str();
    return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace vorntest

#endif
