// Guard-paged frame buffers over VirtualAlloc.
#include "vornFrameBuffer.h"

#include "vornPlatform.h"

namespace {

size_t page_size;  // set before the first buffer exists

size_t mapping_size(size_t n)
{
    return ((n + page_size - 1) / page_size + 1) * page_size;
}

}  // namespace

unsigned char* vorn_frame_alloc(size_t n)
{
    if (page_size == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_size = info.dwPageSize;
    }
    size_t total = mapping_size(n);
    void* base = VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr)
        return nullptr;
    unsigned char* guard = (unsigned char*)base + total - page_size;
    DWORD old;
    if (!VirtualProtect(guard, page_size, PAGE_NOACCESS, &old)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    // cppcheck-suppress memleak ; the buffer ends at the guard: vorn_frame_free finds the base again
    return guard - n;
}

void vorn_frame_free(unsigned char* buffer, size_t n)
{
    size_t total = mapping_size(n);
    VirtualFree(buffer + n + page_size - total, 0, MEM_RELEASE);
}
