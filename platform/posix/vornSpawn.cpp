// Running a program: posix_spawnp and waitpid.
#include "vornSpawn.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

// Starts a program, looked up on PATH and given this process's environment, and blocks until it
// ends. The answer is empty for exit status 0, otherwise words to follow the program's name.
extern char** environ;

std::string vorn_run_and_wait(const std::vector<std::string>& words)
{
    if (words.empty())
        return std::string("cannot be run: ") + strerror(EINVAL);
    std::vector<char*> argv;
    // The pointers lead into words, which outlives the call; execution needs the closing null.
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    // The caller's handlers and mask are not the program's: it is stopped by
    // the signals that stop any program.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return std::string("cannot be run: ") + strerror(ENOMEM);
    sigset_t all, none;
    sigfillset(&all);
    // The system lets nobody change the action of SIGKILL or SIGSTOP, so they are left out.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    // The error comes back as the result, not in errno.
    int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0)
        return std::string("cannot be run: ") + strerror(err);

    int st;
    // A signal handled here may interrupt the wait; the child is still running then.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return std::string("cannot be waited for: waitpid: ") + strerror(errno);
    if (WIFEXITED(st))
        return WEXITSTATUS(st) == 0 ? "" : "exited with status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return "was killed by signal " + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) + ")";
    return "ended in an unknown way";
}
