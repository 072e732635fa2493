#include "http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <microhttpd.h>

#include "vornEncode.h"
#include "page.h"
#include "vornWire.h"

namespace vornserve {

namespace {

using Clock = std::chrono::steady_clock;

const char kBoundary[] = "vornframe";
// Bytes of request line and headers a connection may hold; a longer request
// is refused by the library before it reaches us.
const size_t kRequestMemory = size_t{16} * 1024;
// Connections beyond the viewers: page, figures and snapshots go on being
// answered while the stream is full.
const unsigned kOtherConnections = 16;
// An idle connection, or one whose client takes nothing for this long, is
// closed.
const unsigned kIdleSeconds = 30;
// Without a new frame for this long, a stream sends the newest one again so
// that players keep the picture and the connection shows activity.
const std::chrono::seconds kRepeatAfter(10);
const size_t kStreamBlock = size_t{16} * 1024;
const size_t kStreamSocketBuffer = size_t{32} * 1024;  // the kernel doubles it

bool loopback_address(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return (ntohl(((const sockaddr_in&)a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&((const sockaddr_in6&)a).sin6_addr);
    return false;
}

// The host part of a Host header names this machine's loopback interface.
bool loopback_host(const char* host)
{
    std::string h = host;
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos)
            return false;
        return h.substr(1, close - 1) == "::1" && (close + 1 == h.size() || h[close + 1] == ':');
    }
    size_t colon = h.find(':');
    if (colon != std::string::npos)
        h.resize(colon);
    if (strcasecmp(h.c_str(), "localhost") == 0)
        return true;
    in_addr a;
    return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool parse_listen(const std::string& text, sockaddr_storage& addr, socklen_t& len, std::string& why)
{
    why = "\"" + text + "\" is not ADDR:PORT (such as 127.0.0.1:8080 or [::1]:8080)";
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long p = strtoul(port.c_str(), nullptr, 10);
    if (p > 65535) {
        why = "port " + port + " is above 65535";
        return false;
    }
    memset(&addr, 0, sizeof addr);
    if (host == "localhost")
        host = "127.0.0.1";
    sockaddr_in* v4 = (sockaddr_in*)&addr;
    sockaddr_in6* v6 = (sockaddr_in6*)&addr;
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)p);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)p);
        len = sizeof *v6;
    } else {
        why = "\"" + host + "\" is not a numeric IPv4 or IPv6 address (or localhost)";
        return false;
    }
    return true;
}

// One viewer of /stream: the part being sent and how far it has gone.
struct StreamState {
    HttpServer* server;
    unsigned long last = 0;  // number of the frame sent last
    FramePtr frame;          // the frame of the current part
    std::string head;        // its part header
    size_t at = 0;           // bytes of the part sent: header, JPEG, then "\r\n"
    Clock::time_point sent;
};

struct HttpCallbacks {
    static MHD_Response* text_response(const std::string& body, const char* type)
    {
        MHD_Response* r = MHD_create_response_from_buffer(body.size(), (void*)body.data(), MHD_RESPMEM_MUST_COPY);
        if (r)
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        return r;
    }

    static MHD_Result send(MHD_Connection* c, unsigned code, MHD_Response* r)
    {
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        MHD_Result ok = MHD_queue_response(c, code, r);
        MHD_destroy_response(r);
        return ok;
    }

