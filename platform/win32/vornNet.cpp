// Addresses and sockets, on Winsock.
#include "vornNet.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <string.h>

#include "vornPlatform.h"

#include "vornSockaddr.h"

namespace {

// Winsock is started once, before the first socket; it stays up for the
// process's life.
bool winsock_up()
{
    // The static's initializer runs on the first call only, even when threads race to it. A failed
    // start is kept too: later calls return false without trying again.
    static const bool up = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return up;
}


// Words for the Winsock codes a server meets, where the system has none
// (Wine's FormatMessage knows no Winsock code).
const char* winsock_words(int code)
{
    // A code missing here gives nullptr, so socket_error_text keeps what the system said.
    switch (code) {
    case WSAEADDRINUSE: return "the address is in use by another program";
    case WSAEADDRNOTAVAIL: return "the address is not one of this machine's";
    case WSAEACCES: return "access denied (another program holds the port for itself, or a policy forbids it)";
    case WSAEAFNOSUPPORT: return "this kind of address is not supported here";
    case WSAEINVAL: return "invalid argument";
    case WSAEMFILE: return "too many open sockets";
    case WSAENOBUFS: return "no buffer space available";
    case WSAENETDOWN: return "the network is down";
    case WSAENETUNREACH: return "the network cannot be reached";
    case WSAEHOSTUNREACH: return "the host cannot be reached";
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by the peer";
    case WSAECONNABORTED: return "connection aborted";
    case WSAETIMEDOUT: return "timed out";
    case WSASYSNOTREADY: return "the network subsystem is not ready";
    case WSAVERNOTSUPPORTED: return "this Winsock version is not supported";
    case WSANOTINITIALISED: return "Winsock was not started";
    default: return nullptr;
    }
}

// The system's own words win; the table is used only when they are the bare-number fallback. Where
// the system has no words for WSAEADDRINUSE, "Win32 error 10048" matches on its first 12
// characters and the table's text replaces it.
std::string socket_error_text(int code)
{
    const char* sys = vorn_error_text((DWORD)code);
    const char* ours = winsock_words(code);
    // vorn_error_text falls back to the bare number.
    if (ours && strncmp(sys, "Win32 error ", 12) == 0)
        return ours;
    return sys;
}

}  // namespace

bool vorn_address_parse(const std::string& text, VornAddress& out)
{
    // The result is not checked: the parse goes ahead even if Winsock did not start.
    winsock_up();
    return vorn_sockaddr::parse(text, out);
}

std::string vorn_address_text(const VornAddress& a, bool mapped_as_v4)
{
    winsock_up();
    return vorn_sockaddr::text(a, mapped_as_v4);
}

VornAddress vorn_address_of(const void* sockaddr_p)
{
    return vorn_sockaddr::from_system((const struct sockaddr*)sockaddr_p);
}


