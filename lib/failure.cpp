// The words and exit statuses of a failed connection to the board.
#include "failure.h"

#include <limits.h>
#include <stdio.h>

#include "vornPlatform.h"

// Turns what the driver and the port report about a failure into a sentence for the user, in most
// cases paired with an exit status. The connect, configure and capture functions take the driver
// as const and read the error it last recorded, so they belong right after the failed step, before
// the driver is used again. A connect failure is classified further by passing the device path and
// the system error to vorn_port_explain; the other two go by the driver's own codes. The messages
// name the port through one label function, so a port reads the same in each of them.
std::string vorn_port_path_of(const std::string& name)
{
    char path[PATH_MAX];
    // When no device is found for the name, the name itself comes back, so callers get a usable
    // path for names that are already one.
    return vorn_port_device(name.c_str(), path, sizeof path) ? path : name;
}

std::string vorn_port_label(const std::string& name)
{
    std::string path = vorn_port_path_of(name);
    // An unchanged name means there is no alias to show, and repeating it in brackets would add
    // nothing.
    return path == name ? name : path + " (" + name + ")";
}

namespace {

std::string holders_text(const std::vector<VornPortHolder>& holders)
{
    if (holders.empty())
        return " (could not tell which)";
    std::string text;
    for (const VornPortHolder& h : holders) {
        // The text is still empty only for the first holder, so that one gets the colon and later
        // ones a comma: picocom with pid 7 and a nameless pid 9 give ": picocom (pid 7), pid 9".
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
    // Joining the group helps only if the device's mode lets the group in; otherwise the mode is
    // shown instead.
    if (r.group_grants)
        return "add yourself to the group " + r.group + " (sudo usermod -aG " + r.group + " $USER, then log in again)";
    char mode[8];
    // Octal with leading zeros, as chmod takes it: owner-only read and write shows as 0600.
    snprintf(mode, sizeof mode, "%04o", r.mode);
    return "mode " + std::string(mode) + " grants no group access; ask the administrator to allow it";
}

}  // namespace

std::string vorn_system_reason(const VornSysError& e)
{
    // The driver's code is the system's last error: an errno on POSIX, a
    // Win32 code on Windows, which strerror would misread.
    std::string why = vorn_error_text((DWORD)e.err);
    // The call may be null or empty, and either way the reason stands alone without a stray colon.
    return e.call && *e.call ? std::string(e.call) + ": " + why : why;
}

std::string vorn_port_state_text(const VornPortReport& r)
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
        return std::string("cannot open: ") + vorn_error_text((DWORD)r.err);
    }
}

VornFailure vorn_connect_failure(const VornCAM& driver, const std::string& port)
{
    std::string label = vorn_port_label(port);
    // Only a failed open has a system error worth explaining; other codes are reported by number
    // and the port is not examined.
    if (driver.get_error() != ERR_OPEN_PORT)
        return {VORN_EXIT_OPEN, "cannot connect, driver code " + std::to_string(driver.get_error())};
    VornSysError e = driver.get_sys_error();
    // The device path is passed, not the typed name, because an alias such as com4 need not exist
    // as a file.
    VornPortReport r = vorn_port_explain(vorn_port_path_of(port).c_str(), e.err);
    switch (r.state) {
    case VORN_PORT_MISSING:
        return {VORN_EXIT_NO_DEVICE, label + ": no such device (is it plugged in? see vorn_cam_grab --list-ports)"};
    case VORN_PORT_PERMISSION:
        return {VORN_EXIT_PERMISSION, label + ": permission denied; " + permission_advice(r)};
    case VORN_PORT_BUSY:
        return {VORN_EXIT_BUSY, label + ": busy, held by another program" + holders_text(r.holders)};
    case VORN_PORT_NOT_TTY:
        // /dev/null, a regular file or a folder given by mistake: the
        // system's own word for it ("Inappropriate ioctl") tells a user nothing.
        return {VORN_EXIT_OPEN, label + ": not a serial port (see vorn_cam_grab --list-ports for the ports there are)"};
    // States without a case of their own, VORN_PORT_NO_HARDWARE among them, end here with the
    // reason the driver recorded, which also names the system call when there is one.
    default:
        return {VORN_EXIT_OPEN, label + ": cannot open or set up the port: " + vorn_system_reason(e)};
    }
}

VornFailure vorn_configure_failure(const VornCAM& driver, const std::string& port)
{
    std::string label = vorn_port_label(port);
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return {VORN_EXIT_NO_ECHO, "no echo from the board on " + label +
                                       " (check the cable, the board's power and the port; vorn_cam_grab "
                                       "--list-ports --probe tells which port answers)"};
    case ERR_BAD_ACK:
        return {VORN_EXIT_BAD_ECHO,
                "wrong echo from the board on " + label + " (is another program talking to the board?)"};
    case ERR_READ:
        return {VORN_EXIT_READ, "read failed while waiting for the board's echo on " + label +
                                    ": the line hung up or reported an error"};
    case ERR_WRITE:
        return {VORN_EXIT_WRITE, "cannot send the configuration command on " + label};
    default:
        return {VORN_EXIT_OPEN, "configuration failed, driver code " + std::to_string(driver.get_error())};
    }
}