    static MHD_Result send_text(MHD_Connection* c, unsigned code, const std::string& body)
    {
        return send(c, code, text_response(body, "text/plain; charset=utf-8"));
    }

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char* /*version*/, const char* /*upload*/, size_t* upload_size, void** state)
    {
        HttpServer* s = (HttpServer*)cls;
        bool head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        // A GET is answered once the whole request is in (the second call),
        // so the connection can be kept for the next request; an answer
        // queued earlier makes the library close it.
        static int headers_seen;
        bool get_or_head = head || strcmp(method, MHD_HTTP_METHOD_GET) == 0;
        if (get_or_head && *state == nullptr) {
            *state = &headers_seen;
            return MHD_YES;
        }
        if (get_or_head && *upload_size != 0) {
            *upload_size = 0;  // a body on a GET is read and dropped
            return MHD_YES;
        }
        if (!head && strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
            *upload_size = 0;  // a body is not read; the library closes the connection after the answer
            MHD_Response* r = text_response("only GET and HEAD are served here\n", "text/plain; charset=utf-8");
            if (r)
                MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return send(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
        }
        // A page elsewhere that points a name of its own at this machine
        // (DNS rebinding) must not read the camera through the browser.
        if (s->loopback_) {
            const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
            if (host && !loopback_host(host))
                return send_text(c, MHD_HTTP_FORBIDDEN,
                                 "this server listens on a loopback address and answers only to 127.0.0.1, "
                                 "localhost or [::1]\n");
        }

        std::string path = url;
        if (path == "/") {
            return send(c, MHD_HTTP_OK, text_response(render_page(s->figures_now()), "text/html; charset=utf-8"));
        }
        if (path == "/status.json") {
            return send(c, MHD_HTTP_OK, text_response(figures_json(s->figures_now()), "application/json"));
        }
        if (path == "/snapshot.jpg" || path == "/snapshot.png") {
            FramePtr f = s->store_.newest();
            if (!f) {
                MHD_Response* r = text_response("no frame yet\n", "text/plain; charset=utf-8");
                if (r)
                    MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "1");
                return send(c, MHD_HTTP_SERVICE_UNAVAILABLE, r);
            }
            std::vector<unsigned char> png;
            const std::vector<unsigned char>* body = &f->jpeg;
            if (path == "/snapshot.png") {
                if (!vorn_encode_png(f->type, f->pixels.data(), f->width, f->picture_width, f->picture_height, png))
                    return send_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot make the PNG\n");
                body = &png;
            }
            MHD_Response* r = MHD_create_response_from_buffer(body->size(), (void*)body->data(), MHD_RESPMEM_MUST_COPY);
            if (!r)
                return MHD_NO;
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    path == "/snapshot.png" ? "image/png" : "image/jpeg");
            MHD_add_response_header(r, "X-Frame", std::to_string(f->number).c_str());
            return send(c, MHD_HTTP_OK, r);
        }
        if (path == "/stream")
            return start_stream(s, c);
        return send_text(c, MHD_HTTP_NOT_FOUND,
                         "not found; this server has /, /stream, /snapshot.jpg, /snapshot.png and /status.json\n");
    }

    static MHD_Result start_stream(HttpServer* s, MHD_Connection* c)
    {
        if (s->streams_.fetch_add(1) >= s->settings_.max_clients) {
            s->streams_.fetch_sub(1);
            MHD_Response* r =
                text_response("too many viewers (" + std::to_string(s->settings_.max_clients) + "); try again later\n",
                              "text/plain; charset=utf-8");
            if (r)
                MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "5");
            return send(c, MHD_HTTP_SERVICE_UNAVAILABLE, r);
        }
        // What the kernel holds for a viewer is a delay: a client that reads
        // slowly should get the newest frame when it next reads, not one
        // from a long queue.
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) {
            int bytes = (int)kStreamSocketBuffer;
            setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            // Each part leaves as soon as it is written, not when the
            // previous one is acknowledged.
            int one = 1;
            setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        StreamState* st = new StreamState();
        st->server = s;
        MHD_Response* r =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, read_stream, st, end_stream);
        if (!r) {
            end_stream(st);
            return MHD_NO;
        }
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
        // The stream ends only with the connection, so it goes without
        // chunked encoding, as players expect of MJPEG.
        MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
        if (s->settings_.verbosity >= 2)
            fprintf(stderr, "vorn_cam_serve: viewer %u joined\n", s->streams_.load());
        return send(c, MHD_HTTP_OK, r);
    }

    // Called from the connection's own thread whenever its buffer has room;
    // it may block here, waiting for the next frame.
    static ssize_t read_stream(void* cls, uint64_t /*pos*/, char* buf, size_t max)
    {
        StreamState* st = (StreamState*)cls;
        const FrameStore& store = st->server->store_;
        size_t total = st->frame ? st->head.size() + st->frame->jpeg.size() + 2 : 0;
        if (!st->frame || st->at >= total) {
            // Next part: the newest frame, whatever this client missed.
            FramePtr next;
            for (;;) {
                next = store.wait_newer(st->last, Clock::now() + std::chrono::seconds(1));
                if (store.closed())
                    return MHD_CONTENT_READER_END_OF_STREAM;
                if (next)
                    break;
                if (st->frame && Clock::now() - st->sent >= kRepeatAfter) {
                    next = st->frame;
                    break;
                }
            }
            st->frame = next;
            st->last = next->number;
            st->head = std::string("--") + kBoundary +
                       "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(next->jpeg.size()) +
                       "\r\nX-Frame: " + std::to_string(next->number) + "\r\n\r\n";
            st->at = 0;
            st->sent = Clock::now();
            total = st->head.size() + next->jpeg.size() + 2;
        }
        size_t done = 0;
        while (done < max && st->at < total) {
            const char* from;
            size_t left;
            size_t hs = st->head.size(), js = st->frame->jpeg.size();
            if (st->at < hs) {
                from = st->head.data() + st->at;
                left = hs - st->at;
            } else if (st->at < hs + js) {
                from = (const char*)st->frame->jpeg.data() + (st->at - hs);
                left = hs + js - st->at;
            } else {
                from = "\r\n" + (st->at - hs - js);
                left = total - st->at;
            }
            size_t n = left < max - done ? left : max - done;
            memcpy(buf + done, from, n);
            done += n;
            st->at += n;
        }
        return (ssize_t)done;
    }

    static void end_stream(void* cls)
    {
        StreamState* st = (StreamState*)cls;
        unsigned left = st->server->streams_.fetch_sub(1) - 1;
        if (st->server->settings_.verbosity >= 2)
            fprintf(stderr, "vorn_cam_serve: viewer left, %u watching\n", left);
        delete st;
    }

    static void log(void* cls, const char* format, va_list ap)
    {
        HttpServer* s = (HttpServer*)cls;
        if (s->settings_.verbosity < 2)
            return;
        char line[512];
        vsnprintf(line, sizeof line, format, ap);
        size_t n = strlen(line);
        while (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        fprintf(stderr, "vorn_cam_serve: http: %s\n", line);
    }
};

