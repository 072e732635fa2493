// A seeded corpus of JPEG answers as a board might send them: clean ones,
// noise before the start marker, and ten kinds of damage, at the board's
// 80x64 and 320x240. The same seed makes the same corpus on every machine
// (the library's encoder aside: its output is fixed for a given version).
#ifndef VORN_JPEGCORPUS_H
#define VORN_JPEGCORPUS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vorntest {

enum class CorpusKind {
    clean,            // as encoded, with the board's fill bytes
    noise,            // random bytes before the start marker
    flip_bit,         // one bit flipped in the entropy-coded data
    flip_bits,        // 2 to 8 bits flipped anywhere past the start marker
    cut,              // cut short at a random byte, no end marker
    cut_eoi,          // cut short, an end marker put after the cut
    corrupt_entropy,  // the simulator's --corrupt-entropy
    corrupt_jpeg,     // the simulator's --corrupt-jpeg
    corrupt_rate,     // the simulator's --corrupt P, P from 0.0005 to 0.01
    no_eoi,           // the simulator's --no-eoi
    header_byte,      // one byte of the marker segments before the data set at random
    marker_in_data,   // a marker (a restart, or another) put into the entropy-coded data
};
const char* corpus_kind_name(CorpusKind k);

struct CorpusEntry {
    std::string name;  // KIND-WIDTHxHEIGHT-NUMBER
    CorpusKind kind;
    unsigned width, height;       // of the frame it was made for
    std::vector<uint8_t> answer;  // the bytes on the line
};

// clean_per_size clean answers at each size, a quarter as many with noise,
// and damaged_per_kind / 2 of each damage at each size: (400, 100) gives the
// 1,500 of the full corpus.
std::vector<CorpusEntry> jpeg_corpus(uint32_t seed, unsigned clean_per_size, unsigned damaged_per_kind);

// What the driver's framer keeps of an answer, the stream it decodes: from
// the start marker through the fill bytes after the end marker, or to the
// end of the answer when no end marker comes (the driver then waits for more
// and decodes nothing; the decoder's verdict is still defined).
std::vector<uint8_t> corpus_stream(const std::vector<uint8_t>& answer);

}  // namespace vorntest

#endif
