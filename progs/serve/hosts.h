// The names and addresses by which this machine can be reached: the Host
// check against DNS rebinding asks them, and a listing of where the server
// can be reached prints them.
#ifndef VORN_SERVE_HOSTS_H
#define VORN_SERVE_HOSTS_H

#include <string>
#include <vector>

namespace vornserve {

struct MachineNames {
    // gethostname's name in lower case, its first label, that label with
    // .local, and the fully qualified name
    std::vector<std::string> names;
    std::vector<std::string> addresses;  // every interface's address, numeric (IPv4 or IPv6 without zone)
};

// This machine's names and interface addresses as of now (vornNet.h). A call that fails leaves its list empty; never throws.
MachineNames machine_names();

// A numeric address in its one canonical spelling: "127.0.0.1", "::1"; an
// IPv4-mapped IPv6 address as its IPv4 address. "" if text is not numeric.
std::string canonical_address(const std::string& text);

// The numeric address of a system socket address (a struct sockaddr, as
// the HTTP library hands them over), canonical as above; "" for anything
// but IPv4 and IPv6.
std::string canonical_address(const void* sockaddr);

// What a client's share of the server's connections is counted by: an
// IPv4 address (an IPv4-mapped one too) as itself, "127.0.0.1"; an IPv6
// address by its /64, "2001:db8:1:2::/64", the block a single site is
// given, so that one client cannot take more places by changing the
// address within it. "" if text is not numeric.
std::string client_group(const std::string& address);

// The host part of a Host header value, without the port, the brackets
// of an IPv6 literal or a trailing dot, in lower case; numeric addresses
// canonical. "" when the value is no host (empty, an unclosed bracket).
std::string host_of(const std::string& header);

// The URLs ("http://192.0.2.2:8080/", "http://[fd00::2]:8080/") by which a
// listener on port and every address can be opened: each of the machine's
// addresses, IPv4 only unless with_ipv6, but IPv6 link-local ones (they
// need a zone, which a URL seldom carries); loopback addresses last. Never
// empty: without a list, the loopback address of the family.
std::vector<std::string> listener_urls(const MachineNames& machine, bool with_ipv6, unsigned port);

// A loopback name: localhost, 127.0.0.0/8, ::1 (host_of's form).
bool loopback_name(const std::string& host);

}  // namespace vornserve

#endif
