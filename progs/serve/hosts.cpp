#include "hosts.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>

#include "vornNet.h"

namespace vornserve {

namespace {

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

void add(std::vector<std::string>& list, const std::string& item)
{
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

}  // namespace

std::string canonical_address(const void* sockaddr)
{
    return vorn_address_text(vorn_address_of(sockaddr));
}

std::string canonical_address(const std::string& text)
{
    VornAddress a;
    return vorn_address_parse(text, a) ? vorn_address_text(a) : "";
}

std::string host_of(const std::string& header)
{
    std::string h = header;
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t'))
        h.pop_back();
    h.erase(0, h.find_first_not_of(" \t"));
    if (h.empty())
        return "";
    if (h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos || (close + 1 < h.size() && h[close + 1] != ':'))
            return "";
        return canonical_address(h.substr(1, close - 1));
    }
    size_t colon = h.find(':');
    if (colon != std::string::npos)
        h.resize(colon);
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    if (h.empty())
        return "";
    std::string numeric = canonical_address(h);
    return numeric.empty() ? lower(h) : numeric;
}

bool loopback_name(const std::string& host)
{
    if (host == "localhost" || host == "::1")
        return true;
    VornAddress a;
    return vorn_address_parse(host, a) && a.family == VornAddress::v4 && a.ip[0] == 127;
}

MachineNames machine_names()
{
    MachineNames m;
    std::string name = vorn_host_name();
    if (!name.empty()) {
        std::string n = host_of(name);
        add(m.names, n);
        size_t dot = n.find('.');
        if (dot != std::string::npos && canonical_address(n).empty())
            add(m.names, n.substr(0, dot));
    }
    for (const VornAddress& a : vorn_interface_addresses())
        add(m.addresses, vorn_address_text(a));
    return m;
}

}  // namespace vornserve
