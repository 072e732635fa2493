// The configuration words of every valid setting, as the board's manual
// lists them: the known-good table that the reader's and the simulator's
// readings of the wire are both checked against.
#ifndef VORN_WIRECASES_H
#define VORN_WIRECASES_H

#include <stdint.h>

#include <ostream>
#include <vector>

#include "vornWire.h"

namespace vorntest {

// One setting and the two bytes that select it, hi going out first on the wire.
struct Word {
    unsigned char type, res;
    bool video;
    uint8_t hi, lo;
};

// gtest finds this by the argument's type and uses it to print a failing parameter: 0xFA, 0x49
// comes out as "fa 49". The stream is left in hexadecimal.
inline void PrintTo(const Word& w, std::ostream* os)
{
    *os << std::hex << int(w.hi) << ' ' << int(w.lo);
}

// Gives 12 rows x 3 resolutions = 36 words. test_cam.cpp names its cases after the two bytes, so a
// word may not occur twice.
inline std::vector<Word> all_words()
{
    struct Row {
        unsigned char type;
        bool video;
        uint8_t small_hi, small_lo, medium_hi, medium_lo, large_hi, large_lo;
    };
    const Row rows[] = {
        {COLOR_GRAY2, false, 0xFA, 0x49, 0xFA, 0xD9, 0xFB, 0x69},
        {COLOR_GRAY2, true, 0xFC, 0x49, 0xFC, 0xD9, 0xFD, 0x69},
        {COLOR_GRAY4, false, 0xFA, 0x4A, 0xFA, 0xDA, 0xFB, 0x6A},
        {COLOR_GRAY4, true, 0xFC, 0x4A, 0xFC, 0xDA, 0xFD, 0x6A},
        {COLOR_GRAY8, false, 0xFA, 0x4B, 0xFA, 0xDB, 0xFB, 0x6B},
        {COLOR_GRAY8, true, 0xFC, 0x4B, 0xFC, 0xDB, 0xFD, 0x6B},
        {COLOR_RGB12, false, 0xFA, 0x4D, 0xFA, 0xDD, 0xFB, 0x6D},
        {COLOR_RGB12, true, 0xFC, 0x4D, 0xFC, 0xDD, 0xFD, 0x6D},
        {COLOR_RGB16, false, 0xFA, 0x4E, 0xFA, 0xDE, 0xFB, 0x6E},
        {COLOR_RGB16, true, 0xFC, 0x4E, 0xFC, 0xDE, 0xFD, 0x6E},
        {COLOR_JPEG, false, 0x7A, 0x4F, 0x7A, 0xDF, 0x7B, 0x6F},
        {COLOR_JPEG, true, 0x7E, 0x4F, 0x7E, 0xDF, 0x7F, 0x6F},
    };
    std::vector<Word> words;
    // The first row becomes FA 49 for small, FA D9 for medium and FB 69 for large, with the row's
    // type and video flag repeated in each.
    for (const Row& r : rows) {
        words.push_back({r.type, RES_SMALL, r.video, r.small_hi, r.small_lo});
        words.push_back({r.type, RES_MEDIUM, r.video, r.medium_hi, r.medium_lo});
        words.push_back({r.type, RES_LARGE, r.video, r.large_hi, r.large_lo});
    }
    return words;
}

}  // namespace vorntest

#endif
