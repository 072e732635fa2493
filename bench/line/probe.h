// What a reader has cost so far, read from the kernel: time on CPU, read and
// write calls, every system call, resident memory. A thread of this process
// is named by its task id, the calling thread by 0; another program by its
// process id, all its threads together.
#ifndef VORN_BENCH_PROBE_H
#define VORN_BENCH_PROBE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vornbench {

// Monotonic clock in nanoseconds.
long long now_ns();

// Nanoseconds on CPU (first field of /proc/PID/task/TID/schedstat), summed
// over the process's threads for process_cpu_ns; -1 when unreadable.
long long thread_cpu_ns(pid_t tid = 0);
long long process_cpu_ns(pid_t pid);

// Read and write calls made (syscr + syscw of /proc/PID/task/TID/io or
// /proc/PID/io); -1 when unreadable.
long long thread_rw_calls(pid_t tid = 0);
long long process_rw_calls(pid_t pid);

// A value in kB from /proc/PID/status ("VmRSS", "VmHWM"), -1 when absent.
long status_kb(pid_t pid, const char* key);

// Counts every system call that the given tasks enter, through the kernel's
// raw_syscalls:sys_enter tracepoint. Needs tracefs mounted and the right to
// trace the tasks; when either is missing, ok() is false and why() says so.
class SyscallCounter {
public:
    SyscallCounter() = default;
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    // The calling thread (tid 0) or one task.
    bool open_thread(pid_t tid = 0);
    // Every thread the process has now.
    bool open_process(pid_t pid);
    bool ok() const { return !fds_.empty() && why_.empty(); }
    const std::string& why() const { return why_; }
    // Calls entered since open; -1 when not ok.
    long long count() const;

private:
    bool open_task(pid_t tid);
    std::vector<int> fds_;
    std::string why_;
};

}  // namespace vornbench

#endif
