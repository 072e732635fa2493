/*
 * Brings host names and addresses to one spelling, so that the rest of the server can compare them
 * as plain strings. Numeric text goes through a parse and back to text; anything else is put in
 * lower case by host_of. machine_names collects this machine's names and addresses in that same
 * form, and listener_urls turns the addresses into URLs. Nothing is cached: each call of
 * machine_names asks the system again.
 */
#include "hosts.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>

#include "vornNet.h"

namespace vornserve {

namespace {

// tolower is undefined for negative values, hence the unsigned char parameter for bytes above
// 0x7f.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

// Keeps the order of first arrival. A machine name without a dot equals its own first label, and
// is listed once.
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

std::string client_group(const std::string& address)
{
    VornAddress a;
    if (!vorn_address_parse(address, a))
        return "";
    std::string text = vorn_address_text(a);
    // Judged by the text, not the family, so that a mapped address is grouped with its plain IPv4
    // form.
    if (text.find(':') == std::string::npos)
        return text;  // IPv4, or IPv4-mapped
    // Clears the lower 64 bits: 2001:db8:1:2:a::5 becomes 2001:db8:1:2::, and shares its group
    // with every neighbour in that block.
    std::fill(a.ip + 8, a.ip + 16, 0);
    return vorn_address_text(a) + "/64";
}

std::string host_of(const std::string& header)
{
    std::string h = header;
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t'))
        h.pop_back();
    // A value of blanks alone is already empty after the loop above, and erasing from an empty
    // string does nothing.
    h.erase(0, h.find_first_not_of(" \t"));
    if (h.empty())
        return "";
    // "[::1]:8080" has its bracket at 4, so the 3 characters from 1 are taken. Only a numeric
    // address passes; a name in brackets gives "".
    if (h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos || (close + 1 < h.size() && h[close + 1] != ':'))
            return "";
        return canonical_address(h.substr(1, close - 1));
    }
    size_t colon = h.find(':');
    if (colon != std::string::npos)
        h.resize(colon);
    // After the port is cut, so that "Cam.:8080" loses its dot too and ends as "cam".
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    // Blanks, controls and the delimiters of a URL never stand in a host
    // name: such a value names nothing here.
    if (h.empty() || h.find_first_of(" \t\r\n/\\@?#") != std::string::npos ||
        std::any_of(h.begin(), h.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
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

std::vector<std::string> listener_urls(const MachineNames& machine, bool with_ipv6, unsigned port)
{
    std::vector<std::string> network, loopback;
    std::string p = ":" + std::to_string(port) + "/";
    for (const std::string& a : machine.addresses) {
        VornAddress parsed;
        bool ipv6 = vorn_address_parse(a, parsed) && parsed.family == VornAddress::v6;
        // Text that does not parse is not taken for IPv6 and goes into a URL without brackets.
        if (ipv6 && (!with_ipv6 || vorn_address_link_local(parsed)))
            continue;
        std::string url = ipv6 ? "http://[" + a + "]" + p : "http://" + a + p;
        (loopback_name(a) ? loopback : network).push_back(url);
    }
    // HttpServer::name_urls takes the first entry as the main URL, so a network address must come
    // before loopback, and the list must hold at least one.
    network.insert(network.end(), loopback.begin(), loopback.end());
    if (network.empty())
        network.push_back("http://127.0.0.1" + p);
    return network;
}

MachineNames machine_names()
{
    MachineNames m;
    // Beside the name itself: its first label, that label in .local (as
    // mDNS answers for it, the name users of small boards type first), and
    // the fully qualified name.
    std::string name = vorn_host_name();
    if (!name.empty()) {
        std::string n = host_of(name);
        add(m.names, n);
        if (!n.empty() && canonical_address(n).empty()) {
            std::string label = n.substr(0, n.find('.'));
            add(m.names, label);
            add(m.names, label + ".local");
            std::string full = vorn_host_full_name();
            if (!full.empty() && canonical_address(full).empty())
                add(m.names, host_of(full));
        }
    }
    // The same spelling host_of gives a numeric Host header, which host_allowed relies on when it
    // looks for an equal string.
    for (const VornAddress& a : vorn_interface_addresses())
        add(m.addresses, vorn_address_text(a));
    return m;
}

}  // namespace vornserve
