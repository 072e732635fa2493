/*
 * Gives the tests child processes to drive and ways to look at what they leave. Plain runs go
 * through vorntest::run; run_special forks by itself so that it can choose what stands behind each
 * standard stream. There the child moves its channels onto descriptors 1 and 2 and executes the
 * program, while the parent gathers output until both channels end or the deadline passes, then
 * reaps it. The file readers report no errors: what cannot be opened reads as empty.
 */
#include "grabtest.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "simrig.h"
#include "vornWire.h"

namespace grabtest {

vornsim::SimOptions quick()
{
    return vorntest::quick_sim();
}

vorntest::Result grab(std::vector<std::string> args, double timeout_s)
{
    args.insert(args.begin(), kGrab);
    return vorntest::run(args, timeout_s);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order; sorting lets a test compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temp_files(const std::string& dir)
{
    std::vector<std::string> out;
    for (auto& name : list_dir(dir))
        if (name[0] == '.' && ends_with(name, ".tmp"))
            out.push_back(name);
    return out;
}

bool ends_with(const std::string& s, const std::string& tail)
{
    // The size check comes first because the unsigned subtraction would wrap for a tail longer
    // than s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

vorntest::Png read_png(const std::string& path)
{
    return vorntest::parse_png(read_file(path));
}

bool wait_until(vorntest::Child& c, const std::function<bool()>& cond, double timeout_s)
{
    double end = vorntest::now_s() + timeout_s;
    while (!cond()) {
        // The child's exit or the deadline still gets one last check, so a condition met by its
        // final output counts.
        if (vorntest::now_s() >= end || c.wait_exit(0.02))
            return cond();
    }
    return true;
}

bool wait_stderr(vorntest::Child& c, const std::string& text, double timeout_s)
{
    return wait_until(
        c, [&] { return c.err().find(text) != std::string::npos; }, timeout_s);
}

std::string my_comm()
{
    std::string c = read_file("/proc/self/comm");
    if (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

Ran run_special(const std::vector<std::string>& argv, const Spawn& how)
{
    Ran r;
    // -1 marks a stream with no channel (full and closed); poll ignores negative descriptors and
    // the closing loops skip them.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    auto make = [](Stream kind, int ends[2]) {
        if (kind == Stream::tty)
            return openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) == 0;
        return kind != Stream::pipe || pipe(ends) == 0;
    };
    if (!make(how.out, out) || !make(how.err, err))
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        int full = open("/dev/full", O_WRONLY);
        dup2(null, 0);
        int ends[2] = {out[1], err[1]};
        Stream kinds[2] = {how.out, how.err};
        for (int i = 0; i < 2; ++i) {
            if (kinds[i] == Stream::full)
                dup2(full, 1 + i);
            else if (kinds[i] != Stream::closed)
                dup2(ends[i], 1 + i);
        }
        for (int fd : {out[0], out[1], err[0], err[1], null, full})
            if (fd > 2)
                close(fd);
        // Closed only now, because the opens above would have been given the freed numbers.
        for (int i = 0; i < 2; ++i)
            if (kinds[i] == Stream::closed)
                close(1 + i);
        // Ignored signals stay ignored across exec, so both go back to their defaults.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // The user changes last, since without root the process could no longer change its groups.
        if (how.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end open, read would never report the end of a pipe.
    for (int fd : {out[1], err[1]})
        if (fd >= 0)
            close(fd);
    double end = vorntest::now_s() + how.timeout_s;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_fds = (out[0] >= 0) + (err[0] >= 0);
    while (open_fds > 0 && vorntest::now_s() < end) {
        // Waking every 100 ms lets the loop check the deadline when the child is silent.
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {  // a terminal's master reads EIO once the child is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    // The child can outlive its output, so the same deadline covers its exit; the waitpid after
    // the kill blocks until it is reaped.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (vorntest::now_s() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(10000);
    }
    // A death by signal becomes 128 plus its number: a child killed at the deadline gives 128 + 9
    // = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Held::Held(const std::string& dev)
    : h(CreateFileA(dev.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr))
{
}

Held::~Held()
{
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

bool SimProgram::start(const std::string& dir, std::vector<std::string> args)
{
    link = dir + "/cam";
    args.insert(args.begin(), {VORN_BOARD_SIM_BIN, "--no-pace", "--quiet", "--link", link});
    // A newline on standard output is the sign that the simulator has named its device.
    if (!child.start(args, vorntest::Child::STDIN_NULL) || !child.wait_stdout("\n", 10)) {
        ADD_FAILURE() << "the simulator printed no device: " << child.err();
        return false;
    }
    return true;
}

SimProgram::~SimProgram()
{
    child.signal(SIGTERM);
    child.wait_exit(5);
}

}  // namespace grabtest
