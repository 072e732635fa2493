// The command of --exec: run after each saved frame with the file's name as
// its last argument, without a shell, and waited for.
#ifndef GRAB_EXEC_H
#define GRAB_EXEC_H

#include <string>
#include <vector>

class GrabExec {
public:
    // The words of text, split as this system's command line quotes them
    // (vorn_split_command: quotes and backslashes as sh takes them, or as
    // the Windows C runtime does), with no variables, wildcards or pipes (a
    // user who wants them runs sh -c '...'). False, with the reason, for a
    // text of blanks only, or a quote not closed.
    bool parse(const std::string& text, std::string& why);
    bool empty() const { return words_.empty(); }
    const std::string& text() const { return text_; }
    // Runs the command with file appended (./ in front of a name that
    // starts with '-', so that it is not taken for an option), its signals
    // at their defaults and none held, and waits for it. Empty when it
    // exited with status 0; else what went wrong, in full: '--exec "sh x"
    // exited with status 3 for f1.png', '--exec "sh x" was killed by signal
    // 9 (Killed) for f1.png', '--exec could not start x (not found on PATH);
    // f1.png is saved'.
    std::string run(const std::string& file) const;

private:
    std::string text_;
    std::vector<std::string> words_;
};

#endif
