// The parts of files written whole that are the same on every system.
#include "vornWholeFileCommon.h"

#include "vornProcess.h"

VornFileResult VornWholeFile::begin(const std::string& path, bool replace, std::string& why)
{
    drop();
    path_ = path;
    replace_ = replace;
    tmp_.clear();
    why.clear();
    return make(why);
}

namespace vorn_whole_file {

VornFileResult failed(std::string& why, const std::string& words)
{
    why = words;
    return VornFileResult::failed;
}

bool random_word(std::string& out)
{
    static const char kLetters[] = "0123456789abcdefghijklmnopqrstuv";  // 32: each byte's low 5 bits
    unsigned char bytes[12];
    if (!vorn_random_bytes(bytes, sizeof bytes))
        return false;
    out.clear();
    for (unsigned char b : bytes)
        out += kLetters[b & 31];
    return true;
}

}  // namespace vorn_whole_file
