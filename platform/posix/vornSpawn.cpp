// Running a program: posix_spawnp and waitpid.
#include "vornSpawn.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>

#include "vornStop.h"

// Starts a program, looked up on PATH and given this process's environment, and blocks until it
// ends. The answer is empty for exit status 0, otherwise words to follow the program's name.
extern char** environ;

namespace {

// The program being waited for, while it has not been reaped: a stop
// handler may signal it, and no other process can have its number yet.
std::atomic<pid_t> running{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

const char kBlanks[] = " \t\n";

// Whether pid has ended within ms; it is reaped then.
bool ended_within(pid_t pid, long ms)
{
    for (long left = ms;; left -= 10) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (left <= 0)
            return false;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

bool vorn_split_command(const std::string& text, std::vector<std::string>& words, std::string& why)
{
    std::vector<std::string> out;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (strchr(kBlanks, c) && c != '\0') {
            if (in_word)
                out.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        if (c == '\\') {
            if (++i == text.size()) {
                why = "ends in a backslash, which has nothing to keep";
                return false;
            }
            if (text[i] == '\n')
                continue;  // a line continued
            word += text[i];
            in_word = true;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) {
                why = "has a ' that is not closed";
                return false;
            }
            word.append(text, i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) {
                    why = "has a \" that is not closed";
                    return false;
                }
                if (text[i] == '"')
                    break;
                if (text[i] == '\\' && i + 1 < text.size() && strchr("$`\"\\\n", text[i + 1])) {
                    if (text[++i] != '\n')
                        word += text[i];
                    continue;
                }
                word += text[i];
            }
        } else {
            word += c;
        }
    }
    if (in_word)
        out.push_back(word);
    if (out.empty()) {
        why = "has no command";
        return false;
    }
    words = out;
    return true;
}

std::string vorn_path_argument(const std::string& path)
{
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

VornRunResult vorn_run_and_wait(const std::vector<std::string>& words)
{
    VornRunResult r;
    if (words.empty()) {
        r.why = strerror(EINVAL);
        return r;
    }
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    // The caller's handlers and mask are not the program's: it is stopped by
    // the signals that stop any program.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        r.why = strerror(ENOMEM);
        return r;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int err;
    {
        // A stop between the spawn and the note would leave the program unknown.
        VornStopHeld held;
        err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
        if (err == 0)
            running = pid;
    }
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        r.why = err == ENOENT && words[0].find('/') == std::string::npos ? "not found on PATH" : strerror(err);
        return r;
    }
    r.started = true;

    // Waited for without reaping it, so that its number stays its own until
    // the stop handler can no longer signal it.
    siginfo_t info;
    int waited;
    while ((waited = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    int wait_errno = errno;
    running = 0;
    int st;
    if (waited < 0 || waitpid(pid, &st, 0) < 0) {
        r.why = std::string("cannot be waited for: waitpid: ") + strerror(waited < 0 ? wait_errno : errno);
        return r;
    }
    if (WIFEXITED(st))
        r.why = WEXITSTATUS(st) == 0 ? "" : "exited with status " + std::to_string(WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
        r.why = "was killed by signal " + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) + ")";
    else
        r.why = "ended in an unknown way";
    return r;
}

void vorn_run_end_signal_safe(int number)
{
    pid_t pid = running.load();
    if (pid <= 0)
        return;
    int saved = errno;
    kill(pid, number);
    if (!ended_within(pid, 2000)) {
        kill(pid, SIGKILL);
        ended_within(pid, 2000);
    }
    errno = saved;
}
