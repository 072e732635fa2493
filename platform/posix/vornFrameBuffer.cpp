// Guard-paged frame buffers.
#include "vornFrameBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t page_size;  // set before the first buffer exists

size_t mapping_size(size_t n)
{
    // Rounds n up to whole pages and adds one for the guard: with 4096-byte pages, 5000 gives
    // 12288.
    return ((n + page_size - 1) / page_size + 1) * page_size;
}

}  // namespace

unsigned char* vorn_frame_alloc(size_t n)
{
    if (page_size == 0)
        page_size = (size_t)sysconf(_SC_PAGESIZE);
    size_t total = mapping_size(n);
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    unsigned char* guard = (unsigned char*)base + total - page_size;
    if (mprotect(guard, page_size, PROT_NONE) != 0) {
        munmap(base, total);
        return nullptr;
    }
    // The buffer ends where the guard begins, so touching the byte after it faults at once.
    return guard - n;
}

void vorn_frame_free(unsigned char* buffer, size_t n)
{
    size_t total = mapping_size(n);
    // n must equal the allocated size, since the base is worked back from it.
    munmap(buffer + n + page_size - total, total);
}
