/*
 * Connects to the stream server from a chosen source address and notes on a thread when each part
 * of the stream arrives. The constructor connects, asks if told to, and starts run(), which waits
 * for reading_ and then passes each chunk received to take(). take() is a parser that keeps its
 * state between chunks, as a head or body may be split anywhere. mutex_ guards the finished parts
 * and the kept data, which callers get as copies.
 */
#include "streamviewer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vorntest {

int connect_from(const std::string& from, unsigned port, int receive_buffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect, because the window scale TCP agrees on in the handshake depends on the
    // buffer size.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is still 0 here, so the kernel picks the source port and only the address is fixed.
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_when_connected(int fd, const std::string& text, double timeout_s)
{
    pollfd p = {fd, POLLOUT, 0};
    // A refused connection also wakes the poll, with POLLERR or POLLHUP set.
    if (poll(&p, 1, (int)(timeout_s * 1000)) != 1 || (p.revents & (POLLERR | POLLHUP)))
        return false;
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a SIGPIPE that
    // would end the program.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
}

StreamViewer::StreamViewer(unsigned port, double (*clock)(), const ViewerOptions& o) : clock_(clock), opt_(o)
{
    reading_ = o.read_now;
    fd_ = connect_from(o.from, port, o.receive_buffer);
    ok_ = fd_ >= 0;
    if (o.ask_now)
        ask();
    thread_ = std::thread([this] { run(); });
}

StreamViewer::~StreamViewer()
{
    stop();
}

void StreamViewer::ask()
{
    ok_ = ok_ && send_when_connected(fd_, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + opt_.headers + "\r\n");
}

void StreamViewer::stop()
{
    stop_ = true;
    // Joined before the close, so that run() never polls a descriptor number that has been closed
    // or reused. A second call finds nothing left to do.
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

std::vector<StreamPart> StreamViewer::parts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return parts_;
}

std::string StreamViewer::data()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

void StreamViewer::run()
{
    // Small reads when reading slowly, so that the pace is kept.
    std::vector<char> buf(opt_.bytes_per_s ? 1024 : 65536);
    while (!stop_ && !reading_)
        usleep(10000);
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        // The 100 ms limit lets stop() be noticed on a silent stream. If connecting failed, fd_ is
        // -1, which poll ignores, so the loop just waits for stop().
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
            ended_ = true;
            return;
        }
        take(buf.data(), (size_t)n, clock_());
        // 1024 bytes at 10240 bytes_per_s sleep 0.1 s.
        if (opt_.bytes_per_s)
            usleep((useconds_t)(n * 1e6 / opt_.bytes_per_s));
    }
}

// The response head, then parts: a head up to its blank line, a body of its
// Content-Length and the CRLF after it, which counts as the part's end.
void StreamViewer::take(const char* p, size_t n, double t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (opt_.keep_data)
        data_.append(p, n);
    for (size_t i = 0; i < n;) {
        if (body_left_) {
            size_t step = std::min(body_left_, n - i);
            i += step;
            body_left_ -= step;
            if (body_left_ == 0) {
                part_.end_s = t;
                // Only whole parts are listed; one cut off by the end of the stream never shows.
                parts_.push_back(part_);
            }
            continue;
        }
        head_ += p[i++];
        if (head_.size() < 4 || head_.compare(head_.size() - 4, 4, "\r\n\r\n") != 0)
            continue;
        if (response_head_) {
            response_head_ = false;
        } else {
            size_t f = head_.find("X-Frame: "), l = head_.find("Content-Length: ");
            part_.number = f == std::string::npos ? 0 : strtoul(head_.c_str() + f + 9, nullptr, 10);
            part_.head_s = t;
            // The 2 is for the CRLF, and keeps body_left_ above 0 even for an empty body, so that
            // such a part is still recorded.
            body_left_ = (l == std::string::npos ? 0 : strtoul(head_.c_str() + l + 16, nullptr, 10)) + 2;
        }
        head_.clear();
    }
}

}  // namespace vorntest
