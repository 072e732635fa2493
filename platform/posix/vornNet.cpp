// Addresses and sockets, on POSIX.
#include "vornNet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vornSockaddr.h"

bool vorn_address_parse(const std::string& text, VornAddress& out)
{
    return vorn_sockaddr::parse(text, out);
}

std::string vorn_address_text(const VornAddress& a, bool mapped_as_v4)
{
    return vorn_sockaddr::text(a, mapped_as_v4);
}

VornAddress vorn_address_of(const void* sockaddr_p)
{
    return vorn_sockaddr::from_system((const struct sockaddr*)sockaddr_p);
}

// On failure no descriptor stays open and err names the step that failed; on success bound tells
// where the socket really listens.
VornSocket vorn_listen(const VornAddress& a, int backlog, VornAddress& bound, VornListenError& err)
{
    sockaddr_storage addr;
    socklen_t len = (socklen_t)vorn_sockaddr::to_system(a, addr);
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (len == 0 || fd < 0) {
        err.step = VornListenError::socket;
        // An address without a family is reported as such, whatever errno the socket call left.
        err.reason = strerror(len == 0 ? EAFNOSUPPORT : errno);
        return VORN_NO_SOCKET;
    }
    int one = 1, zero = 0;
    // Lets a restarted server bind its port while old connections still sit in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With V6ONLY off, one IPv6 socket also takes IPv4 clients, whose addresses then arrive in
    // mapped form.
    if (a.family == VornAddress::v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        err.step = VornListenError::dual_stack;
        err.reason = strerror(errno);
        close(fd);
        return VORN_NO_SOCKET;
    }
    if (bind(fd, (sockaddr*)&addr, len) != 0 || listen(fd, backlog) != 0) {
        err.step = VornListenError::bind;
        // errno is read before close, which may change it.
        err.in_use = errno == EADDRINUSE;
        err.reason = strerror(errno);
        close(fd);
        return VORN_NO_SOCKET;
    }
    sockaddr_storage got;
    socklen_t glen = sizeof got;
    // For port 0 the kernel picks the port, and only getsockname tells which.
    bound = getsockname(fd, (sockaddr*)&got, &glen) == 0 ? vorn_address_of(&got) : a;
    return fd;
}

void vorn_socket_close(VornSocket s)
{
    if (s != VORN_NO_SOCKET)
        close((int)s);
}

void vorn_socket_tune(VornSocket s, int send_buffer, bool no_delay)
{
    setsockopt((int)s, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    // The option takes an int, not a bool.
    int flag = no_delay ? 1 : 0;
    setsockopt((int)s, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);
}

// Ends both directions but keeps the descriptor, so its number cannot be reused before
// vorn_socket_close.
void vorn_socket_shut(VornSocket s)
{
    shutdown((int)s, SHUT_RDWR);
}

std::string vorn_host_name()
{
    char name[HOST_NAME_MAX + 1] = "";
    if (gethostname(name, sizeof name) != 0)
        return "";
    // POSIX leaves open whether a name cut to fit is NUL-ended.
    name[HOST_NAME_MAX] = '\0';
    return name;
}

std::string vorn_host_full_name()
{
    std::string name = vorn_host_name();
    if (name.empty())
        return "";
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    // One socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
        return "";
    // Copied before freeaddrinfo, which releases the name along with the list.
    std::string full = list && list->ai_canonname ? list->ai_canonname : "";
    freeaddrinfo(list);
    return full;
}

std::vector<VornAddress> vorn_interface_addresses()
{
    std::vector<VornAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The list also holds entries with a null address or another family; the test below drops
        // them.
        VornAddress a = vorn_address_of(i->ifa_addr);
        if (a.family != VornAddress::none)
            out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

unsigned long vorn_raise_open_limit(unsigned long max_value)
{
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return max_value;  // as before: nothing known, nothing refused
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        // Read again because the raise may be refused, so that the result is the limit in force.
        getrlimit(RLIMIT_NOFILE, &files);
    }
    // With a soft limit of 1024 and a hard one of 4096, a max_value of 65536 gives 4096 and one of
    // 2000 gives 2000.
    return files.rlim_cur == RLIM_INFINITY || files.rlim_cur > max_value ? max_value : (unsigned long)files.rlim_cur;
}
