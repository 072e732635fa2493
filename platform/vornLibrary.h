// Libraries loaded while the program runs, for a feature it can do without
// (grab's captions): a library that is not there is a reason to refuse the
// feature, never one not to start. A library once loaded stays loaded until
// the process ends.
#ifndef VORN_LIBRARY_H
#define VORN_LIBRARY_H

#include <string>

// Loads the library file name, where the system looks for libraries (POSIX:
// dlopen's search, every symbol resolved now and kept to the library;
// Windows: the program's folder and the system's, never the working
// folder, so that a file planted there is not loaded). Null when it cannot
// be loaded, with the system's words in why (dlerror; the text of the Win32
// error).
void* vorn_library_load(const char* name, std::string& why);

// The address of the function name in lib (from vorn_library_load); null
// when the library has none.
void* vorn_library_function(void* lib, const char* name);

#endif
