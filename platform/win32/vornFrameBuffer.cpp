// Guard-paged frame buffers over VirtualAlloc.
#include "vornFrameBuffer.h"

#include "vornGuardPage.h"
#include "vornPlatform.h"

namespace {

size_t page_size;  // set before the first buffer exists

}  // namespace

unsigned char* vorn_frame_alloc(size_t n)
{
    if (page_size == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_size = info.dwPageSize;
    }
    const VornGuardedMapping m = vorn_guarded_mapping(n, page_size);
    void* base = VirtualAlloc(nullptr, m.total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr)
        return nullptr;
    DWORD old;
    if (!VirtualProtect((unsigned char*)base + m.guard, page_size, PAGE_NOACCESS, &old)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    // cppcheck-suppress memleak ; the buffer ends at the guard: vorn_frame_free finds the base again
    return (unsigned char*)base + m.start;
}

void vorn_frame_free(unsigned char* buffer, size_t n)
{
    const VornGuardedMapping m = vorn_guarded_mapping(n, page_size);
    VirtualFree(buffer - m.start, 0, MEM_RELEASE);
}
