// Frame buffers that end at an inaccessible page, so an overrun faults at
// once instead of corrupting memory. They come straight from the system
// (mmap/munmap, VirtualAlloc/VirtualFree on Windows) with no allocator in
// between: releasing one is safe inside a signal or console-control handler.
#ifndef VORN_FRAMEBUFFER_H
#define VORN_FRAMEBUFFER_H

#include <stddef.h>

// n usable bytes (zeros, as the system gives fresh pages), the last one
// directly before the guard page; null when the system refuses the memory.
unsigned char* vorn_frame_alloc(size_t n);
// Releases a buffer from vorn_frame_alloc(n), with the same n.
void vorn_frame_free(unsigned char* buffer, size_t n);

#endif
