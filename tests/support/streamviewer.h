// A viewer of vorn_cam_serve's /stream on a thread of its own, over a plain
// socket (where curl cannot be told how slowly to read or from which address
// to connect): when each part arrived and which frame it carried. Shared by
// the tests and the server's benchmark, which has no test support else.
#ifndef VORN_STREAMVIEWER_H
#define VORN_STREAMVIEWER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorntest {

// A non-blocking TCP socket from source address from to 127.0.0.1:port, its
// connection under way; receive_buffer sets SO_RCVBUF first (0 keeps the
// kernel's). -1 when no socket could be made.
int connect_from(const std::string& from, unsigned port, int receive_buffer = 0);
// Waits up to timeout_s for the connection to be usable, then sends text;
// false when it did not become usable or the text did not go out whole.
bool send_when_connected(int fd, const std::string& text, double timeout_s = 5);

struct StreamPart {
    unsigned long number;  // its X-Frame header
    double head_s;         // when its head was in, on the viewer's clock
    double end_s;          // when its last byte was in
};

struct ViewerOptions {
    std::string from = "127.0.0.1";  // the source address
    int receive_buffer = 0;          // SO_RCVBUF; 0 keeps the kernel's
    unsigned long bytes_per_s = 0;   // reads no faster than this; 0 as fast as it comes
    bool keep_data = false;          // keeps every byte received, for data()
    bool ask_now = true;             // false: the request waits for ask()
    bool read_now = true;            // false: nothing is read until read()
    std::string headers;             // more request header lines, each ending in "\r\n"
};

class StreamViewer {
public:
    // Connects; clock gives the times of the parts (the caller's own, so
    // that they compare with its other times).
    StreamViewer(unsigned port, double (*clock)(), const ViewerOptions& o = ViewerOptions());
    ~StreamViewer();
    // Sends the request; ok() turns false when it could not.
    void ask();
    // Starts reading (with read_now false).
    void read() { reading_ = true; }
    // Ends the thread and closes the connection.
    void stop();
    // False once connecting or asking failed.
    bool ok() const { return ok_; }
    // True once the server closed the connection.
    bool ended() const { return ended_; }
    std::vector<StreamPart> parts();
    // What arrived, response head included (with keep_data only).
    std::string data();

private:
    void run();
    void take(const char* p, size_t n, double t);

    double (*clock_)();
    ViewerOptions opt_;
    int fd_ = -1;
    std::atomic<bool> ok_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> ended_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<StreamPart> parts_;
    std::string data_;
    // The parser's state, the viewer thread's own.
    std::string head_;
    bool response_head_ = true;
    size_t body_left_ = 0;
    StreamPart part_ = {0, 0, 0};
};

}  // namespace vorntest

#endif
