// Frame buffers that end at an inaccessible page, so an overrun faults at
// once instead of corrupting memory. They come straight from mmap and go
// back with munmap, plain system calls: releasing one is async-signal-safe.
#ifndef VORN_FRAMEBUFFER_H
#define VORN_FRAMEBUFFER_H

#include <stddef.h>

// n usable bytes (not cleared beyond what mmap gives: zeros), the last one
// directly before the guard page; null when the mapping fails.
unsigned char* vorn_frame_alloc(size_t n);
// Releases a buffer from vorn_frame_alloc(n), with the same n.
void vorn_frame_free(unsigned char* buffer, size_t n);

#endif
