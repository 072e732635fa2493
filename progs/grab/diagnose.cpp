// vorn_cam_grab's listing and probing of the ports.
#include "diagnose.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <ostream>

#include "common/failure.h"
#include "console.h"
#include "vornPorts.h"
#include "vornWire.h"

namespace {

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
        result = r.state == VORN_PORT_OTHER ? "cannot be set up: " + vorn_system_reason(e) : vorn_port_state_text(r);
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
            result = "can be opened; the line failed: " + vorn_system_reason(cam.get_sys_error());
            break;
        }
    }
    cam.close();
    return result;
}

}  // namespace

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
        entries.push_back({vorn_port_path_of(n), true});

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
        std::string state = vorn_port_state_text(r);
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
    return VORN_EXIT_OK;
}
