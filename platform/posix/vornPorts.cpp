// Serial ports on Linux: names, the ports present and why one cannot be
// opened, from /dev, /proc and the device's own answers.
#include "vornPorts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

// Turns a port name into a device path, lists the ports present and finds out why one does not
// open. vorn_port_check opens and probes the device, then passes an errno value to
// vorn_port_explain, which turns it into a state. For a permission error that adds the device's
// group and mode; for a busy port it asks vorn_port_holders, which reads the lock table first and
// searches the open descriptors of processes only when that names nobody.
bool vorn_port_device(const char* name, char* path, size_t size)
{
    if (size > 0)
        path[0] = '\0';
    if (!name)
        return false;

    // comN: at most six digits, the first not 0.
    unsigned long n = 0;
    size_t digits = 0;
    // Only all-lower or all-upper case counts. "Com1", "com0" and "com12x" are not port numbers
    // and are taken as paths below.
    bool com = (strncmp(name, "com", 3) == 0 || strncmp(name, "COM", 3) == 0) && name[3] >= '1' && name[3] <= '9';
    for (const char* c = name + 3; com && *c; ++c, ++digits) {
        if (*c < '0' || *c > '9' || digits >= 6)
            com = false;
        else
            n = n * 10 + (unsigned long)(*c - '0');
    }
    if (com) {
        static const char prefix[] = "/dev/ttyS";
        char number[8];
        size_t k = sizeof number;
        // COM ports count from 1 and ttyS from 0, so com10 becomes /dev/ttyS9. The digits are
        // written from the end of the buffer backwards, which puts them in reading order.
        n -= 1;
        do
            number[--k] = (char)('0' + n % 10);
        while ((n /= 10) != 0);
        size_t len = sizeof prefix - 1 + (sizeof number - k);
        // The extra 1 is the terminator: /dev/ttyS9 has 10 characters and needs a size of 11. On
        // failure path stays empty.
        if (len + 1 > size)
            return false;
        memcpy(path, prefix, sizeof prefix - 1);
        memcpy(path + sizeof prefix - 1, number + k, sizeof number - k);
        path[len] = '\0';
        return true;
    }

    // A path as given.
    size_t len = strlen(name);
    if (len + 1 > size)
        return false;
    memcpy(path, name, len + 1);
    return true;
}

const char* vorn_port_help()
{
    return "port: comN names /dev/ttyS(N-1); anything else is a device path. Without it,\n"
           "the port is VORN_CAM_PORT's value when that is set, else com1.\n";
}

