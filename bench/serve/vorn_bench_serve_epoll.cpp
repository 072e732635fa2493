// The server benchmark's stronger yardstick: vorn_cam_serve's stream done in
// one thread. The board is read with blocking reads of 64 KiB, the end
// marker found with memchr, the next frame asked for as soon as one is
// whole; between frames (and while the line is quiet)
// one epoll set takes new clients, their requests and the rest of parts
// that a full socket did not take. Each frame goes to every client with one
// writev as soon as it is whole; a client still busy with an older part
// gets the newest when that is done, the frames between skipped. With
// --decode every frame is first decoded in full with libjpeg (to RGB), as a
// server that checks its frames does; one that does not decode is dropped.
// Only GET /stream is answered, with parts shaped like vorn_cam_serve's. No
// checks beyond what keeps it running: not a product.
//   vorn_bench_serve_epoll DEVICE [BAUD] [--decode]
// Prints "http://127.0.0.1:PORT/" once it listens (on a free port).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <jpeglib.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "baseline_line.h"

namespace {

using baseline::Frame;
using baseline::kBoundary;
using baseline::write_all;
typedef std::shared_ptr<const Frame> FramePtr;

struct Client {
    int fd;
    bool streaming = false;
    std::string request;
    FramePtr sending;  // the part under way, null when none
    size_t sent = 0;   // of its head, body and "\r\n" together
    unsigned long last = 0;
    bool wants_out = false;  // EPOLLOUT asked for
};

int line_fd = -1, listen_fd = -1, ep = -1;
std::unordered_map<int, Client*> clients;
FramePtr newest;

// --- The full decode ------------------------------------------------------------

struct DecodeError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void decode_failed(j_common_ptr c)
{
    longjmp(((DecodeError*)c->err)->jump, 1);
}

void quiet(j_common_ptr, int) {}

// Decodes the stream to RGB rows; false when the library rejects it.
bool decodes(const std::vector<unsigned char>& jpeg, std::vector<unsigned char>& rgb)
{
    jpeg_decompress_struct d;
    DecodeError e;
    d.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = decode_failed;
    e.pub.emit_message = quiet;
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), (unsigned long)jpeg.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    const size_t stride = (size_t)d.output_width * d.output_components;
    rgb.resize(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = rgb.data() + stride * d.output_scanline;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// --- Clients ------------------------------------------------------------------

void drop(Client* c)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    clients.erase(c->fd);
    delete c;
}

void want_out(Client* c, bool on)
{
    if (c->wants_out == on)
        return;
    c->wants_out = on;
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? (uint32_t)EPOLLOUT : 0u);
    ev.data.fd = c->fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

// Writes what is left of the part under way, then the newest frame when it
// is newer; false when the client is gone.
bool pump(Client* c)
{
    for (;;) {
        if (!c->sending) {
            if (!newest || newest->number == c->last) {
                want_out(c, false);
                return true;
            }
            c->sending = newest;
            c->sent = 0;
        }
        const Frame& f = *c->sending;
        iovec v[3] = {{(void*)f.head.data(), f.head.size()}, {(void*)f.jpeg.data(), f.jpeg.size()}, {(void*)"\r\n", 2}};
        const size_t total = f.head.size() + f.jpeg.size() + 2;
        int first = 0;
        size_t skip = c->sent;
        while (skip >= v[first].iov_len) {
            skip -= v[first].iov_len;
            ++first;
        }
        v[first].iov_base = (char*)v[first].iov_base + skip;
        v[first].iov_len -= skip;
        ssize_t w = writev(c->fd, v + first, 3 - first);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            want_out(c, true);
            return true;
        }
        if (w <= 0)
            return false;
        c->sent += (size_t)w;
        if (c->sent < total) {
            want_out(c, true);
            return true;
        }
        c->last = f.number;
        c->sending.reset();
    }
}

void accept_all()
{
    static const int one = 1;
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Client* c = new Client;
        c->fd = fd;
        clients[fd] = c;
        epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
}

