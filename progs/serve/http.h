// The HTTP side: a fixed set of endpoints over libmicrohttpd, one thread per
// connection, so a slow client blocks only its own thread.
//   /              the page (built in memory)
//   /stream        multipart/x-mixed-replace MJPEG, one part per frame
//   /snapshot.jpg  the newest frame's JPEG, /snapshot.png its PNG
//   /status.json   the page's figures
// Everything else is 404, methods other than GET and HEAD 405. Request
// lines and headers are bounded by the connection's memory.
#ifndef VORN_SERVE_HTTP_H
#define VORN_SERVE_HTTP_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>

#include "capture.h"
#include "figures.h"
#include "frames.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vornserve {

struct ServerSettings {
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT, [ADDR6]:PORT; port 0 picks a free one
    unsigned max_clients = 16;              // viewers of /stream at once; the next gets 503
    int verbosity = 1;
};

// Splits "ADDR:PORT" into a socket address; false with a reason.
bool parse_listen(const std::string& text, sockaddr_storage& addr, socklen_t& len, std::string& why);

class HttpServer {
public:
    HttpServer(const ServerSettings& settings, const FrameStore& store, const Capture& capture);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds, listens and starts serving; false with a reason.
    bool start(std::string& why);
    // "http://127.0.0.1:8080/", with the port actually bound.
    const std::string& url() const { return url_; }
    // Closes the listening socket and every connection, waiting for their
    // threads. Wake the streams first (FrameStore::close).
    void stop();

    unsigned streams() const { return streams_.load(); }

private:
    friend struct HttpCallbacks;  // libmicrohttpd's callbacks, in http.cpp

    Figures figures_now() const;

    const ServerSettings settings_;
    const FrameStore& store_;
    const Capture& capture_;
    MHD_Daemon* daemon_ = nullptr;
    std::string url_;
    bool loopback_ = false;
    std::atomic<unsigned> streams_{0};
    std::chrono::steady_clock::time_point started_;
};

}  // namespace vornserve

#endif
