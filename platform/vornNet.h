// Addresses and sockets, as far as the server needs them beside its HTTP
// library: numeric addresses in one spelling, the listening socket, the
// options of a connection, this machine's names.
#ifndef VORN_NET_H
#define VORN_NET_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// An IPv4 or IPv6 address with a port, in no system's own layout.
struct VornAddress {
    enum Family { none, v4, v6 } family = none;
    unsigned char ip[16] = {};  // v4: the first 4 bytes, in network order
    uint16_t port = 0;
};

// A numeric address ("127.0.0.1", "::1"; no brackets, no port); false when
// text is not one. The port is 0.
bool vorn_address_parse(const std::string& text, VornAddress& out);
// The address in its one canonical spelling ("127.0.0.1", "::1", an
// IPv4-mapped IPv6 address as its IPv4 address unless mapped_as_v4 is
// false); "" for none.
std::string vorn_address_text(const VornAddress& a, bool mapped_as_v4 = true);
// The address of a system socket address (a struct sockaddr, as the HTTP
// library hands them over); family none for anything but IPv4 and IPv6.
VornAddress vorn_address_of(const void* sockaddr);
// 0.0.0.0 or ::, which take every address of the machine. The same on
// every system: the address is our own.
inline bool vorn_address_wildcard(const VornAddress& a)
{
    const size_t n = a.family == VornAddress::v4 ? 4 : a.family == VornAddress::v6 ? 16 : 0;
    for (size_t i = 0; i < n; ++i)
        if (a.ip[i] != 0)
            return false;
    return n != 0;
}
// An IPv6 link-local address (fe80::/10), which needs a zone to be reached.
inline bool vorn_address_link_local(const VornAddress& a)
{
    return a.family == VornAddress::v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80;
}

// A socket of the system: a descriptor (POSIX) or a SOCKET (Windows),
// as the HTTP library takes it.
typedef intptr_t VornSocket;
const VornSocket VORN_NO_SOCKET = -1;

// What stopped vorn_listen, with the system's words in reason. in_use:
// the address and port are held by another socket (EADDRINUSE,
// WSAEADDRINUSE), which a caller names in words of its own.
struct VornListenError {
    enum Step { socket, dual_stack, bind } step = socket;  // bind: bind or listen
    std::string reason;
    bool in_use = false;
};

// A stream socket bound to a and listening with backlog waiting
// connections; an IPv6 one takes IPv4 too (as IPv4-mapped addresses).
// bound is the address as bound (its port when a's was 0). VORN_NO_SOCKET
// on failure, with err.
VornSocket vorn_listen(const VornAddress& a, int backlog, VornAddress& bound, VornListenError& err);
// Closes a socket of vorn_listen.
void vorn_socket_close(VornSocket s);
// A connection's send buffer (bytes; the system may round it) and whether
// each write leaves at once (TCP_NODELAY). Failures are ignored: both are
// tuning.
void vorn_socket_tune(VornSocket s, int send_buffer, bool no_delay);
// Ends both directions of a connection at once, from any thread; the HTTP
// library still closes it.
void vorn_socket_shut(VornSocket s);

// This machine's host name as the system gives it; "" when it gives none.
std::string vorn_host_name();
// This machine's fully qualified name (the canonical name its host name
// resolves to, as hostname -f prints it; on Windows the DNS name the system
// holds); "" when there is none. On POSIX it may ask the resolver: call it
// once, at start.
std::string vorn_host_full_name();
// The address of every network interface of the machine (families none
// left out); empty when they cannot be listed.
std::vector<VornAddress> vorn_interface_addresses();

// Raises the limit of open descriptors (sockets, files) as far as the
// system allows, and returns it; max_value when there is no limit.
unsigned long vorn_raise_open_limit(unsigned long max_value);

#endif
