/*
 * Runs the server as a child process, talks to it and looks at it from outside. Server::start
 * takes the URL from the child's output, and requests and viewers then use that URL or its port.
 * Replies and streams are captured whole and taken apart afterwards by curl and parse_parts. The
 * socket counts come from /proc, so they show what the process really holds and not what it
 * reports. Several helpers add gtest failures themselves, so they belong inside a running test.
 */
#include "servetest.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace servetest {

using vorntest::Child;
using vorntest::Result;

vornsim::SimOptions paced(unsigned baud)
{
    vornsim::SimOptions o;
    o.baud = baud;
    o.quiet = true;
    return o;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string. Reading to the end also suits /proc
    // files, whose reported size is 0.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Server::start(std::vector<std::string> args, double timeout_s)
{
    // Both inserts go to the front, so the command reads launcher, server, args; with no launcher
    // the server is run directly.
    args.insert(args.begin(), kServe);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    if (!child.start(args, Child::STDIN_NULL))
        return false;
    const std::string mark = "vorn_cam_serve: listening on ";
    // Waits for the end of the URL line, not for the mark, since output can arrive in pieces and
    // the URL would be cut short.
    if (!child.wait_stdout("/\n", timeout_s))
        return false;
    size_t at = child.out().find(mark);
    if (at == std::string::npos)
        return false;
    size_t end = child.out().find('\n', at);
    url = child.out().substr(at + mark.size(), end - at - mark.size());
    return true;
}

bool Server::start_on_loopback(std::vector<std::string> args, double timeout_s)
{
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return start(args, timeout_s) && port() != 0;
}

unsigned Server::port() const
{
    size_t colon = url.rfind(':');
    return colon == std::string::npos ? 0 : (unsigned)atoi(url.c_str() + colon + 1);
}

Reply curl(const std::vector<std::string>& extra, const std::string& url, double timeout_s)
{
    // "-D -" puts the headers on stdout ahead of the body, so one capture holds both, and -S keeps
    // error messages despite -s. curl gives up after 20 s, before the default timeout_s of 30 ends
    // the wait for it.
    std::vector<std::string> argv = {kCurl, "-s", "-S", "-D", "-", "--max-time", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Result r = vorntest::run(argv, timeout_s);
    Reply reply;
    reply.err = r.err;
    size_t end = r.out.find("\r\n\r\n");
    // Without a complete head the status stays 0 and err holds what curl said.
    if (end == std::string::npos)
        return reply;
    std::istringstream head(r.out.substr(0, end));
    std::string line;
    std::getline(head, line);
    sscanf(line.c_str(), "HTTP/%*s %d", &reply.status);
    while (std::getline(head, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        // Of a header sent twice, the last value stays.
        reply.headers[name] = value;
    }
    reply.body = r.out.substr(end + 4);
    return reply;
}

Reply get(const std::string& url)
{
    return curl({}, url);
}

double json_number(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos)
        return -1;
    // The 3 counts the two quotes and the colon around the key; atof stops at the comma or brace
    // after the number.
    return atof(json.c_str() + at + key.size() + 3);
}

std::string json_text(const std::string& json, const std::string& key)
{
    std::string k = "\"" + key + "\":\"";
    size_t at = json.find(k);
    if (at == std::string::npos)
        return "";
    size_t end = json.find('"', at + k.size());
    return json.substr(at + k.size(), end - at - k.size());
}

// Each body is taken by its Content-Length and skipped whole, so picture bytes that happen to look
// like a boundary do not split a part. A part without a length, or one cut off, ends the parsing;
// the parts before it are kept.
std::vector<Part> parse_parts(const std::string& data, const std::string& boundary)
{
    std::vector<Part> parts;
    size_t at = 0;
    const std::string delim = "--" + boundary + "\r\n";
    while ((at = data.find(delim, at)) != std::string::npos) {
        size_t head_end = data.find("\r\n\r\n", at);
        if (head_end == std::string::npos)
            break;
        std::string head = data.substr(at, head_end - at);
        Part p;
        size_t length = std::string::npos;
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.compare(0, 9, "X-Frame: ") == 0)
                p.number = strtoul(line.c_str() + 9, nullptr, 10);
            else if (line.compare(0, 16, "Content-Length: ") == 0)
                length = strtoul(line.c_str() + 16, nullptr, 10);
            else if (line.compare(0, 14, "Content-Type: ") == 0)
                p.content_type = line.substr(14);
        }
        size_t body = head_end + 4;
        if (length == std::string::npos || body + length + 2 > data.size())
            break;  // cut off at the end of the capture
        p.body = data.substr(body, length);
        EXPECT_EQ(data.substr(body + length, 2), "\r\n");
        parts.push_back(p);
        at = body + length + 2;
    }
    return parts;
}

