/*
 * Turns the driver's last error into an exit status and a sentence for the user. There is one
 * function for each stage, because the same driver code means different things in each:
 * ERR_NO_DATA is a missing echo while configuring but a time-out while capturing. They read the
 * error state the driver holds, so they must be called before another driver call can replace it.
 * A failed open is looked into further, by asking why the port refused.
 */
#include "failure.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "vornPorts.h"

namespace vornserve {

namespace {

// Falls back to the name itself when it cannot be resolved, so that a message can still be made.
std::string port_path(const std::string& name)
{
    char path[PATH_MAX];
    return vorn_port_device(name.c_str(), path, sizeof path) ? path : name;
}

// Continues a sentence, so it brings its own separator: two holders give ": foo (pid 12), pid 34",
// the second one having no known name.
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

std::string permission_advice(const VornPortReport& r)
{
    if (r.group.empty())
        return "";
    // The group already has access, so joining it is enough. Below, the mode shuts the group out
    // and membership would not help.
    if (r.group_grants)
        return "add yourself to the group " + r.group + " (sudo usermod -aG " + r.group + " $USER, then log in again)";
    char mode[8];
    // Octal with leading zeros, as chmod takes it: 0600, not 384.
    snprintf(mode, sizeof mode, "%04o", r.mode);
    return "mode " + std::string(mode) + " grants no group access; ask the administrator to allow it";
}

// A null or empty call name leaves the system's text alone, without a dangling ": ".
std::string system_reason(const VornSysError& e)
{
    std::string why = strerror(e.err);
    return e.call && *e.call ? std::string(e.call) + ": " + why : why;
}

}  // namespace

// A name that resolves to itself is shown once, not repeated in brackets.
std::string port_label(const std::string& name)
{
    std::string path = port_path(name);
    return path == name ? name : path + " (" + name + ")";
}

Failure connect_failure(const VornCAM& driver, const std::string& port)
{
    std::string label = port_label(port);
    // Only a failed open goes on to the system error and the port report; other codes are given as
    // a bare number.
    if (driver.get_error() != ERR_OPEN_PORT)
        return {EXIT_OPEN, "cannot connect, driver code " + std::to_string(driver.get_error())};
    VornSysError e = driver.get_sys_error();
    // Takes the resolved device path, not the user's name for it, together with the errno of the
    // failed call.
    VornPortReport r = vorn_port_explain(port_path(port).c_str(), e.err);
    switch (r.state) {
    case VORN_PORT_MISSING:
        return {EXIT_NO_DEVICE, label + ": no such device (is it plugged in? see vorn_cam_grab --list-ports)"};
    case VORN_PORT_PERMISSION:
        return {EXIT_PERMISSION, label + ": permission denied; " + permission_advice(r)};
    case VORN_PORT_BUSY:
        return {EXIT_BUSY, label + ": busy, held by another program" + holders_text(r.holders)};
    // Here the port report names no cause of its own, so the system's words are passed on.
    default:
        return {EXIT_OPEN, label + ": cannot open or set up the port: " + system_reason(e)};
    }
}

Failure configure_failure(const VornCAM& driver, const std::string& port)
{
    std::string label = port_label(port);
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return {EXIT_NO_ECHO,
                "no echo from the board on " + label + " (check the cable, the board's power and the port)"};
    case ERR_BAD_ACK:
        return {EXIT_BAD_ECHO, "wrong echo from the board on " + label + " (is another program talking to the board?)"};
    case ERR_READ:
        return {EXIT_READ, "read failed while waiting for the board's echo on " + label +
                               ": the line hung up or reported an error"};
    case ERR_WRITE:
        return {EXIT_WRITE, "cannot send the configuration command on " + label};
    default:
        return {EXIT_OPEN, "configuration failed, driver code " + std::to_string(driver.get_error())};
    }
}

// The frame number serves only the message; the status depends on the driver code alone.
Failure capture_failure(const VornCAM& driver, const std::string& port, unsigned long frame)
{
    std::string label = port_label(port), which = "frame " + std::to_string(frame);
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return {EXIT_TIMEOUT, "time-out while receiving " + which + " on " + label + ": the board stopped sending"};
    case ERR_READ:
        return {EXIT_READ,
                "read failed while receiving " + which + " on " + label + ": the line hung up or reported an error"};
    case ERR_WRITE:
        return {EXIT_WRITE, "cannot send the capture command for " + which + " on " + label};
    case ERR_JPEG:
        return {EXIT_FRAME, which + " does not fit the frame or did not decode"};
    // Shares EXIT_FRAME with ERR_JPEG, so only the message tells the two apart.
    default:
        return {EXIT_FRAME, which + ": capture failed with driver code " + std::to_string(driver.get_error())};
    }
}

}  // namespace vornserve
