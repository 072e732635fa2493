// Libraries loaded while the program runs, on Windows: LoadLibraryExW, kept
// to the program's folder and the system's, and GetProcAddress.
#include "vornLibrary.h"

#include <string.h>

#include <vector>

#include "vornPlatform.h"

void* vorn_library_load(const char* name, std::string& why)
{
    // The name as the ANSI calls of the rest of the programs would read it.
    int n = name ? MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0) : 0;
    if (n <= 0) {
        why = vorn_error_text(name ? GetLastError() : (DWORD)ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<wchar_t> wide((size_t)n);
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), n);
    HMODULE lib = LoadLibraryExW(wide.data(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!lib)
        why = vorn_error_text(GetLastError());
    return (void*)lib;
}

void* vorn_library_function(void* lib, const char* name)
{
    if (!lib)
        return nullptr;
    FARPROC f = GetProcAddress((HMODULE)lib, name);
    // A function's address as an object pointer, as dlsym gives it.
    void* p;
    static_assert(sizeof p == sizeof f, "a function's address fits a pointer");
    memcpy(&p, &f, sizeof p);
    return p;
}
