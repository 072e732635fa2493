// Guard-paged frame buffers.
#include "vornFrameBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include "vornGuardPage.h"

namespace {

size_t page_size;  // set before the first buffer exists

}  // namespace

unsigned char* vorn_frame_alloc(size_t n)
{
    if (page_size == 0)
        page_size = (size_t)sysconf(_SC_PAGESIZE);
    // For n = 5000 and pages of 4096, three pages are mapped (12288 bytes), the guard begins at
    // 8192 and the buffer at 3192.
    const VornGuardedMapping m = vorn_guarded_mapping(n, page_size);
    void* base = mmap(nullptr, m.total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    if (mprotect((unsigned char*)base + m.guard, page_size, PROT_NONE) != 0) {
        munmap(base, m.total);
        return nullptr;
    }
    return (unsigned char*)base + m.start;
}

// Needs the same n as the allocation: the mapping's start and length are worked out from it again.
void vorn_frame_free(unsigned char* buffer, size_t n)
{
    const VornGuardedMapping m = vorn_guarded_mapping(n, page_size);
    munmap(buffer - m.start, m.total);
}
