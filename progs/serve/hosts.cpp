#include "hosts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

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

std::string canonical_address(const sockaddr* addr)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (!addr)
        return "";
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &((const sockaddr_in*)addr)->sin_addr, text, sizeof text);
        return text;
    }
    if (addr->sa_family == AF_INET6) {
        const in6_addr& a = ((const sockaddr_in6*)addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
        return text;
    }
    return "";
}

std::string canonical_address(const std::string& text)
{
    sockaddr_in v4;
    sockaddr_in6 v6;
    memset(&v4, 0, sizeof v4);
    memset(&v6, 0, sizeof v6);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return canonical_address((const sockaddr*)&v4);
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return canonical_address((const sockaddr*)&v6);
    }
    return "";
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
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::vector<std::string> listener_urls(const MachineNames& machine, bool with_ipv6, unsigned port)
{
    std::vector<std::string> network, loopback;
    std::string p = ":" + std::to_string(port) + "/";
    for (const std::string& a : machine.addresses) {
        in6_addr v6;
        bool ipv6 = inet_pton(AF_INET6, a.c_str(), &v6) == 1;
        if (ipv6 && (!with_ipv6 || IN6_IS_ADDR_LINKLOCAL(&v6)))
            continue;
        std::string url = ipv6 ? "http://[" + a + "]" + p : "http://" + a + p;
        (loopback_name(a) ? loopback : network).push_back(url);
    }
    network.insert(network.end(), loopback.begin(), loopback.end());
    if (network.empty())
        network.push_back("http://127.0.0.1" + p);
    return network;
}

MachineNames machine_names()
{
    MachineNames m;
    char name[HOST_NAME_MAX + 1] = "";
    if (gethostname(name, sizeof name) == 0) {
        name[HOST_NAME_MAX] = '\0';
        std::string n = host_of(name);
        add(m.names, n);
        size_t dot = n.find('.');
        if (dot != std::string::npos && canonical_address(n).empty())
            add(m.names, n.substr(0, dot));
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next)
            add(m.addresses, canonical_address(i->ifa_addr));
        freeifaddrs(list);
    }
    return m;
}

}  // namespace vornserve
