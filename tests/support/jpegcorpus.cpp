/*
 * Builds JPEG test answers by encoding fresh pictures and spoiling some of them. For each size
 * jpeg_corpus draws a new clean stream per entry, and damaged() or a set of faults alters it.
 * answer_of turns the result into an answer, except that cut skips it and corrupt_rate spoils the
 * answer afterwards. One generator, seeded once, is handed by reference through the helpers, so
 * adding, dropping or moving a single draw changes the entries after it. corpus_stream goes the
 * other way and runs an answer through the driver's framer to get the stream back.
 */
#include "jpegcorpus.h"

#include <algorithm>
#include <random>

#include "jpegref.h"
#include "picture.h"
#include "vornWire.h"
#include "wire.h"

namespace vorntest {

namespace {

using Rng = std::mt19937;

unsigned pick(Rng& rng, unsigned lo, unsigned hi)
{
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
}

// Where the entropy-coded data of the first scan begins (past its SOS
// segment) and ends (its next marker that is no stuffed byte or restart);
// 0, 0 when the stream has none.
void entropy_span(const std::vector<uint8_t>& s, size_t& begin, size_t& end)
{
    begin = end = 0;
    for (size_t p = 2; p + 3 < s.size();) {
        if (s[p] != 0xFF) {
            ++p;
            continue;
        }
        const uint8_t m = s[p + 1];
        const size_t len = ((size_t)s[p + 2] << 8) | s[p + 3];
        if (m != 0xDA) {
            // The length counts its own two bytes but not the marker: FF DB 00 43 has length 67
            // and moves p on by 69.
            p += 2 + len;
            continue;
        }
        begin = p + 2 + len;
        // FF 00 is a data byte and FF D0 to FF D7 are restarts, so the search runs on past them.
        // With no later marker, end stops at the last byte.
        for (end = begin; end + 1 < s.size(); ++end)
            if (s[end] == 0xFF && s[end + 1] != 0x00 && (s[end + 1] < 0xD0 || s[end + 1] > 0xD7))
                break;
        if (begin >= end)
            begin = end = 0;
        return;
    }
}

// A picture of the frame's size: the simulator's test pattern, with pixel
// noise in some, so that the entropy-coded data is not all alike.
vornsim::Picture picture(Rng& rng, unsigned w, unsigned h, unsigned channels)
{
    vornsim::Picture p = vornsim::test_pattern(w, h, channels, pick(rng, 0, 1000));
    // The noise spans 8 levels either way per step: noisy = 3 draws 0 to 48 and takes off 24,
    // giving -24 to 24. One picture in four stays as the pattern made it.
    const unsigned noisy = pick(rng, 0, 3);
    if (noisy)
        for (auto& v : p.pixels)
            v = (uint8_t)std::min(255, std::max(0, (int)v + (int)pick(rng, 0, 16 * noisy) - 8 * (int)noisy));
    return p;
}

// A clean stream: mostly the board's own kind (the simulator's encoder,
// 4:2:0 baseline), else other samplings, progressive, restart markers,
// made tables, gray, and now and then CMYK (which the decode refuses).
std::vector<uint8_t> clean_stream(Rng& rng, unsigned w, unsigned h)
{
    const unsigned style = pick(rng, 0, 19);
    if (style < 10)
        return vornsim::compress_jpeg(picture(rng, w, h, 3), (int)pick(rng, 40, 95));
    Encoding e;
    e.quality = (int)pick(rng, 30, 95);
    unsigned channels = 3;
    switch (style) {
    case 10:
        e.h_samp = e.v_samp = 1;
        break;
    case 11:
        e.h_samp = 2;
        e.v_samp = 1;
        break;
    case 12:
        e.h_samp = 1;
        e.v_samp = 2;
        break;
    case 13:
    case 14:
        e.progressive = true;
        break;
    case 15:
        e.restart_interval = pick(rng, 1, 8);
        break;
    case 16:
        e.restart_in_rows = 1;
        e.optimize = true;
        break;
    case 17:
        channels = 1;
        break;
    case 18:
        e.optimize = true;
        e.progressive = pick(rng, 0, 1) == 1;
        break;
    default:
        // A quarter of style 19, 1 stream in 80, is CMYK; the rest keep Encoding's default
        // sampling and tables.
        if (pick(rng, 0, 3) == 0)
            channels = 4;
        break;
    }
    std::vector<uint8_t> px((size_t)w * h * channels);
    if (channels == 4) {
        for (auto& v : px)
            v = (uint8_t)pick(rng, 0, 255);
    } else {
        vornsim::Picture p = picture(rng, w, h, channels);
        px = p.pixels;
    }
    return reference_encode(px.data(), (int)w, (int)h, (int)channels, e);
}

// The board's answer: the stream with its fill bytes.
std::vector<uint8_t> answer_of(const std::vector<uint8_t>& stream, const vornsim::JpegFaults& faults = {})
{
    return vornsim::jpeg_answer(stream, faults);
}

std::vector<uint8_t> damaged(CorpusKind kind, Rng& rng, std::vector<uint8_t> s)
{
    size_t begin = 0, end = 0;
    entropy_span(s, begin, end);
    // Without a scan, the whole stream past the start marker becomes the target.
    if (begin == 0) {
        begin = 2;
        end = s.size();
    }
    vornsim::JpegFaults f;
    switch (kind) {
    case CorpusKind::flip_bit: {
        s[pick(rng, (unsigned)begin, (unsigned)end - 1)] ^= (uint8_t)(1u << pick(rng, 0, 7));
        break;
    }
    case CorpusKind::flip_bits:
        // The flips are independent, so two can hit the same bit and cancel out.
        for (unsigned n = pick(rng, 2, 8); n > 0; --n)
            s[pick(rng, 2, (unsigned)s.size() - 1)] ^= (uint8_t)(1u << pick(rng, 0, 7));
        break;
    case CorpusKind::cut:
        // At least the last three bytes go, the end marker and one before it: 1000 bytes become 4
        // to 997.
        s.resize(pick(rng, 4, (unsigned)s.size() - 3));
        return s;  // no fill: nothing more comes
    case CorpusKind::cut_eoi:
        s.resize(pick(rng, 4, (unsigned)s.size() - 3));
        s.push_back(0xFF);
        s.push_back(0xD9);
        break;
    case CorpusKind::corrupt_entropy:
        f.corrupt_entropy = true;
        break;
    case CorpusKind::corrupt_jpeg:
        f.corrupt_jpeg = true;
        break;
    case CorpusKind::corrupt_rate: {
        // The damage is done to the finished answer, so the fill bytes are open to it too, and the
        // answer is returned without a second fill.
        std::vector<uint8_t> a = answer_of(s);
        const double rates[] = {0.0005, 0.001, 0.002, 0.005, 0.01};
        vornsim::corrupt_bytes(a, rates[pick(rng, 0, 4)], rng);
        return a;
    }
    case CorpusKind::no_eoi:
        f.no_eoi = true;
        break;
    case CorpusKind::header_byte:
        // When a scan was found, begin - 1 is the last byte of its header. The new value may equal
        // the old one, which leaves the stream as it was.
        s[pick(rng, 2, begin > 3 ? (unsigned)begin - 1 : (unsigned)s.size() - 1)] = (uint8_t)pick(rng, 0, 255);
        break;
    case CorpusKind::marker_in_data: {
        const size_t at = pick(rng, (unsigned)begin, (unsigned)end);
        // 00 and FF are left out as the second byte, since FF 00 reads as data and FF FF as fill.
        // The second range takes in the restarts and the end marker D9 as well.
        const uint8_t m = pick(rng, 0, 1) ? (uint8_t)pick(rng, 0xD0, 0xD7) : (uint8_t)pick(rng, 0x01, 0xFE);
        s.insert(s.begin() + (long)at, {0xFF, m});
        break;
    }
    default:
        break;
    }
    return answer_of(s, f);
}

const CorpusKind kDamage[] = {
    CorpusKind::flip_bit,        CorpusKind::flip_bits,      CorpusKind::cut,          CorpusKind::cut_eoi,
    CorpusKind::corrupt_entropy, CorpusKind::corrupt_jpeg,   CorpusKind::corrupt_rate, CorpusKind::no_eoi,
    CorpusKind::header_byte,     CorpusKind::marker_in_data,
};

}  // namespace

const char* corpus_kind_name(CorpusKind k)
{
    switch (k) {
    case CorpusKind::clean:
        return "clean";
    case CorpusKind::noise:
        return "noise";
    case CorpusKind::flip_bit:
        return "flip-bit";
    case CorpusKind::flip_bits:
        return "flip-bits";
    case CorpusKind::cut:
        return "cut";
    case CorpusKind::cut_eoi:
        return "cut-eoi";
    case CorpusKind::corrupt_entropy:
        return "corrupt-entropy";
    case CorpusKind::corrupt_jpeg:
        return "corrupt-jpeg";
    case CorpusKind::corrupt_rate:
        return "corrupt-rate";
    case CorpusKind::no_eoi:
        return "no-eoi";
    case CorpusKind::header_byte:
        return "header-byte";
    case CorpusKind::marker_in_data:
        return "marker-in-data";
    }
    return "?";
}

std::vector<CorpusEntry> jpeg_corpus(uint32_t seed, unsigned clean_per_size, unsigned damaged_per_kind)
{
    Rng rng(seed);
    std::vector<CorpusEntry> out;
    const unsigned sizes[2][2] = {{80, 64}, {320, 240}};
    auto add = [&](CorpusKind kind, unsigned w, unsigned h, std::vector<uint8_t> answer) {
        CorpusEntry e;
        e.kind = kind;
        e.width = w;
        e.height = h;
        e.answer = std::move(answer);
        unsigned n = 0;
        // Counts the earlier entries of this kind and size; width alone tells the two sizes apart.
        // The first is numbered 1, as in flip-bit-80x64-1.
        for (const auto& o : out)
            n += o.kind == kind && o.width == w;
        e.name = std::string(corpus_kind_name(kind)) + "-" + std::to_string(w) + "x" + std::to_string(h) + "-" +
                 std::to_string(n + 1);
        out.push_back(std::move(e));
    };
    for (const auto& size : sizes) {
        const unsigned w = size[0], h = size[1];
        for (unsigned i = 0; i < clean_per_size; ++i)
            add(CorpusKind::clean, w, h, answer_of(clean_stream(rng, w, h)));
        // This division and the one for damage round down: with 8 clean and 5 damaged asked for,
        // each size gets 8 clean, 2 with noise and 2 of each of the ten damages, 30 entries.
        for (unsigned i = 0; i < clean_per_size / 4; ++i) {
            vornsim::JpegFaults f;
            f.noise.resize(pick(rng, 1, 64));
            for (auto& b : f.noise)
                b = (uint8_t)pick(rng, 0, 255);
            add(CorpusKind::noise, w, h, answer_of(clean_stream(rng, w, h), f));
        }
        for (CorpusKind k : kDamage)
            for (unsigned i = 0; i < damaged_per_kind / 2; ++i)
                add(k, w, h, damaged(k, rng, clean_stream(rng, w, h)));
    }
    return out;
}

std::vector<uint8_t> corpus_stream(const std::vector<uint8_t>& answer)
{
    VornJpegFramer f;
    vorn_jpeg_framer_reset(&f);
    std::vector<uint8_t> s;
    for (uint8_t b : answer) {
        const int r = vorn_jpeg_framer_feed(&f, b);
        if (r == VORN_JPEG_DROP)
            continue;
        // The place comes from the framer's count, not from the length so far: a count of 5 makes
        // s 5 long and puts the byte at index 4.
        s.resize(f.byte_count);
        s[f.byte_count - 1] = b;
        if (r == VORN_JPEG_DONE)
            break;
    }
    return s;
}

}  // namespace vorntest