namespace {

std::string seconds_text(unsigned long ms)
{
    char s[32];
    // Dividing by 1000.0 keeps the fraction that integer division would drop: 2500 ms gives "2.5".
    snprintf(s, sizeof s, "%.1f", ms / 1000.0);
    return s;
}

// The colour spaces of a JPEG header that the decode to RGB refuses.
const char* unshown_space_word(int space)
{
    switch (space) {
    case JCS_CMYK:
        return "CMYK";
    case JCS_YCCK:
        return "CMYK (YCCK)";
    // Null doubles as the answer "not one of the refused spaces", so callers test the result
    // before using it as text.
    default:
        return nullptr;
    }
}

}  // namespace

bool vorn_capture_out_of_bounds(const VornCAM& driver)
{
    const int hit = driver.get_jpeg_bounds().hit;
    // A bound counts only together with the error code it leads to. If the capture ended for
    // another reason, such as ERR_READ, the result is false and that reason is reported instead.
    return (hit == VORN_BOUND_NO_START && driver.get_error() == ERR_JPEG) ||
           (hit == VORN_BOUND_FRAME_TIME && driver.get_error() == ERR_NO_DATA);
}

VornFailure vorn_capture_failure(const VornCAM& driver, const std::string& port, unsigned long frame)
{
    std::string label = vorn_port_label(port);
    std::string which = "frame " + std::to_string(frame);
    // This comes before the switch because the bounds share ERR_JPEG and ERR_NO_DATA with ordinary
    // failures. Otherwise a frame that ran over its time would be reported as a board that stopped
    // sending, with the time-out status.
    if (vorn_capture_out_of_bounds(driver)) {
        const VornJpegBounds& b = driver.get_jpeg_bounds();
        if (b.hit == VORN_BOUND_NO_START)
            return {VORN_EXIT_NO_FRAME, "no JPEG frame from the board on " + label + " for " + which + ": " +
                                            std::to_string(b.max_dropped) +
                                            " bytes came without a start marker (is the board set to another "
                                            "type or line rate?)"};
        // Only two bounds pass the test above, so this one is VORN_BOUND_FRAME_TIME.
        return {VORN_EXIT_NO_FRAME, which + " on " + label + " did not end within " + seconds_text(b.frame_ms) +
                                        " s, the most a frame may take at this line rate: the board sends too "
                                        "slowly"};
    }
    switch (driver.get_error()) {
    case ERR_NO_DATA:
        return {VORN_EXIT_TIMEOUT,
                "time-out while receiving " + which + " on " + label + ": the board stopped sending"};
    case ERR_READ:
        return {VORN_EXIT_READ,
                "read failed while receiving " + which + " on " + label + ": the line hung up or reported an error"};
    case ERR_WRITE:
        return {VORN_EXIT_WRITE, "cannot send the capture command for " + which + " on " + label};
    case ERR_JPEG: {
        // The driver says why: the library's message for a stream it
        // rejected (the returning decode only), else what did not fit.
        const VornJpegReport& r = driver.get_jpeg_report();
        // Tested before the general fatal case, which would also match: an unsupported colour
        // space ends with VORN_EXIT_FRAME, not as a damaged JPEG.
        if (r.fatal && unshown_space_word(r.color_space))
            return {VORN_EXIT_FRAME, which + " is a " + unshown_space_word(r.color_space) +
                                         " picture: the board sent a colour space that these programs do not show"};
        // The library's message goes in twice, inside the sentence and alone as jpeg_message, so a
        // caller can print it separately.
        if (r.fatal)
            return {VORN_EXIT_DAMAGED_JPEG, which + " did not decode: " + r.message, r.message};
        if (r.message[0])
            return {VORN_EXIT_FRAME, which + ": " + r.message};
        // Reached when the report is not fatal and its message is empty, so the text stays
        // general.
        return {VORN_EXIT_FRAME, which + " does not fit the frame or did not decode"};
    }
    default:
        return {VORN_EXIT_FRAME, which + ": capture failed with driver code " + std::to_string(driver.get_error())};
    }
}

VornFailure vorn_short_frame(const std::string& port, unsigned long frame, unsigned long received, unsigned long packed)
{
    // The counts are printed as given, so the caller decides that the frame is short. A small
    // gray8 frame packs 80 x 60 = 4800 bytes; if 4000 came, the text says "4000 of 4800 bytes
    // arrived".
    return {VORN_EXIT_SHORT_FRAME, "short frame " + std::to_string(frame) + " on " + vorn_port_label(port) + ": " +
                                       std::to_string(received) + " of " + std::to_string(packed) +
                                       " bytes arrived, then the board stopped sending"};
}

std::string vorn_slow_answer(const std::string& port, double wait_s, bool retry, double give_up_s)
{
    char s[32];
    // The %g format drops trailing zeros, so 3 prints as "3" and 0.25 as "0.25".
    snprintf(s, sizeof s, "%g", wait_s);
    std::string text = "no answer from the board on " + vorn_port_label(port) + " yet; " +
                       (wait_s > 0 ? "waiting up to " + std::string(s) + " s for its echo"
                                   : std::string("waiting for its echo with no time limit"));
    // Without a retry the text ends here and give_up_s is ignored.
    if (!retry)
        return text;
    // The buffer can be reused because text already holds its own copy of the first number. With
    // wait_s 10, retry and give_up_s 60 the message ends "waiting up to 10 s for its echo, then
    // trying again for up to 60 s in all".
    snprintf(s, sizeof s, "%g", give_up_s);
    return text + ", then trying again " +
           (give_up_s > 0 ? "for up to " + std::string(s) + " s in all" : "until it answers");
}
