// Names between the programs' UTF-8 and the wide (UTF-16) Win32 calls, for
// the Windows side of the platform layer only.
#ifndef VORN_WIDE_H
#define VORN_WIDE_H

#include <string>

// The UTF-16 form of UTF-8 text (a malformed sequence becomes U+FFFD).
std::wstring vorn_wide_of(const char* utf8);
inline std::wstring vorn_wide_of(const std::string& utf8)
{
    return vorn_wide_of(utf8.c_str());
}
// The UTF-8 form of UTF-16 text (a lone surrogate becomes U+FFFD).
std::string vorn_utf8_of(const wchar_t* wide);

#endif