std::vector<uint8_t> expected_frame(const TypeCase& c, const vornsim::Picture& pic)
{
    std::vector<uint8_t> q = pic.pixels;
    // The masks repeat with each pixel: in rgb16, sample 4 is a green one (4 % 3 = 1) and is
    // masked with 0xFC.
    for (size_t i = 0; i < q.size(); ++i)
        q[i] &= c.mask[i % c.channels];
    return q;
}

std::unique_ptr<vorntest::StreamViewer> watcher(const std::string& from, unsigned port, bool ask_now)
{
    vorntest::ViewerOptions o;
    o.from = from;
    o.ask_now = ask_now;
    // The viewer uses now_s as its clock, so that its part times can be compared with the t0 and
    // t1 a test takes.
    return std::unique_ptr<vorntest::StreamViewer>(new vorntest::StreamViewer(port, vorntest::now_s, o));
}

void expect_frames_flowed(const std::vector<vorntest::StreamPart>& parts, double t0, double t1)
{
    double last_t = t0;
    unsigned long last_n = 0;
    unsigned seen = 0;
    for (const auto& p : parts) {
        if (p.head_s < t0)
            continue;
        if (p.head_s > t1)
            break;
        EXPECT_LE(p.head_s - last_t, 3.0) << "a gap before frame " << p.number;
        // 0 stands for no frame yet: the first part in the window has no earlier number to exceed.
        if (last_n) {
            EXPECT_GT(p.number, last_n);
        }
        last_t = p.head_s;
        last_n = p.number;
        ++seen;
    }
    // The loop sees only gaps that end in a frame; this catches a stream that stopped before t1.
    EXPECT_LE(t1 - last_t, 3.0) << "no frame for the last " << t1 - last_t << " s";
    EXPECT_GE(seen, 2u);
}

void raise_descriptor_limit()
{
    rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    // Raising the soft limit as far as the hard one needs no privilege.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

bool still_open(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    // Nothing pending means open and idle. A close also makes the socket readable, but recv then
    // gives 0, and after a reset it gives -1. MSG_PEEK leaves waiting bytes for whoever reads
    // next.
    if (poll(&p, 1, 0) == 0)
        return true;
    char c;
    return (p.revents & POLLIN) && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

namespace {

// The inodes of the sockets a process holds open ("socket:[inode]").
std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64];
            // readlink adds no terminating zero, so the length it returns bounds the string. For
            // "." and ".." it fails, which gives an empty string that the prefix test turns down
            // before back() is called.
            ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            std::string t(target, len > 0 ? (size_t)len : 0);
            // "socket:[123]" has 12 characters: 8 before the inode and one after, so substr(8, 3)
            // gives 123.
            if (t.rfind("socket:[", 0) == 0 && t.back() == ']')
                inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    return inodes;
}

}  // namespace

size_t sockets_of(pid_t pid)
{
    // Counts descriptors, not distinct sockets, the listening one included; a process that is gone
    // gives 0.
    size_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64];
            ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (len > 0 && std::string(target, (size_t)len).rfind("socket:", 0) == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

size_t connections_from(pid_t pid, const std::string& from)
{
    in_addr a;
    if (inet_pton(AF_INET, from.c_str(), &a) != 1)
        return 0;
    // The table prints an address as the hex of its 32 bits in memory order.
    char peer[16];
    snprintf(peer, sizeof peer, "%08X:", (unsigned)a.s_addr);
    const std::set<std::string> held = socket_inodes(pid);
    // A table read while it changes may show a row twice: count inodes.
    std::set<std::string> from_peer;
    // This table lists the connections of the process's whole network namespace, the clients' ends
    // among them. Only rows whose inode is in held belong to the process, and a connection still
    // waiting to be accepted is not among those.
    std::istringstream table(read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream f(line);
        std::string sl, local, rem, field, inode;
        f >> sl >> local >> rem;
        // Skips st, tx:rx, tr:when, retrnsmt, uid and timeout.
        for (int k = 0; k < 6; ++k)
            f >> field;
        f >> inode;
        if (rem.rfind(peer, 0) == 0 && held.count(inode))
            from_peer.insert(inode);
    }
    return from_peer.size();
}

std::string htpasswd_file(const vorntest::TempDir& dir, const std::string& name,
                          const std::vector<std::string>& options, const std::string& user, const std::string& password)
{
    std::string path = dir.path() + "/" + name;
    std::vector<std::string> argv = {"/usr/bin/htpasswd", "-b"};
    argv.insert(argv.end(), options.begin(), options.end());
    // -c starts a new file and would empty an existing one, so it is given only the first time;
    // later calls with the same name add users.
    if (access(path.c_str(), F_OK) != 0)
        argv.push_back("-c");
    argv.insert(argv.end(), {path, user, password});
    Result r = vorntest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

}  // namespace servetest
