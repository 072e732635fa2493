// Where a frame buffer of vornFrameBuffer.h lies in the pages both sides
// map for it: whole pages, the buffer's n bytes at the end of the last
// writable one, the guard page right after. Only platform/*/vornFrameBuffer.cpp
// include this.
#ifndef VORN_GUARD_PAGE_H
#define VORN_GUARD_PAGE_H

#include <stddef.h>

struct VornGuardedMapping {
    size_t total;  // bytes mapped: n rounded up to whole pages, and the guard page
    size_t guard;  // where the guard page begins, from the mapping's start
    size_t start;  // where the buffer begins: n bytes before the guard
};

// The mapping for n bytes in pages of page bytes. The same n gives the same
// mapping, so the buffer's release finds the mapping's start from it.
inline VornGuardedMapping vorn_guarded_mapping(size_t n, size_t page)
{
    const size_t total = ((n + page - 1) / page + 1) * page;
    return {total, total - page, total - page - n};
}

#endif
