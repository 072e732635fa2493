// vorn_cam_grab's diagnoses of the port and the board.
#include "diagnose.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "console.h"
#include "vornPorts.h"

std::string grab_port_path(const std::string& name)
{
    char path[PATH_MAX];
    return vorn_port_device(name.c_str(), path, sizeof path) ? path : name;
}

std::string grab_port_label(const std::string& name)
{
    std::string path = grab_port_path(name);
    return path == name ? name : path + " (" + name + ")";
}

namespace {

std::string holders_text(const std::vector<VornPortHolder>& holders)
{
    if (holders.empty())
        return " (could not tell which)";
    std::string text;
    for (const VornPortHolder& h : holders) {
        text += text.empty() ? ": " : ", ";
        text += h.name.empty() ? "pid " + std::to_string(h.pid) : h.name + " (pid " + std::to_string(h.pid) + ")";
    }
    return text;
}

// Why the device refuses this user, with the group that would grant access.
std::string permission_advice(const VornPortReport& r)
{
    if (r.group.empty())
        return "";
    if (r.group_grants)
        return "add yourself to the group " + r.group + " (sudo usermod -aG " + r.group + " $USER, then log in again)";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", r.mode);
    return "mode " + std::string(mode) + " grants no group access; ask the administrator to allow it";
}

std::string system_reason(const VornSysError& e)
{
    std::string why = strerror(e.err);
    return e.call && *e.call ? std::string(e.call) + ": " + why : why;
}

// What a port is like now, in the words of the listing.
std::string state_text(const VornPortReport& r)
{
    switch (r.state) {
    case VORN_PORT_OPENS: return "available";
    case VORN_PORT_MISSING: return "missing";
    case VORN_PORT_PERMISSION: return "permission denied; " + permission_advice(r);
    case VORN_PORT_BUSY: return "busy, held by another program" + holders_text(r.holders);
    case VORN_PORT_NO_HARDWARE: return "no hardware";
    case VORN_PORT_NOT_TTY: return "not a terminal";
    default: return std::string("cannot open: ") + strerror(r.err);
    }
}

}  // namespace

int grab_connect_failure(const VornCAM& driver, const std::string& port)
{
    std::string label = grab_port_label(port);
    if (driver.get_error() != ERR_OPEN_PORT)
        return grab_fail(GRAB_OPEN, "cannot connect, driver code " + std::to_string(driver.get_error()));
    VornSysError e = driver.get_sys_error();
    VornPortReport r = vorn_port_explain(grab_port_path(port).c_str(), e.err);
    switch (r.state) {
    case VORN_PORT_MISSING:
        return grab_fail(GRAB_NO_DEVICE, label + ": no such device (is it plugged in? see --list-ports)");
    case VORN_PORT_PERMISSION:
        return grab_fail(GRAB_PERMISSION, label + ": permission denied; " + permission_advice(r));
    case VORN_PORT_BUSY:
        return grab_fail(GRAB_BUSY, label + ": busy, held by another program" + holders_text(r.holders));
    default: return grab_fail(GRAB_OPEN, label + ": cannot open or set up the port: " + system_reason(e));
    }
}

int grab_configure_failure(const VornCAM& driver, const std::string& port)
{
    std::string label = grab_port_label(port);
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return grab_fail(GRAB_NO_ECHO,
                         "no echo from the board on " + label + " (check the cable, the board's power and the port)");
    case ERR_BAD_ACK:
        return grab_fail(GRAB_BAD_ECHO,
                         "wrong echo from the board on " + label + " (is another program talking to the board?)");
    case ERR_READ:
        return grab_fail(GRAB_READ, "read failed while waiting for the board's echo on " + label +
                                        ": the line hung up or reported an error");
    case ERR_WRITE: return grab_fail(GRAB_WRITE, "cannot send the configuration command on " + label);
    default: return grab_fail(GRAB_OPEN, "configuration failed, driver code " + std::to_string(driver.get_error()));
    }
}

int grab_capture_failure(const VornCAM& driver, const std::string& port, unsigned long frame)
{
    std::string label = grab_port_label(port);
    std::string which = "frame " + std::to_string(frame);
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return grab_fail(GRAB_TIMEOUT,
                         "time-out while receiving " + which + " on " + label + ": the board stopped sending");
    case ERR_READ:
        return grab_fail(GRAB_READ, "read failed while receiving " + which + " on " + label +
                                        ": the line hung up or reported an error");
    case ERR_WRITE: return grab_fail(GRAB_WRITE, "cannot send the capture command for " + which + " on " + label);
    case ERR_JPEG: return grab_fail(GRAB_FRAME, which + " does not fit the frame or did not decode");
    default:
        return grab_fail(GRAB_FRAME, which + ": capture failed with driver code " + std::to_string(driver.get_error()));
    }
}

int grab_list_ports(const std::vector<std::string>& extra)
{
    std::vector<std::string> paths = vorn_port_list(false);
    for (const std::string& e : extra)
        paths.push_back(grab_port_path(e));

    for (const std::string& path : paths) {
        std::string shown = path;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            shown += realpath(path.c_str(), real) ? std::string(" -> ") + real : std::string(" -> (dangling)");
        }
        printf("%-32s %s\n", shown.c_str(), state_text(vorn_port_check(path.c_str())).c_str());
    }
    if (paths.empty())
        printf("no serial ports found\n");
    return GRAB_OK;
}