namespace {

// /dev/ttyS10 after /dev/ttyS9: names that differ only in a trailing number
// go by the number.
bool natural_less(const std::string& a, const std::string& b)
{
    // Each index is where the trailing digits start. After equal prefixes the shorter number is
    // the smaller one, so nothing is converted and long numbers cannot overflow.
    size_t i = a.find_last_not_of("0123456789") + 1, j = b.find_last_not_of("0123456789") + 1;
    if (i < a.size() && j < b.size() && a.compare(0, i, b, 0, j) == 0)
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    return a < b;
}

// Empty when the process has ended meanwhile or its entry cannot be read; the holder is still
// reported by its pid.
std::string process_name(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = '\0';
    fclose(f);  // NOLINT(cert-err33-c): read only, nothing to lose
    std::string name = buf;
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

void add_holder(std::vector<VornPortHolder>& holders, pid_t pid)
{
    // A process may hold several locks on the file; it is listed once.
    for (const VornPortHolder& h : holders)
        if (h.pid == pid)
            return;
    holders.push_back(VornPortHolder{pid, process_name(pid)});
}

}  // namespace

std::vector<std::string> vorn_port_list(bool usb_only)
{
    std::vector<std::string> paths;
    // The order of the patterns is the order of the result; sorting is done within each one. A USB
    // port can appear twice, as its device and as its by-id link.
    for (const char* pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/serial/by-id/*"}) {
        if (usb_only && strcmp(pattern, "/dev/ttyS*") == 0)
            continue;
        glob_t g;
        if (glob(pattern, 0, nullptr, &g) == 0) {
            std::vector<std::string> found(g.gl_pathv, g.gl_pathv + g.gl_pathc);
            std::sort(found.begin(), found.end(), natural_less);
            paths.insert(paths.end(), found.begin(), found.end());
        }
        globfree(&g);
    }
    return paths;
}

std::vector<VornPortHolder> vorn_port_holders(const char* path)
{
    std::vector<VornPortHolder> holders;
    struct stat dev;
    if (stat(path, &dev) != 0)
        return holders;

    // Locks: "1: FLOCK  ADVISORY  WRITE 7686 00:1b:3 0 EOF"; waiters start with "->".
    FILE* locks = fopen("/proc/locks", "re");
    if (locks) {
        char line[256];
        while (fgets(line, sizeof line, locks)) {
            long pid;
            unsigned maj, min;
            unsigned long ino;
            if (strstr(line, "->"))
                continue;
            // Device numbers are hexadecimal and the inode decimal: 00:1b:3 is major 0, minor 27,
            // inode 3. A lock belongs to the file, so st_dev and st_ino are compared, not the
            // device number st_rdev.
            if (sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%lu", &pid, &maj, &min, &ino) == 4 &&
                makedev(maj, min) == dev.st_dev && ino == dev.st_ino && pid != getpid())
                add_holder(holders, (pid_t)pid);
        }
        fclose(locks);  // NOLINT(cert-err33-c): read only, nothing to lose
    }
    if (!holders.empty())
        return holders;

    // Open descriptors of the same device.
    DIR* proc = opendir("/proc");
    if (!proc)
        return holders;
    while (struct dirent* e = readdir(proc)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        // Only names made wholly of digits are processes; "self" and the like stop strtol early.
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        // Descriptors of other users' processes usually cannot be read without privilege, so an
        // empty result does not prove that nobody has the port open.
        if (!d)
            continue;
        while (struct dirent* f = readdir(d)) {
            struct stat st;
            // stat follows the descriptor's link to the device, and st_rdev matches even if it was
            // opened through another node.
            if (f->d_name[0] != '.' && stat((fds + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == dev.st_rdev) {
                add_holder(holders, (pid_t)pid);
                break;
            }
        }
        closedir(d);
    }
    closedir(proc);
    return holders;
}

std::string vorn_port_description(const std::string& port)
{
    (void)port;
    return "";
}

VornPortReport vorn_port_explain(const char* path, int err)
{
    // An error that no case knows stays VORN_PORT_OTHER and keeps its number in err.
    VornPortReport r = {VORN_PORT_OTHER, err, "", false, 0, {}};
    switch (err) {
    case 0:
        r.state = VORN_PORT_OPENS;
        break;
    case ENOENT:
        r.state = VORN_PORT_MISSING;
        break;
    case EACCES:
    case EPERM: {
        r.state = VORN_PORT_PERMISSION;
        struct stat st;
        if (stat(path, &st) == 0) {
            struct group* g = getgrgid(st.st_gid);
            r.group = g ? g->gr_name : std::to_string(st.st_gid);
            // Both bits are needed: mode 0660 grants the group access, 0640 does not.
            r.group_grants = (st.st_mode & 0060) == 0060;
            r.mode = (unsigned)(st.st_mode & 07777);
        }
        break;
    }
    case EBUSY:
    case EWOULDBLOCK:
        r.state = VORN_PORT_BUSY;
        r.holders = vorn_port_holders(path);
        break;
    case EIO:
    case ENXIO:
    case ENODEV:
        r.state = VORN_PORT_NO_HARDWARE;
        break;
    case ENOTTY:
    case EISDIR:  // a folder: never a terminal
        r.state = VORN_PORT_NOT_TTY;
        break;
    default:
        break;
    }
    return r;
}

VornPortReport vorn_port_check(const char* path)
{
    // Non-blocking: a port whose carrier is down must not hold the open.
    int fd;
    do
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return vorn_port_explain(path, errno);

    int err = 0;
    int lines;
    // The order matters: a dead ttyS entry is told by EIO before isatty is asked. Any other
    // failure goes on, as a terminal may lack modem lines. The lock is tried last and released at
    // once, so the answer holds only for that moment; lock errors other than EWOULDBLOCK do not
    // count against the port.
    if (ioctl(fd, TIOCMGET, &lines) != 0 && errno == EIO)
        err = EIO;  // a ttyS entry without a UART behind it
    else if (!isatty(fd))
        err = ENOTTY;
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        err = errno == EWOULDBLOCK ? EWOULDBLOCK : 0;
    else
        flock(fd, LOCK_UN);
    close(fd);
    return vorn_port_explain(path, err);
}
