// What both sides of vornWholeFile.h share: the words of a failure and the
// random part of a temporary file's name. Only platform/*/vornWholeFile.cpp
// and the common part itself include this.
#ifndef VORN_WHOLE_FILE_COMMON_H
#define VORN_WHOLE_FILE_COMMON_H

#include <string>

#include "vornWholeFile.h"

namespace vorn_whole_file {

// VornFileResult::failed, with words in why.
VornFileResult failed(std::string& why, const std::string& words);

// Twelve letters and digits (60 bits) from the system's random source
// (vorn_random_bytes); false (errno set) when it gives none.
bool random_word(std::string& out);

}  // namespace vorn_whole_file

#endif
