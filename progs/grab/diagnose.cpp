// vorn_cam_grab's diagnoses of the port and the board.
#include "diagnose.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <ostream>

#include "console.h"
#include "vornPorts.h"
#include "vornWire.h"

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
    case VORN_PORT_OPENS:
        return "can be opened";
    case VORN_PORT_MISSING:
        return "missing";
    case VORN_PORT_PERMISSION:
        return "permission denied; " + permission_advice(r);
    case VORN_PORT_BUSY:
        return "busy, held by another program" + holders_text(r.holders);
    case VORN_PORT_NO_HARDWARE:
        return "no hardware";
    case VORN_PORT_NOT_TTY:
        return "not a terminal";
    default:
        return std::string("cannot open: ") + strerror(r.err);
    }
}

// Sends the configuration command on path, as a run would, and says what
// came back within about a second.
std::string probe(const std::string& path, const GrabLine& line)
{
    VornCAM cam;
    std::ostream nowhere(nullptr);  // the driver's progress text goes nowhere
    cam.set_output(nowhere);
    cam.set_image_type(COLOR_JPEG, RES_SMALL, false);
    cam.set_baud_rate_pc(line.baud);
    cam.set_flow_control(line.rtscts);
    // The echo's two bytes wait the total limit (twice the time-out) plus
    // the constant (once more): a third of a second each makes a second.
    cam.set_timeout_ms(334);
    std::string result;
    if (!cam.connect(path.c_str())) {
        VornSysError e = cam.get_sys_error();
        VornPortReport r = vorn_port_explain(path.c_str(), e.err);
        result = r.state == VORN_PORT_OTHER ? "cannot be set up: " + system_reason(e) : state_text(r);
    } else if (cam.configure(path.c_str())) {
        result = "answers like a board";
    } else {
        switch (cam.get_error()) {
        case ERR_NO_DATA:
            result = "can be opened; no answer within 1 s";
            break;
        case ERR_BAD_ACK:
            result = "answers, but not like a board";
            break;
        default:
            result = "can be opened; the line failed: " + system_reason(cam.get_sys_error());
            break;
        }
    }
    cam.close();
    return result;
}

}  // namespace

GrabDiagnosis grab_connect_diagnosis(const VornCAM& driver, const std::string& port)
{
    std::string label = grab_port_label(port);
    if (driver.get_error() != ERR_OPEN_PORT)
        return {GRAB_OPEN, "cannot connect, driver code " + std::to_string(driver.get_error())};
    VornSysError e = driver.get_sys_error();
    VornPortReport r = vorn_port_explain(grab_port_path(port).c_str(), e.err);
    switch (r.state) {
    case VORN_PORT_MISSING:
        return {GRAB_NO_DEVICE, label + ": no such device (is it plugged in? see --list-ports)"};
    case VORN_PORT_PERMISSION:
        return {GRAB_PERMISSION, label + ": permission denied; " + permission_advice(r)};
    case VORN_PORT_BUSY:
        return {GRAB_BUSY, label + ": busy, held by another program" + holders_text(r.holders)};
    default:
        return {GRAB_OPEN, label + ": cannot open or set up the port: " + system_reason(e)};
    }
}

GrabDiagnosis grab_configure_diagnosis(const VornCAM& driver, const std::string& port)
{
    std::string label = grab_port_label(port);
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return {GRAB_NO_ECHO,
                "no echo from the board on " + label + " (check the cable, the board's power and the port)"};
    case ERR_BAD_ACK:
        return {GRAB_BAD_ECHO, "wrong echo from the board on " + label + " (is another program talking to the board?)"};
    case ERR_READ:
        return {GRAB_READ, "read failed while waiting for the board's echo on " + label +
                               ": the line hung up or reported an error"};
    case ERR_WRITE:
        return {GRAB_WRITE, "cannot send the configuration command on " + label};
    default:
        return {GRAB_OPEN, "configuration failed, driver code " + std::to_string(driver.get_error())};
    }
}

GrabDiagnosis grab_capture_diagnosis(const VornCAM& driver, const std::string& port, unsigned long frame)
{
    std::string label = grab_port_label(port);
    std::string which = "frame " + std::to_string(frame);
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return {GRAB_TIMEOUT, "time-out while receiving " + which + " on " + label + ": the board stopped sending"};
    case ERR_READ:
        return {GRAB_READ,
                "read failed while receiving " + which + " on " + label + ": the line hung up or reported an error"};
    case ERR_WRITE:
        return {GRAB_WRITE, "cannot send the capture command for " + which + " on " + label};
    case ERR_JPEG: {
        // The returning decode says why; the library's own exit does not get here.
        const char* why = driver.get_jpeg_report().message;
        if (*why)
            return {GRAB_FRAME, which + " did not decode: " + why};
        return {GRAB_FRAME, which + " does not fit the frame or did not decode"};
    }
    default:
        return {GRAB_FRAME, which + ": capture failed with driver code " + std::to_string(driver.get_error())};
    }
}

GrabDiagnosis grab_short_frame(const std::string& port, unsigned long frame, unsigned long received,
                               unsigned long packed)
{
    return {GRAB_SHORT_FRAME, "short frame " + std::to_string(frame) + " on " + grab_port_label(port) + ": " +
                                  std::to_string(received) + " of " + std::to_string(packed) +
                                  " bytes arrived, then the board stopped sending"};
}

int grab_list_ports(const std::vector<std::string>& named, bool probing, const GrabLine& line)
{
    struct Entry {
        std::string path;
        bool probe;  // a USB port or one named
    };
    std::vector<Entry> entries;
    for (const std::string& p : vorn_port_list(false))
        entries.push_back({p, p.compare(0, 9, "/dev/ttyS") != 0});
    for (const std::string& n : named)
        entries.push_back({grab_port_path(n), true});

    // A device behind several names (a by-id link and its ttyUSB) is probed once.
    std::map<std::string, std::string> probed;
    for (const Entry& e : entries) {
        std::string shown = e.path, device = e.path;
        struct stat st;
        char real[PATH_MAX];
        if (lstat(e.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            bool resolved = realpath(e.path.c_str(), real) != nullptr;
            shown += resolved ? std::string(" -> ") + real : std::string(" -> (dangling)");
            if (resolved)
                device = real;
        }
        VornPortReport r = vorn_port_check(e.path.c_str());
        std::string state = state_text(r);
        if (probing && r.state == VORN_PORT_OPENS) {
            if (!e.probe) {
                state += " (not probed: name it to probe it)";
            } else {
                auto it = probed.find(device);
                if (it == probed.end())
                    it = probed.emplace(device, probe(e.path, line)).first;
                state = it->second;
            }
        }
        printf("%-32s %s\n", shown.c_str(), state.c_str());
    }
    if (entries.empty())
        printf("no serial ports found\n");
    return GRAB_OK;
}
