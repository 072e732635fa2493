// --exec: the command after each frame.
#include "exec.h"

#include <errno.h>
// posix_spawn with the signals put back to their defaults, and the wait
// status: the command runner has no seam in platform/ yet.
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>  // the command's wait status (not yet behind platform/)

extern char** environ;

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
    std::vector<char*> argv;
    for (const std::string& w : words_)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(file.c_str()));
    argv.push_back(nullptr);

    // grab's own handlers and mask are not the command's: it is stopped by
    // the signals that stop any program.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return std::string("cannot be run: ") + strerror(ENOMEM);
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return std::string("cannot be run: ") + strerror(err);

    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return std::string("cannot be waited for: waitpid: ") + strerror(errno);
    if (WIFEXITED(st))
        return WEXITSTATUS(st) == 0 ? "" : "exited with status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return "was killed by signal " + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) + ")";
    return "ended in an unknown way";
}
