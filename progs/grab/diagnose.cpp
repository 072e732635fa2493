// vorn_cam_grab's listing and probing of the ports.
#include "diagnose.h"

#include <stdio.h>

#include <algorithm>

#include "console.h"
#include "vornProcess.h"

int grab_list_ports(const std::vector<std::string>& named, bool probing, const VornProbeLine& line)
{
    const std::vector<VornPortEntry> entries = vorn_list_ports(named, probing, line);
    for (const VornPortEntry& e : entries) {
        std::string text = e.description;
        text.resize(std::max(text.size(), (size_t)32), ' ');
        vorn_put_text(stdout, (text + " " + e.state + "\n").c_str());
    }
    if (entries.empty())
        printf("no serial ports found\n");
    return VORN_EXIT_OK;
}
