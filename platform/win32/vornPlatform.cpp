// The layer's own part on Windows: the serial family is kernel32's, so only
// the failing call's name and the words for an error code are kept here.
#include "vornPlatform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

thread_local const char* last_call = "";
thread_local char error_text[256];

}  // namespace

const char* vorn_last_error_call(void)
{
    return last_call;
}

void vorn_name_failure(const char* call)
{
    last_call = call;
}

VornLastError vorn_last_error_save(void)
{
    return VornLastError{GetLastError(), last_call, errno};
}

void vorn_last_error_restore(VornLastError saved)
{
    SetLastError(saved.code);
    last_call = saved.call;
    errno = saved.errno_value;
}

void vorn_fail_invalid_argument(const char* call)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    last_call = call;
}

const char* vorn_error_text(DWORD code)
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             error_text, sizeof error_text, nullptr);
    while (n > 0 && (error_text[n - 1] == '\n' || error_text[n - 1] == '\r' || error_text[n - 1] == ' ' ||
                     error_text[n - 1] == '.'))
        --n;
    if (n == 0) {
        snprintf(error_text, sizeof error_text, "Win32 error %lu", (unsigned long)code);
        return error_text;
    }
    error_text[n] = '\0';
    return error_text;
}
