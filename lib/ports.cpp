// The listing and probing of the ports, as vorn_cam_grab --list-ports
// prints them.
#include <map>

#include "capture_run_access.h"
#include "failure.h"
#include "vornPorts.h"
#include "vornWholeFile.h"
#include "vorncam/vorncam.h"

namespace {

// Sends the configuration command on path, as a run does (a run that ends
// there), and says what came back within about a second.
std::string probe(const std::string& path, const VornProbeLine& line)
{
    VornRunSettings settings;
    settings.port = path;
    settings.baud = line.baud;
    settings.rtscts = line.rtscts;
    // The echo's two bytes wait the total limit (twice the time-out) plus
    // the constant (once more): a third of a second each makes a second.
    settings.timeout_ms = 334;
    VornCaptureRun run;
    VornFailure unused;
    run.begin(settings, unused);
    const VornCAM& cam = VornCaptureRunAccess::driver(run);
    if (run.next().step != VornRunStep::opened) {
        VornSysError e = cam.get_sys_error();
        VornPortReport r = vorn_port_explain(path.c_str(), e.err);
        return r.state == VORN_PORT_OTHER ? "cannot be set up: " + vorn_system_reason(e) : vorn_port_state_text(r);
    }
    if (run.next().step == VornRunStep::up)
        return "answers like a board";
    switch (cam.get_error()) {
    case ERR_NO_DATA:
        return "can be opened; no answer within 1 s";
    case ERR_BAD_ACK:
        return "answers, but not like a board";
    default:
        return "can be opened; the line failed: " + vorn_system_reason(cam.get_sys_error());
    }
}

}  // namespace

std::vector<VornPortEntry> vorn_list_ports(const std::vector<std::string>& named, bool probing,
                                           const VornProbeLine& line)
{
    struct Listed {
        std::string path;
        bool probe;  // a USB port or one named
    };
    std::vector<Listed> listed;
    for (const std::string& p : vorn_port_list(false))
        listed.push_back({p, p.compare(0, 9, "/dev/ttyS") != 0});
    for (const std::string& n : named)
        listed.push_back({vorn_port_path_of(n), true});

    // A device behind several names (a by-id link and its ttyUSB) is probed once.
    std::map<std::string, std::string> probed;
    std::vector<VornPortEntry> entries;
    for (const Listed& e : listed) {
        std::string shown = e.path, device = e.path;
        // As the system's device manager shows it, where it has a name.
        const std::string description = vorn_port_description(e.path);
        if (!description.empty())
            shown = description.find(e.path) != std::string::npos ? description : e.path + " (" + description + ")";
        std::string real;
        bool resolved = false;
        if (vorn_name_is_link(e.path, real, resolved)) {
            shown += resolved ? " -> " + real : std::string(" -> (dangling)");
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
        entries.push_back({e.path, shown, state});
    }
    return entries;
}
