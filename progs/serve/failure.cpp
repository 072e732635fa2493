#include "failure.h"

#include <dirent.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <errno.h>

#include <vector>

#include "vornCAM.h"

namespace vornserve {

namespace {

std::string process_name(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = '\0';
    fclose(f);
    std::string name = buf;
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Who holds the device: the owner of a lock on it, else every other process
// with it open. Best effort; empty when nobody is found.
std::string port_holders(const std::string& path)
{
    struct stat dev;
    if (stat(path.c_str(), &dev) != 0)
        return "";
    std::vector<pid_t> pids;
    if (FILE* locks = fopen("/proc/locks", "re")) {
        char line[256];
        while (fgets(line, sizeof line, locks)) {
            long pid;
            unsigned maj, min;
            unsigned long ino;
            if (strstr(line, "->"))
                continue;  // a waiter
            if (sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%lu", &pid, &maj, &min, &ino) == 4 &&
                makedev(maj, min) == dev.st_dev && ino == dev.st_ino && pid != getpid())
                pids.push_back((pid_t)pid);
        }
        fclose(locks);
    }
    if (pids.empty()) {
        if (DIR* proc = opendir("/proc")) {
            while (dirent* e = readdir(proc)) {
                char* end;
                long pid = strtol(e->d_name, &end, 10);
                if (*end != '\0' || pid <= 0 || pid == getpid())
                    continue;
                std::string fds = std::string("/proc/") + e->d_name + "/fd";
                DIR* d = opendir(fds.c_str());
                if (!d)
                    continue;
                while (dirent* f = readdir(d)) {
                    struct stat st;
                    if (f->d_name[0] != '.' && stat((fds + "/" + f->d_name).c_str(), &st) == 0 &&
                        S_ISCHR(st.st_mode) && st.st_rdev == dev.st_rdev) {
                        pids.push_back((pid_t)pid);
                        break;
                    }
                }
                closedir(d);
            }
            closedir(proc);
        }
    }
    std::string text;
    for (pid_t pid : pids) {
        if (!text.empty())
            text += ", ";
        std::string name = process_name(pid);
        text += name.empty() ? "pid " + std::to_string(pid) : name + " (pid " + std::to_string(pid) + ")";
    }
    return text;
}

std::string permission_advice(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    struct group* g = getgrgid(st.st_gid);
    std::string group = g ? g->gr_name : std::to_string(st.st_gid);
    if ((st.st_mode & 0060) == 0060)
        return "add yourself to the group " + group + " (sudo usermod -aG " + group + " $USER, then log in again)";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    return "mode " + std::string(mode) + " grants no group access; ask the administrator to allow it";
}

}  // namespace

std::string port_path(const std::string& name)
{
    if ((name.compare(0, 3, "com") == 0 || name.compare(0, 3, "COM") == 0) && name.size() > 3 &&
        name.size() <= 9 && name[3] >= '1' && name[3] <= '9' &&
        name.find_first_not_of("0123456789", 3) == std::string::npos)
        return "/dev/ttyS" + std::to_string(strtoul(name.c_str() + 3, nullptr, 10) - 1);
    return name;
}

std::string port_label(const std::string& name)
{
    std::string path = port_path(name);
    return path == name ? name : path + " (" + name + ")";
}

Failure open_failure(const std::string& port, int err)
{
    std::string path = port_path(port), label = port_label(port);
    switch (err) {
    case ENOENT: return {EXIT_NO_DEVICE, label + ": no such device (is it plugged in? see vorn_cam_grab --list-ports)"};
    case EACCES:
    case EPERM: return {EXIT_PERMISSION, label + ": permission denied; " + permission_advice(path)};
    case EBUSY:
    case EWOULDBLOCK: {
        std::string who = port_holders(path);
        return {EXIT_BUSY, label + ": busy, held by another program" +
                               (who.empty() ? std::string(" (could not tell which)") : ": " + who)};
    }
    default: return {EXIT_OPEN, label + ": cannot open or set up the port: " + strerror(err)};
    }
}

Failure configure_failure(const std::string& port, uint32_t code)
{
    std::string label = port_label(port);
    switch (code) {
    case ERR_NO_DATA:
        return {EXIT_NO_ECHO, "no echo from the board on " + label + " (check the cable, the board's power and the port)"};
    case ERR_BAD_ACK:
        return {EXIT_BAD_ECHO, "wrong echo from the board on " + label + " (is another program talking to the board?)"};
    case ERR_READ:
        return {EXIT_READ, "read failed while waiting for the board's echo on " + label +
                               ": the line hung up or reported an error"};
    case ERR_WRITE: return {EXIT_WRITE, "cannot send the configuration command on " + label};
    default: return {EXIT_OPEN, "configuration failed, driver code " + std::to_string(code)};
    }
}

Failure capture_failure(const std::string& port, unsigned long frame, uint32_t code)
{
    std::string label = port_label(port), which = "frame " + std::to_string(frame);
    switch (code) {
    case ERR_NO_DATA:
        return {EXIT_TIMEOUT, "time-out while receiving " + which + " on " + label + ": the board stopped sending"};
    case ERR_READ:
        return {EXIT_READ, "read failed while receiving " + which + " on " + label +
                               ": the line hung up or reported an error"};
    case ERR_WRITE: return {EXIT_WRITE, "cannot send the capture command for " + which + " on " + label};
    case ERR_JPEG: return {EXIT_FRAME, which + " does not fit the frame or did not decode"};
    default: return {EXIT_FRAME, which + ": capture failed with driver code " + std::to_string(code)};
    }
}

}  // namespace vornserve
