// Serial ports as the system names them: the device a port name opens, the
// ports present, and why one cannot be opened (missing, permission and the
// group that grants it, busy and who holds it). Facts only; the words are
// the caller's.
#ifndef VORN_PORTS_H
#define VORN_PORTS_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The device that the port name opens: "comN"/"COMN" (N a decimal number
// from 1 to 999999 without leading zeros) names /dev/ttyS(N-1), \\.\COMN
// on Windows (any letter case there); every other name is a path, copied as
// given. False, path then the empty string if size
// allows, when name is null or the device does not fit into size bytes with
// its terminating null. No allocation, no locks: async-signal-safe.
bool vorn_port_device(const char* name, char* path, size_t size);

// How the port argument of a program's --help is read on this system and
// where its name is found, ending with "Without it, the port is
// VORN_CAM_PORT's value when that is set, else com1." (COM1 on Windows):
// whole lines of at most 80 columns.
const char* vorn_port_help();

// The serial ports present: /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* and the
// links in /dev/serial/by-id, ttyS2 before ttyS10. With usb_only, the ttyS
// ports are left out (they are the machine's own, often without hardware).
std::vector<std::string> vorn_port_list(bool usb_only);

// The name the system gives the device behind a port of vorn_port_list,
// as its device manager shows it: Windows' friendly name from SetupAPI
// ("USB Serial Port (COM3)"). Empty where the system has none: always on
// POSIX, where the links in /dev/serial/by-id carry the adapter's name.
std::string vorn_port_description(const std::string& port);

// What would keep a port from opening, or what opening it finds.
enum VornPortState {
    VORN_PORT_OPENS,        // opens now, as a terminal (whether a board answers is not known)
    VORN_PORT_MISSING,      // no such device (ENOENT, a dangling link; ERROR_FILE_NOT_FOUND on Windows)
    VORN_PORT_PERMISSION,   // EACCES or EPERM
    VORN_PORT_BUSY,         // open for exclusive use elsewhere (EBUSY, a lock held; ERROR_ACCESS_DENIED on Windows)
    VORN_PORT_NO_HARDWARE,  // the device exists but has no port behind it (EIO, ENXIO, ENODEV)
    VORN_PORT_NOT_TTY,      // no terminal: opens, but is none, or is a folder
    VORN_PORT_OTHER         // any other errno
};

struct VornPortHolder {
    pid_t pid;
    std::string name;  // from /proc/PID/comm; empty when unreadable
};

struct VornPortReport {
    VornPortState state;
    int err;                              // errno behind the state, 0 for VORN_PORT_OPENS
    std::string group;                    // PERMISSION: the device's group (a number if unnamed)
    bool group_grants;                    // PERMISSION: the group has read and write access
    unsigned mode;                        // PERMISSION: the device's permission bits
    std::vector<VornPortHolder> holders;  // BUSY: who holds it, as far as can be seen
};

// The cause of a failed open of the device at path, from its errno (err; on
// Windows the GetLastError() of vorn_open_port). Windows tells neither groups
// nor holders.
VornPortReport vorn_port_explain(const char* path, int err);

// What opening the device at path finds now: it is opened without waiting
// for the modem lines and without changing its settings, tested for a
// terminal, a port behind it and a lock held elsewhere, and closed again; no
// lock outlives the call.
VornPortReport vorn_port_check(const char* path);

// The processes other than this one that hold the device: the owners of a
// lock on it (/proc/locks), else every process with it open (/proc/*/fd).
// Best effort: other users' processes are invisible without privilege.
std::vector<VornPortHolder> vorn_port_holders(const char* path);

#endif
