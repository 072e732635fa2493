// The command of --exec: run after each saved frame with the file's name as
// its last argument, without a shell, and waited for.
#ifndef GRAB_EXEC_H
#define GRAB_EXEC_H

#include <string>
#include <vector>

class GrabExec {
public:
    // The words of text, split at blanks (spaces and tabs) as they are:
    // no quotes, no variables, no globbing (a user who wants them runs
    // sh -c). False, with the reason, for a text of blanks only.
    bool parse(const std::string& text, std::string& why);
    bool empty() const { return words_.empty(); }
    const std::string& text() const { return text_; }
    // Runs the command with file appended, its signals at their defaults
    // and none blocked, and waits for it. Empty when it exited with status
    // 0; else what went wrong: "exited with status 3", "was killed by
    // signal 9 (Killed)", "cannot be run: No such file or directory".
    std::string run(const std::string& file) const;

private:
    std::string text_;
    std::vector<std::string> words_;
};

#endif
