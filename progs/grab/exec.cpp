// --exec: the command after each frame.
#include "exec.h"

#include "vornSpawn.h"

bool GrabExec::parse(const std::string& text, std::string& why)
{
    std::vector<std::string> words;
    if (text.find_first_not_of(" \t\n") == std::string::npos) {
        why = "--exec needs a command";
        return false;
    }
    if (!vorn_split_command(text, words, why)) {
        why = "--exec \"" + text + "\" " + why;
        return false;
    }
    text_ = text;
    words_ = words;
    return true;
}

std::string GrabExec::run(const std::string& file) const
{
    std::vector<std::string> argv = words_;
    argv.push_back(vorn_path_argument(file));
    VornRunResult r = vorn_run_and_wait(argv);
    // The file's name apart from the program's reason: the file is there.
    if (!r.started)
        return "--exec could not start " + words_[0] + " (" + r.why + "); " + file + " is saved";
    return r.why.empty() ? "" : "--exec \"" + text_ + "\" " + r.why + " for " + file;
}
