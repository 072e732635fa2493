// --exec: the command after each frame.
#include "exec.h"

#include "vornSpawn.h"

// The members are set only at the end, so a refused text leaves the previous command in place. "
// sh  run.sh " gives the two words "sh" and "run.sh".
bool GrabExec::parse(const std::string& text, std::string& why)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = text.find_first_not_of(" \t", i);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        i = end;
    }
    if (words.empty()) {
        why = "--exec needs a command";
        return false;
    }
    text_ = text;
    words_ = words;
    return true;
}

std::string GrabExec::run(const std::string& file) const
{
    // A copy, so that words_ does not collect the file names of earlier frames.
    std::vector<std::string> argv = words_;
    argv.push_back(file);
    return vorn_run_and_wait(argv);
}
