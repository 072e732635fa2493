// The yardstick for the reader's receive path: about the least a reader of
// the board's protocol must do. The device is read in chunks of up to 4 KiB,
// each read after a poll that carries the time-out; the reader's own JPEG
// framer (vornWire.h) runs over each chunk in memory, so the work per byte
// is the driver's and only the way to the bytes differs. No layers, no
// line checks.
#ifndef VORN_BENCH_CHUNK_READER_H
#define VORN_BENCH_CHUNK_READER_H

#include <stddef.h>
#include <stdint.h>

namespace vornbench {

struct ChunkReader {
    int fd = -1;
    unsigned char chunk[4096];
    size_t at = 0, have = 0;  // chunk[at, have) has arrived and is not yet used
};

// Opens the device raw at baud bit/s, 8N1; false with errno on failure.
bool chunk_open(ChunkReader& r, const char* device, unsigned baud);
void chunk_close(ChunkReader& r);

// Sends the configuration command and takes the 2-byte echo; false when it
// differs, on failure, or after 10 s without a byte.
bool chunk_configure(ChunkReader& r, uint16_t word);
// Sends the capture command and stores one answer at out: raw_size bytes, or
// for raw_size 0 a JPEG stream from its start marker through its fill bytes.
// The bytes stored; -1 on failure, a time-out, or a stream that does not fit.
long chunk_capture(ChunkReader& r, size_t raw_size, unsigned char* out, size_t capacity);

// The other yardstick, the simplest fast reader: blocking reads of up to
// 64 KiB straight after one another and memchr for the markers, no framer.
// A read that finds nothing for 10 s (the line's VTIME) ends the capture.
struct BlockReader {
    int fd = -1;
    unsigned char buf[65536];
    size_t at = 0, have = 0;  // buf[at, have) has arrived and is not yet used
};

bool block_open(BlockReader& r, const char* device, unsigned baud);
void block_close(BlockReader& r);
// As chunk_configure and chunk_capture.
bool block_configure(BlockReader& r, uint16_t word);
long block_capture(BlockReader& r, size_t raw_size, unsigned char* out, size_t capacity);

}  // namespace vornbench

#endif
