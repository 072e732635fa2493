// The address forms both sides of vornNet share: POSIX sockets and Winsock
// speak the same sockaddr_in, sockaddr_in6, inet_pton and inet_ntop. Only
// platform/*/vornNet.cpp include this, after their system's socket headers.
#ifndef VORN_SOCKADDR_H
#define VORN_SOCKADDR_H

#include <string.h>

#include <string>

#include "vornNet.h"

namespace vorn_sockaddr {

// The system's form of a, with its length; 0 for none.
inline int to_system(const VornAddress& a, sockaddr_storage& out)
{
    // Fields not set below, such as the IPv6 scope and flow label, go to the system as zero. With
    // no family the storage's family is zero too, which vorn_listen reads before it tests the
    // length.
    memset(&out, 0, sizeof out);
    if (a.family == VornAddress::v4) {
        sockaddr_in* v4 = (sockaddr_in*)&out;
        v4->sin_family = AF_INET;
        // VornAddress holds the port in host order and the system wants network order, so 8080
        // (0x1F90) is stored as the bytes 1F 90.
        v4->sin_port = htons(a.port);
        memcpy(&v4->sin_addr, a.ip, 4);
        return sizeof *v4;
    }
    if (a.family == VornAddress::v6) {
        sockaddr_in6* v6 = (sockaddr_in6*)&out;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(a.port);
        memcpy(&v6->sin6_addr, a.ip, 16);
        return sizeof *v6;
    }
    return 0;
}

// A null pointer or a family other than IPv4 and IPv6 gives a default-constructed address.
inline VornAddress from_system(const struct sockaddr* s)
{
    VornAddress a;
    if (!s)
        return a;
    if (s->sa_family == AF_INET) {
        const sockaddr_in* v4 = (const sockaddr_in*)s;
        a.family = VornAddress::v4;
        memcpy(a.ip, &v4->sin_addr, 4);
        a.port = ntohs(v4->sin_port);
    } else if (s->sa_family == AF_INET6) {
        const sockaddr_in6* v6 = (const sockaddr_in6*)s;
        a.family = VornAddress::v6;
        memcpy(a.ip, &v6->sin6_addr, 16);
        a.port = ntohs(v6->sin6_port);
    }
    return a;
}

inline bool parse(const std::string& text, VornAddress& out)
{
    // Parsed into a local, so text that is neither form leaves out unchanged.
    VornAddress a;
    if (inet_pton(AF_INET, text.c_str(), a.ip) == 1)
        a.family = VornAddress::v4;
    else if (inet_pton(AF_INET6, text.c_str(), a.ip) == 1)
        a.family = VornAddress::v6;
    else
        return false;
    out = a;
    return true;
}

inline std::string text(const VornAddress& a, bool mapped_as_v4)
{
    // The first twelve bytes of an IPv4 address mapped into IPv6; the last four are the IPv4
    // address itself, hence ip + 12 below.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Starts empty, so an address without a family gives an empty string.
    char text[INET6_ADDRSTRLEN] = "";
    if (a.family == VornAddress::v4)
        inet_ntop(AF_INET, a.ip, text, sizeof text);
    else if (a.family == VornAddress::v6)
        inet_ntop(mapped_as_v4 && memcmp(a.ip, mapped, 12) == 0 ? AF_INET : AF_INET6,
                  mapped_as_v4 && memcmp(a.ip, mapped, 12) == 0 ? a.ip + 12 : a.ip, text, sizeof text);
    return text;
}

}  // namespace vorn_sockaddr

#endif
