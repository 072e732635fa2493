// Libraries loaded while the program runs, on POSIX: dlopen and dlsym.
#include "vornLibrary.h"

#include <dlfcn.h>

void* vorn_library_load(const char* name, std::string& why)
{
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        why = e ? e : "dlopen failed";
    }
    return lib;
}

void* vorn_library_function(void* lib, const char* name)
{
    return lib ? dlsym(lib, name) : nullptr;
}
