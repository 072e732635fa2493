// vorn_restrict_families FAMILY... -- PROGRAM ARG...: runs the program with
// socket() refused (EAFNOSUPPORT) for every address family but the ones
// named (AF_INET, AF_INET6, AF_NETLINK, AF_UNIX, AF_PACKET), by the same
// seccomp filter on socket()'s first argument that systemd's
// RestrictAddressFamilies= installs, so that the server's unit can be tried
// without a running systemd. Exits 77 where the filter cannot be set.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#if defined(__x86_64__)
const unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned kArch = AUDIT_ARCH_AARCH64;
#else
const unsigned kArch = 0;
#endif

namespace {

struct Family {
    const char* name;
    unsigned value;
};
const Family kFamilies[] = {
    {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK},
    {"AF_PACKET", AF_PACKET},
};

int family_of(const char* name)
{
    for (const Family& f : kFamilies)
        if (strcmp(f.name, name) == 0)
            return (int)f.value;
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    int i = 1;
    std::vector<unsigned> allowed;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        int f = family_of(argv[i]);
        if (f < 0) {
            fprintf(stderr, "vorn_restrict_families: unknown family %s\n", argv[i]);
            return 2;
        }
        allowed.push_back((unsigned)f);
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: vorn_restrict_families FAMILY... -- PROGRAM ARG...\n");
        return 2;
    }
    if (kArch == 0) {
        fprintf(stderr, "vorn_restrict_families: no seccomp filter for this architecture\n");
        return 77;
    }

    // 1. Another architecture's calls, and every call but socket(), pass
    //    (the unit's SystemCallArchitectures=native is not tried here).
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The family: the low half of the first argument (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    };
    // 2. A named family jumps to the last instruction (allow); the rest
    //    fall to the refusal.
    for (size_t k = 0; k < allowed.size(); ++k)
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed[k], (unsigned char)(allowed.size() - k), 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    sock_fprog fprog = {(unsigned short)prog.size(), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        perror("vorn_restrict_families: prctl");
        return 77;
    }
    execvp(argv[i + 1], argv + i + 1);
    perror(argv[i + 1]);
    return 127;
}
