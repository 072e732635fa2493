/*
 * Turns kernel counters into plain numbers. The /proc readers build a path for a thread or
 * process, parse what they find there and return -1 when it cannot be read; SyscallCounter instead
 * opens one perf event per task and adds up their counts. A counter has to be opened before
 * count() gives a figure, and its descriptors stay open until it is destroyed. The time and call
 * figures are running totals, so a cost is the difference of two readings.
 */
#include "probe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vornbench {

namespace {

pid_t self_tid()
{
    return (pid_t)syscall(SYS_gettid);
}

std::string task_dir(pid_t tid)
{
    return "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid ? tid : self_tid());
}

long long schedstat_ns(const std::string& path)
{
    std::ifstream f(path);
    long long ns = -1;
    // A number that fails to parse leaves 0 in ns, so failure is returned as -1 explicitly.
    if (!(f >> ns))
        return -1;
    return ns;
}

long long io_rw_calls(const std::string& path)
{
    std::ifstream f(path);
    std::string key;
    long long v, sum = 0;
    int seen = 0;
    while (f >> key >> v)
        if (key == "syscr:" || key == "syscw:")
            sum += v, seen++;
    // Both lines must have been found, or half a total would pass for a whole one: syscr 40 and
    // syscw 2 give 42, syscr alone gives -1.
    return seen == 2 ? sum : -1;
}

std::vector<pid_t> tasks_of(pid_t pid)
{
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return tids;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            tids.push_back((pid_t)atoi(e->d_name));
    closedir(d);
    return tids;
}

// The tracepoint's id, from wherever tracefs is mounted; -1 when it is not.
long long sys_enter_id()
{
    for (const char* base : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::ifstream f(std::string(base) + "/events/raw_syscalls/sys_enter/id");
        long long id;
        if (f >> id)
            return id;
    }
    return -1;
}

}  // namespace

long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long thread_cpu_ns(pid_t tid)
{
    return schedstat_ns(task_dir(tid) + "/schedstat");
}

long long process_cpu_ns(pid_t pid)
{
    // Threads that ended are gone from the sum; the readers measured here
    // keep theirs for the whole run.
    long long sum = 0;
    bool any = false;
    for (pid_t t : tasks_of(pid)) {
        long long ns = schedstat_ns("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/schedstat");
        // A thread that ended after tasks_of listed it reads as -1 and is skipped.
        if (ns >= 0)
            sum += ns, any = true;
    }
    return any ? sum : -1;
}

long long thread_rw_calls(pid_t tid)
{
    return io_rw_calls(task_dir(tid) + "/io");
}

long long process_rw_calls(pid_t pid)
{
    return io_rw_calls("/proc/" + std::to_string(pid) + "/io");
}

long status_kb(pid_t pid, const char* key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    // The colon makes the key match a whole field name. In "VmRSS:  1234 kB" stol skips the blanks
    // and stops at the unit, giving 1234.
    std::string line, k = std::string(key) + ":";
    while (std::getline(f, line))
        if (line.compare(0, k.size(), k) == 0)
            return std::stol(line.substr(k.size()));
    return -1;
}

SyscallCounter::~SyscallCounter()
{
    for (int fd : fds_)
        close(fd);
}

bool SyscallCounter::open_task(pid_t tid)
{
    // Looked up once per process; a failure is kept too, so mounting tracefs later changes
    // nothing.
    static const long long id = sys_enter_id();
    if (id < 0) {
        why_ = "tracefs not mounted";
        return false;
    }
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof a;
    a.config = (unsigned long long)id;
    // One task on any CPU, in no event group; with the other attributes zero the event is enabled
    // and counts from here on.
    int fd = (int)syscall(SYS_perf_event_open, &a, tid ? tid : self_tid(), -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        why_ = std::string("perf_event_open: ") + strerror(errno);
        return false;
    }
    fds_.push_back(fd);
    return true;
}

bool SyscallCounter::open_thread(pid_t tid)
{
    return open_task(tid);
}

bool SyscallCounter::open_process(pid_t pid)
{
    std::vector<pid_t> tids = tasks_of(pid);
    if (tids.empty()) {
        why_ = "no such process";
        return false;
    }
    // Threads started later are not counted. One refusal sets why_, so ok() is false even with
    // earlier descriptors open.
    for (pid_t t : tids)
        if (!open_task(t))
            return false;
    return true;
}

long long SyscallCounter::count() const
{
    if (!ok())
        return -1;
    long long sum = 0;
    for (int fd : fds_) {
        unsigned long long v = 0;
        if (read(fd, &v, sizeof v) != (ssize_t)sizeof v)
            return -1;
        sum += (long long)v;
    }
    return sum;
}

}  // namespace vornbench
