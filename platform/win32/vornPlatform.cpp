// The layer's own part on Windows: the serial family is kernel32's, so only
// the failing call's name and the words for an error code are kept here.
#include "vornPlatform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "vornWide.h"

namespace {

// A thread_local is reached through TlsGetValue, which clears the last
// error when it succeeds: every access here keeps the caller's.
thread_local const char* last_call = "";
thread_local char error_text[256];
std::atomic<bool> port_names_utf8{false};

const char* get_call()
{
    DWORD e = GetLastError();
    const char* c = last_call;
    SetLastError(e);
    return c;
}

void set_call(const char* call)
{
    DWORD e = GetLastError();
    last_call = call;
    SetLastError(e);
}

const char* error_text_of(DWORD code)
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, error_text,
                             sizeof error_text, nullptr);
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

}  // namespace

const char* vorn_last_error_call(void)
{
    return get_call();
}

void vorn_name_failure(const char* call)
{
    set_call(call);
}

VornLastError vorn_last_error_save(void)
{
    DWORD code = GetLastError();
    return VornLastError{code, get_call(), errno};
}

void vorn_last_error_restore(VornLastError saved)
{
    set_call(saved.call);
    errno = saved.errno_value;
    SetLastError(saved.code);
}

void vorn_fail_invalid_argument(const char* call)
{
    set_call(call);
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
}

const char* vorn_error_text(DWORD code)
{
    DWORD kept = GetLastError();
    const char* text = error_text_of(code);
    SetLastError(kept);
    return text;
}

DWORD vorn_input_held(HANDLE h)
{
    // Only ClearCommError could tell, a system call per look.
    (void)h;
    return 0;
}

BOOL vorn_input_drained(HANDLE h)
{
    // The driver's queue is the system's: asking it (ClearCommError) costs
    // as much as the purge the answer would save.
    (void)h;
    return FALSE;
}

std::wstring vorn_wide_of(const char* utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 1)
        return std::wstring();
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
    w.resize((size_t)n - 1);
    return w;
}

std::string vorn_utf8_of(const wchar_t* wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &s[0], n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

HANDLE vorn_open_port(const char* name, DWORD access, DWORD share_mode, void* security, DWORD disposition,
                      DWORD flags, HANDLE template_file)
{
    LPSECURITY_ATTRIBUTES sa = (LPSECURITY_ATTRIBUTES)security;
    HANDLE h;
    const char* call;
    if (port_names_utf8.load()) {
        h = CreateFileW(vorn_wide_of(name).c_str(), access, share_mode, sa, disposition, flags, template_file);
        call = "CreateFileW";
    } else {
        h = CreateFileA(name, access, share_mode, sa, disposition, flags, template_file);
        call = "CreateFileA";
    }
    if (h == INVALID_HANDLE_VALUE)
        set_call(call);
    return h;
}

void vorn_port_names_utf8(void)
{
    port_names_utf8.store(true);
}
