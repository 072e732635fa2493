// The state the test seam sets and the layer reads; never set by the program.
#ifndef VORN_PLATFORM_SEAM_H
#define VORN_PLATFORM_SEAM_H

#include "vornPlatformTest.h"

namespace vorn_seam {
extern unsigned fault_mask;  // VornPlatformFault bits

// The calls of vornPlatform.h on a line that is not a device. While line is
// set, each of the layer's calls hands over to it at its start.
struct Line {
    virtual ~Line() = default;
    virtual HANDLE open(const char* name) = 0;
    virtual BOOL setup(HANDLE h) = 0;
    virtual BOOL get_state(HANDLE h, DCB* dcb) = 0;
    virtual BOOL set_state(HANDLE h, DCB* dcb) = 0;
    virtual BOOL get_timeouts(HANDLE h, COMMTIMEOUTS* t) = 0;
    virtual BOOL set_timeouts(HANDLE h, COMMTIMEOUTS* t) = 0;
    virtual BOOL purge(HANDLE h, DWORD flags) = 0;
    virtual BOOL read(HANDLE h, void* buf, DWORD n, DWORD* done, void* overlapped) = 0;
    virtual BOOL write(HANDLE h, const void* buf, DWORD n, DWORD* done, void* overlapped) = 0;
    virtual BOOL close(HANDLE h) = 0;
    virtual BOOL cancel(HANDLE h) = 0;
    virtual void sleep(DWORD ms) = 0;
};
extern Line* line;

// Records err as the failure of call, as the layer's own failures are (see
// GetLastError); errno is set to err.
void record(const char* call, int err);
}  // namespace vorn_seam

#endif