// On failure err holds the step and the words, a socket already made is closed, and bound is left
// untouched.
VornSocket vorn_listen(const VornAddress& a, int backlog, VornAddress& bound, VornListenError& err)
{
    if (!winsock_up()) {
        err.step = VornListenError::socket;
        err.reason = socket_error_text(WSASYSNOTREADY);
        return VORN_NO_SOCKET;
    }
    sockaddr_storage addr;
    int len = vorn_sockaddr::to_system(a, addr);
    // A length of 0 means the address has no system form. No socket call is made then, so the
    // reason below is a fixed code, not a last error left by something else.
    SOCKET s = len ? socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    if (s == INVALID_SOCKET) {
        err.step = VornListenError::socket;
        err.reason = socket_error_text(len == 0 ? WSAEAFNOSUPPORT : WSAGetLastError());
        return VORN_NO_SOCKET;
    }
    // Not inherited by programs this one starts.
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    // SO_REUSEADDR on Windows lets another socket take the same port:
    // exclusive use instead (a port in TIME_WAIT binds without it).
    BOOL one = TRUE;
    // This has to come before bind to take effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&one, sizeof one);
    // Windows makes IPv6 sockets IPv6-only by default. Zero, set before bind, lets one socket take
    // IPv4 clients too, as mapped addresses.
    DWORD zero = 0;
    if (a.family == VornAddress::v6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, (const char*)&zero, sizeof zero) != 0) {
        err.step = VornListenError::dual_stack;
        err.reason = socket_error_text(WSAGetLastError());
        closesocket(s);
        return VORN_NO_SOCKET;
    }
    // listen runs only if bind succeeded; a failure of either is reported as the bind step.
    if (bind(s, (sockaddr*)&addr, len) != 0 || listen(s, backlog) != 0) {
        // Read before closesocket, which may change the last error.
        const int code = WSAGetLastError();
        err.step = VornListenError::bind;
        err.in_use = code == WSAEADDRINUSE;
        err.reason = socket_error_text(code);
        closesocket(s);
        return VORN_NO_SOCKET;
    }
    sockaddr_storage got;
    int glen = sizeof got;
    // With port 0 the system picks the port, and only getsockname tells which. If it fails, the
    // address asked for is returned.
    bound = getsockname(s, (sockaddr*)&got, &glen) == 0 ? vorn_address_of(&got) : a;
    return (VornSocket)s;
}

void vorn_socket_close(VornSocket s)
{
    if (s != VORN_NO_SOCKET)
        closesocket((SOCKET)s);
}

void vorn_socket_tune(VornSocket s, int send_buffer, bool no_delay)
{
    setsockopt((SOCKET)s, SOL_SOCKET, SO_SNDBUF, (const char*)&send_buffer, sizeof send_buffer);
    BOOL flag = no_delay ? TRUE : FALSE;
    setsockopt((SOCKET)s, IPPROTO_TCP, TCP_NODELAY, (const char*)&flag, sizeof flag);
}

void vorn_socket_shut(VornSocket s)
{
    // Ends both directions but keeps the handle: vorn_socket_close must still follow.
    shutdown((SOCKET)s, SD_BOTH);
}

std::string vorn_host_name()
{
    if (!winsock_up())
        return "";
    char name[256] = "";
    if (gethostname(name, sizeof name) != 0)
        return "";
    name[sizeof name - 1] = '\0';
    return name;
}

std::string vorn_host_full_name()
{
    // Unlike gethostname, this call does not need Winsock started.
    char name[256] = "";
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsFullyQualified, name, &size))
        return "";
    name[sizeof name - 1] = '\0';
    return name;
}

std::vector<VornAddress> vorn_interface_addresses()
{
    std::vector<VornAddress> out;
    ULONG size = 16384;
    std::vector<unsigned char> buf;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // Each overflow writes the needed size into size, and the next round grows the buffer to it:
    // if 20000 bytes are needed, the first call fails with 16384 and the second has room. Adapters
    // may appear in between, hence a third try.
    for (int tries = 0; tries < 3 && r == ERROR_BUFFER_OVERFLOW; tries++) {
        buf.resize(size);
        r = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, (IP_ADAPTER_ADDRESSES*)buf.data(), &size);
    }
    if (r != NO_ERROR)
        return out;
    // The entries and their socket addresses point into buf, which must stay unchanged during the
    // walk.
    for (IP_ADAPTER_ADDRESSES* i = (IP_ADAPTER_ADDRESSES*)buf.data(); i; i = i->Next)
        for (IP_ADAPTER_UNICAST_ADDRESS* u = i->FirstUnicastAddress; u; u = u->Next) {
            VornAddress a = vorn_address_of(u->Address.lpSockaddr);
            if (a.family != VornAddress::none)
                out.push_back(a);
        }
    return out;
}

// Returns the requested limit as if granted; nothing is changed.
unsigned long vorn_raise_open_limit(unsigned long max_value)
{
    return max_value;  // sockets and files have no per-process limit to raise
}