HttpServer::HttpServer(const ServerSettings& settings, const FrameStore& store, const Capture& capture)
    : settings_(settings), store_(store), capture_(capture), started_(Clock::now())
{
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(std::string& why)
{
    sockaddr_storage addr;
    socklen_t len;
    if (!parse_listen(settings_.listen, addr, len, why))
        return false;
    loopback_ = loopback_address(addr);

    // The socket is made here, so that a failure can be named.
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, (sockaddr*)&addr, len) != 0 || listen(fd, 64) != 0) {
        why = "cannot listen on " + settings_.listen + ": " + strerror(errno);
        close(fd);
        return false;
    }
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    getsockname(fd, (sockaddr*)&bound, &blen);
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port;
    if (bound.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &((sockaddr_in6&)bound).sin6_addr, host, sizeof host);
        port = ntohs(((sockaddr_in6&)bound).sin6_port);
        url_ = std::string("http://[") + host + "]:" + std::to_string(port) + "/";
    } else {
        inet_ntop(AF_INET, &((sockaddr_in&)bound).sin_addr, host, sizeof host);
        port = ntohs(((sockaddr_in&)bound).sin_port);
        url_ = std::string("http://") + host + ":" + std::to_string(port) + "/";
    }

    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO |
                     MHD_USE_ERROR_LOG | (addr.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
    daemon_ =
        MHD_start_daemon(flags, 0, nullptr, nullptr, (MHD_AccessHandlerCallback)&HttpCallbacks::on_request, this,
                         MHD_OPTION_EXTERNAL_LOGGER, &HttpCallbacks::log, this, MHD_OPTION_LISTEN_SOCKET,
                         (MHD_socket)fd, MHD_OPTION_CONNECTION_LIMIT,
                         (unsigned)(settings_.max_clients + kOtherConnections), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                         kRequestMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
    if (!daemon_) {
        why = "cannot start the HTTP server on " + settings_.listen;
        close(fd);
        return false;
    }
    return true;
}

void HttpServer::stop()
{
    if (daemon_) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

Figures HttpServer::figures_now() const
{
    CaptureStatus s = capture_.status();
    const CaptureSettings& cs = capture_.settings();
    Figures f;
    f.board = board_state_word(s.board);
    f.problem = s.problem;
    f.port = vorn_port_label(cs.port);
    f.type = vorn_wire_type(cs.type)->word;
    f.resolution = vorn_wire_resolution(cs.resolution)->word;
    f.width = vorn_wire_resolution(cs.resolution)->width;
    f.height = vorn_wire_height(cs.type, cs.resolution);
    FramePtr newest = store_.newest();
    if (newest) {
        f.width = newest->width;
        f.height = newest->height;
        f.frame = newest->number;
    }
    f.baud = cs.baud;
    f.fps = s.fps;
    f.line_share = s.line_share;
    f.frames = s.frames;
    f.damaged = s.damaged;
    f.lost = s.lost;
    f.warned = s.warned;
    f.errors = s.damaged + s.lost;
    f.clients = streams_.load();
    f.max_clients = settings_.max_clients;
    f.uptime_s = std::chrono::duration<double>(Clock::now() - started_).count();
    f.since_frame_s = s.since_frame_s;
    return f;
}

}  // namespace vornserve
