// The server benchmark's yardstick: vorn_cam_serve's stream done the
// simplest fast way, so that its figures have something to be held to. One
// capture thread reads the board with blocking reads of 64 KiB and finds the
// end marker with memchr; one thread per client waits for a newer frame and
// writes each part with one poll and one writev, skipping to the newest frame
// when it cannot keep up. Only GET /stream is answered, with parts shaped like
// vorn_cam_serve's. No checks beyond what keeps it running: not a product.
//   vorn_bench_serve_baseline DEVICE [BAUD]
// Prints "http://127.0.0.1:PORT/" once it listens (on a free port).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baseline_line.h"

namespace {

using baseline::Frame;
using baseline::kBoundary;
using baseline::write_all;

std::mutex mutex;
std::condition_variable newer;
std::shared_ptr<const Frame> newest;

// Configures the board for video JPEG at the small size, then captures
// forever; ends the process when the line fails.
void capture(const char* device, long baud)
{
    int fd = baseline::open_line(device, baud);
    const unsigned char* get_image = baseline::kGetImage;
    baseline::configure_board(fd, "vorn_bench_serve_baseline");
    baseline::Answer answer;
    for (unsigned long number = 1;; ++number) {
        if (!write_all(fd, get_image, 4))
            exit(1);
        answer.clear();
        while (!answer.whole())
            answer.read_from(fd, "vorn_bench_serve_baseline");
        auto f = std::make_shared<Frame>();
        f->number = number;
        f->jpeg = answer.frame();
        f->head = baseline::part_head(number, f->jpeg.size());
        {
            std::lock_guard<std::mutex> lock(mutex);
            newest = std::move(f);
        }
        newer.notify_all();
    }
}

// One client: its request, then the newest frame each time there is one.
void serve(int fd)
{
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        pollfd p = {fd, POLLIN, 0};
        ssize_t n = poll(&p, 1, 10000) == 1 ? read(fd, buf, sizeof buf) : -1;
        if (n <= 0) {
            close(fd);
            return;
        }
        request.append(buf, (size_t)n);
    }
    if (request.compare(0, 12, "GET /stream ") != 0) {
        static const char missing[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        write_all(fd, missing, sizeof missing - 1);
        close(fd);
        return;
    }
    std::string head =
        std::string("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") + kBoundary + "\r\n\r\n";
    if (!write_all(fd, head.data(), head.size())) {
        close(fd);
        return;
    }
    unsigned long last = 0;
    for (;;) {
        std::shared_ptr<const Frame> f;
        {
            std::unique_lock<std::mutex> lock(mutex);
            newer.wait(lock, [&] { return newest && newest->number != last; });
            f = newest;
        }
        last = f->number;
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, -1) != 1 || (p.revents & (POLLERR | POLLHUP)))
            break;
        iovec v[3] = {
            {(void*)f->head.data(), f->head.size()}, {(void*)f->jpeg.data(), f->jpeg.size()}, {(void*)"\r\n", 2}};
        size_t total = f->head.size() + f->jpeg.size() + 2;
        // A blocking socket takes the whole part in one call unless it fails.
        if (writev(fd, v, 3) != (ssize_t)total)
            break;
    }
    close(fd);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEVICE [BAUD]\n", argv[0]);
        return 64;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(ls, (sockaddr*)&a, sizeof a) != 0 || listen(ls, 4096) != 0 || getsockname(ls, (sockaddr*)&a, &len) != 0) {
        perror("vorn_bench_serve_baseline: listen");
        return 18;
    }
    std::thread(capture, argv[1], argc > 2 ? atol(argv[2]) : 38400).detach();
    printf("vorn_bench_serve_baseline: http://127.0.0.1:%u/\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                usleep(10000);
            continue;
        }
        // Each part leaves as soon as it is written.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