void readable(Client* c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            drop(c);
            return;
        }
        if (c->streaming)
            continue;  // nothing more is asked of a stream
        c->request.append(buf, (size_t)n);
        if (c->request.find("\r\n\r\n") == std::string::npos) {
            if (c->request.size() > 16384)
                return drop(c);
            continue;
        }
        if (c->request.compare(0, 12, "GET /stream ") != 0) {
            static const char missing[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            write_all(c->fd, missing, sizeof missing - 1);
            return drop(c);
        }
        std::string head = std::string("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
                           kBoundary + "\r\n\r\n";
        // A new socket takes a few bytes at once.
        if (!write_all(c->fd, head.data(), head.size()))
            return drop(c);
        c->streaming = true;
        c->request.clear();
        if (!pump(c))
            return drop(c);
    }
}

// Whatever the sockets have for us, waiting at most timeout_ms.
void service(int timeout_ms)
{
    epoll_event events[1024];
    int n = epoll_wait(ep, events, 1024, timeout_ms);
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_fd) {
            accept_all();
            continue;
        }
        if (fd == line_fd)
            continue;  // the caller reads it
        auto it = clients.find(fd);
        if (it == clients.end())
            continue;
        Client* c = it->second;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
            drop(c);
            continue;
        }
        if ((events[i].events & EPOLLOUT) && !pump(c)) {
            drop(c);
            continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLRDHUP))
            readable(c);
    }
}

void publish(FramePtr f)
{
    newest = std::move(f);
    std::vector<Client*> gone;
    for (auto& kv : clients) {
        Client* c = kv.second;
        // One still busy with an older part takes this one when it is done.
        if (c->streaming && !c->sending && !pump(c))
            gone.push_back(c);
    }
    for (Client* c : gone)
        drop(c);
}

// Configures the board for video JPEG at the small size, then captures and
// serves forever; ends the process when the line fails.
void run(bool decode)
{
    const unsigned char* get_image = baseline::kGetImage;
    baseline::configure_board(line_fd, "vorn_bench_serve_epoll");
    baseline::Answer answer;
    std::vector<unsigned char> rgb;
    if (!write_all(line_fd, get_image, 4))
        exit(1);
    for (unsigned long number = 1;; ++number) {
        // Before the answer's first byte the sockets are served, whatever
        // waits for them at once and then until the line has bytes; then
        // the line alone, blocking.
        answer.clear();
        while (!answer.whole()) {
            if (answer.have == 0) {
                service(0);
                pollfd p = {line_fd, POLLIN, 0};
                while (poll(&p, 1, 0) == 0)
                    service(-1);
            }
            answer.read_from(line_fd, "vorn_bench_serve_epoll");
        }
        auto f = std::make_shared<Frame>();
        f->number = number;
        f->jpeg = answer.frame();
        // Checked before the next is asked for, as vorn_cam_serve's capture
        // does (asked first, the decode would hide behind the board's
        // answer here).
        const bool good = !decode || decodes(f->jpeg, rgb);
        if (!write_all(line_fd, get_image, 4))
            exit(1);
        if (!good)
            continue;
        f->head = baseline::part_head(number, f->jpeg.size());
        publish(std::move(f));
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEVICE [BAUD] [--decode]\n", argv[0]);
        return 64;
    }
    long baud = 38400;
    bool decode = false;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--decode") == 0)
            decode = true;
        else
            baud = atol(argv[i]);
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd, (sockaddr*)&a, sizeof a) != 0 || listen(listen_fd, 4096) != 0 ||
        getsockname(listen_fd, (sockaddr*)&a, &len) != 0) {
        perror("vorn_bench_serve_epoll: listen");
        return 18;
    }
    line_fd = baseline::open_line(argv[1], baud);
    ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.fd = line_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, line_fd, &ev);
    printf("vorn_bench_serve_epoll: http://127.0.0.1:%u/\n", ntohs(a.sin_port));
    fflush(stdout);
    run(decode);
}
