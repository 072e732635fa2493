#include "http.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>  // strcasecmp: in the C library of both systems, nothing to wrap

#include <algorithm>

#include <microhttpd.h>

#include "hosts.h"
#include "page.h"
#include "vornEncode.h"
#include "vornProcess.h"
#include "vornWire.h"

namespace vornserve {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of request line and headers a connection may hold; a longer request
// is refused by the library before it reaches us.
const size_t kRequestMemory = size_t{16} * 1024;
// Connections beyond the viewers that --max-clients needs at least: page,
// figures and snapshots go on being answered while the stream is full.
const unsigned kOtherConnections = 16;
// Descriptors kept for everything but connections: standard streams, the
// port, the listening socket, the library's own.
const unsigned kReservedDescriptors = 32;
// The library's threads, each serving its share of the connections by
// readiness events: a frame reaches many viewers sooner on two than on
// one, and more would take CPU from the capture.
const unsigned kEventThreads = 2;
// Connections at most whatever the descriptor limit: each holds its
// request memory and a stream block.
const unsigned kMaxConnections = 16384;
// A connection that takes nothing for this long is closed. The library
// restarts it with every byte, so it bounds a viewer that stopped reading,
// not a request sent slowly.
const unsigned kIdleSeconds = 30;
// A request must be all in within this time from the connection (or from
// the end of the previous answer on a kept connection).
const std::chrono::seconds kRequestDeadline(10);
// Connections from one address (an IPv6 one's /64) still sending their
// first request after a grace time (a client sends its request at once; a
// browser opens six at most); the oldest beyond are closed, and no new one
// is taken while the address has them. Viewers that are watching do not
// count, so many viewers behind one proxy or NAT are served, and the grace
// lets them join all at once. Kept connections between two requests do not
// count either: a proxy or a load tester keeps many from one address.
const unsigned kPendingPerAddress = 8;
const std::chrono::seconds kPendingGrace(1);
// Connections from one address still sending their first request at all:
// a part of the connection limit, so that one address cannot take every
// place under a low descriptor limit, and no fixed number, so that a proxy
// that opens its connections all at once is served.
const unsigned kBurstShare = 4;
// A part of the connection limit kept free for new clients: beyond the
// rest, the connections that have been pending longest (still sending a
// request, or idle between two) are closed, so that many slow clients from
// many addresses, each within its share, cannot hold every place. A viewer
// that is watching is never closed for room.
const unsigned kSpareShare = 8;
// Password checks waiting at most from one address (as many as the
// connections it may have pending; a browser opens six at most), and in
// all (a check costs a slow hash, one at a time); beyond, a request is
// answered 429 at once, and told to come back after kRetryChecks seconds.
// Addresses take turns, so another address's check waits for one of each.
const size_t kChecksPerAddress = 8;
const size_t kChecksWaiting = 32;
const char kRetryChecks[] = "2";
// Lines the HTTP log writes at most per second, so that a flood cannot
// fill a disk through standard error.
const unsigned kLogLinesPerSecond = 10;
// Without a new frame for this long, a stream sends the newest one again so
// that players keep the picture and the connection shows activity.
const std::chrono::seconds kRepeatAfter(10);
const size_t kStreamBlock = size_t{16} * 1024;
const size_t kStreamSocketBuffer = size_t{32} * 1024;  // the kernel doubles it

bool loopback_address(const VornAddress& a)
{
    return loopback_name(vorn_address_text(a));
}

MHD_Result count_host(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* /*value*/)
{
    if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0)
        ++*(unsigned*)cls;
    return MHD_YES;
}

// Whether a header says that a body follows: any Transfer-Encoding, or a
// Content-Length other than 0.
MHD_Result note_body(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value)
{
    if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0 ||
        (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0 &&
         !(value && *value && value[strspn(value, "0")] == '\0')))
        *(bool*)cls = true;
    return MHD_YES;
}

}  // namespace

bool parse_listen(const std::string& text, VornAddress& addr, std::string& why)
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
    if (host == "localhost")
        host = "127.0.0.1";
    if (!vorn_address_parse(host, addr)) {
        why = "\"" + host + "\" is not a numeric IPv4 or IPv6 address (or localhost)";
        return false;
    }
    addr.port = (uint16_t)p;
    return true;
}

// One viewer of /stream: the part being sent and how far it has gone.
struct StreamState {
    HttpServer* server;
    MHD_Connection* connection = nullptr;
    const void* loop = nullptr;  // the library's thread that serves it (its daemon)
    unsigned long last = 0;      // number of the frame sent last
    FramePtr frame;          // the frame of the current part
    size_t at = 0;           // bytes of the part sent: header, JPEG, then "\r\n"
    Clock::time_point sent;
    bool waiting = false;  // suspended until a newer frame (in waiting_)
};

namespace {

// Which waiting viewers to resume.
bool behind(const StreamState& st, unsigned long newest, Clock::time_point /*now*/)
{
    return st.last < newest;
}

bool behind_or_idle(const StreamState& st, unsigned long newest, Clock::time_point now)
{
    return st.last < newest || now - st.sent >= kRepeatAfter;
}

bool always(const StreamState& /*st*/, unsigned long /*newest*/, Clock::time_point /*now*/)
{
    return true;
}

}  // namespace

// One request, from its first call of the access handler to its end.
struct Request {
    // The password's check, which runs on a thread of its own so that a
    // slow hash holds up no other client.
    // failed: no credentials; wrong: credentials that are no user's
    // password; busy: too many checks waiting.
    enum class Auth { unchecked, checking, passed, failed, wrong, busy, stopped };
    std::atomic<Auth> auth{Auth::unchecked};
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

    // Whether the request carries the password of a user of the file. A
    // header value verified before is known by its digest, so a page that
    // polls costs no crypt_r for each request. Any other is checked on the
    // verifier thread, the connection suspended meanwhile and pending again
    // (under the deadline and its address's share): checking.
    static Request::Auth authorize(HttpServer* s, MHD_Connection* c, Request* r)
    {
        Passwords* p = s->settings_.passwords;
        const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (!value)
            return Request::Auth::failed;
        if (p->remembered(value))
            return Request::Auth::passed;
        HttpServer::Check check{c, r, "", value, "", ""};
        if (!basic_credentials(value, check.user, check.password)) {
            s->log_line("refused a request: wrong user name or password");
            return Request::Auth::wrong;
        }
        HttpServer::Conn* conn = conn_of(c);
        if (conn)
            check.addr = conn->group;  // the share's grouping: an IPv6 client by its /64
        // Both set before the verifier can see the request: it alone sets
        // the outcome, and the call it resumes ends the pending.
        r->auth = Request::Auth::checking;
        set_pending(s, conn, true);
        HttpServer::Queued q = s->check_later(std::move(check));
        if (q == HttpServer::Queued::yes)
            return Request::Auth::checking;
        set_pending(s, conn, false);
        r->auth = q == HttpServer::Queued::busy ? Request::Auth::busy : Request::Auth::stopped;
        return r->auth;
    }

    // A wrong password closes the connection, so that each guess costs a
    // new one, under the accept checks.
    static MHD_Result send_unauthorized(MHD_Connection* c, bool close)
    {
        MHD_Response* r = text_response("this camera needs a user name and password\n", "text/plain; charset=utf-8");
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        if (close)
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
        MHD_Result ok = MHD_queue_basic_auth_fail_response(c, "vorn_cam_serve", r);
        MHD_destroy_response(r);
        return ok;
    }

    static MHD_Result send_busy(MHD_Connection* c)
    {
        MHD_Response* r =
            text_response("too many passwords waiting to be checked; try again later\n", "text/plain; charset=utf-8");
        if (r) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, kRetryChecks);
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        return send(c, MHD_HTTP_TOO_MANY_REQUESTS, r);
    }

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char* /*version*/, const char* /*upload*/, size_t* upload_size, void** state)
    {
        HttpServer* s = (HttpServer*)cls;
        bool head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        bool get_or_head = head || strcmp(method, MHD_HTTP_METHOD_GET) == 0;
        // A GET or HEAD that says a body follows is answered at once, its
        // body never read: a body sent for ever would hold the connection
        // past every deadline.
        bool body = false;
        MHD_get_connection_values(c, MHD_HEADER_KIND, note_body, &body);
        Request* r = (Request*)*state;
        if (!r) {
            *state = r = new Request();
            // A GET is answered once the whole request is in (the second
            // call), so the connection can be kept for the next request;
            // an answer queued earlier makes the library close it.
            if (get_or_head && !body)
                return MHD_YES;
        } else if (get_or_head && !body) {
            request_in(s, c);
        }
        // A page elsewhere that points a name of its own at this machine
        // (DNS rebinding) must not read the camera through the browser.
        // The library answers a request of HTTP/1.1 without Host itself.
        unsigned hosts = 0;
        MHD_get_connection_values(c, MHD_HEADER_KIND, count_host, &hosts);
        if (hosts > 1) {
            *upload_size = 0;
            return send_text(c, MHD_HTTP_BAD_REQUEST, "more than one Host header\n");
        }
        const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (host && !s->host_allowed(host_of(host))) {
            *upload_size = 0;
            return send_text(c, MHD_HTTP_FORBIDDEN,
                             "this server answers only to the names and addresses by which it is reached; "
                             "to reach it by another name, start it with --allow-host NAME\n");
        }
        // Every endpoint, the unknown ones too, so that nothing is told
        // before the password.
        if (s->settings_.passwords) {
            Request::Auth a = r->auth;
            if (a == Request::Auth::unchecked)
                a = authorize(s, c, r);
            if (a == Request::Auth::checking)
                return MHD_YES;  // called again once the verifier has answered
            if (a == Request::Auth::stopped)
                return MHD_NO;  // the server is stopping
            if (a == Request::Auth::busy) {
                *upload_size = 0;
                return send_busy(c);
            }
            if (a == Request::Auth::failed || a == Request::Auth::wrong) {
                *upload_size = 0;
                return send_unauthorized(c, a == Request::Auth::wrong);
            }
        }
        if (get_or_head && body) {
            *upload_size = 0;
            MHD_Response* r = text_response("a GET or HEAD request has no body\n", "text/plain; charset=utf-8");
            if (r)
                MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
            return send(c, MHD_HTTP_BAD_REQUEST, r);
        }
        if (!get_or_head) {
            *upload_size = 0;  // a body is not read; the library closes the connection after the answer
            MHD_Response* r = text_response("only GET and HEAD are served here\n", "text/plain; charset=utf-8");
            if (r)
                MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return send(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
        }

        std::string path = url;
        // Dashboards and recorders ask for the stream and the snapshot by a
        // query on /; the page is / without one.
        const char* action = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "action");
        if (path == "/" && action) {
            if (strcmp(action, "stream") == 0)
                path = "/stream";
            else if (strcmp(action, "snapshot") == 0)
                path = "/snapshot.jpg";
            else
                return send_text(c, MHD_HTTP_NOT_FOUND,
                                 "not found; this server knows /?action=stream and /?action=snapshot\n");
        }
        if (path == "/snapshot")
            path = "/snapshot.jpg";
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
            const std::vector<unsigned char>* body = &f->jpeg;
            if (path == "/snapshot.png") {
                body = f->png();
                if (!body)
                    return send_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot make the PNG\n");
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
                         "not found; this server has /, /stream, /snapshot.jpg, /snapshot.png, /status.json, "
                         "/?action=stream and /?action=snapshot\n");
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
        // Each part leaves as soon as it is written, not when the previous
        // one is acknowledged.
        if (info)
            vorn_socket_tune((VornSocket)info->connect_fd, (int)kStreamSocketBuffer, true);
        StreamState* st = new StreamState();
        st->server = s;
        st->connection = c;
        const MHD_ConnectionInfo* loop = MHD_get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
        st->loop = loop ? loop->daemon : nullptr;
        MHD_Response* r =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, read_stream, st, end_stream);
        if (!r) {
            end_stream(st);
            return MHD_NO;
        }
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                (std::string("multipart/x-mixed-replace; boundary=") + kStreamBoundary).c_str());
        // The stream ends only with the connection, so it goes without
        // chunked encoding, as players expect of MJPEG.
        MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
        if (s->settings_.verbosity >= 2)
            fprintf(stderr, "vorn_cam_serve: viewer %u joined\n", s->streams_.load());
        return send(c, MHD_HTTP_OK, r);
    }

    // Called from the connection's library thread whenever its buffer has
    // room. It never waits: without a newer frame the connection is
    // suspended (0 bytes) until one is published.
    static ssize_t read_stream(void* cls, uint64_t /*pos*/, char* buf, size_t max)
    {
        StreamState* st = (StreamState*)cls;
        size_t total = st->frame ? st->frame->part_head.size() + st->frame->jpeg.size() + 2 : 0;
        if (!st->frame || st->at >= total) {
            bool ended = false;
            FramePtr next = st->server->next_part(*st, ended);
            if (ended)
                return MHD_CONTENT_READER_END_OF_STREAM;
            if (!next)
                return 0;
            st->frame = std::move(next);
            st->last = st->frame->number;
            st->at = 0;
            st->sent = Clock::now();
            total = st->frame->part_head.size() + st->frame->jpeg.size() + 2;
        }
        // The part's three pieces, copied as far as the buffer holds.
        const std::string& head = st->frame->part_head;
        const std::vector<unsigned char>& jpeg = st->frame->jpeg;
        size_t done = 0;
        while (done < max && st->at < total) {
            const char* from;
            size_t left;
            size_t hs = head.size(), js = jpeg.size();
            if (st->at < hs) {
                from = head.data() + st->at;
                left = hs - st->at;
            } else if (st->at < hs + js) {
                from = (const char*)jpeg.data() + (st->at - hs);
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
        HttpServer* s = st->server;
        s->forget_stream(*st);
        unsigned left = s->streams_.fetch_sub(1) - 1;
        if (s->settings_.verbosity >= 2)
            fprintf(stderr, "vorn_cam_serve: viewer left, %u watching\n", left);
        delete st;
    }

    static HttpServer::Conn* conn_of(MHD_Connection* c)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? (HttpServer::Conn*)info->socket_context : nullptr;
    }

    static void set_pending(HttpServer* s, HttpServer::Conn* conn, bool pending)
    {
        if (!conn)
            return;
        std::lock_guard<std::mutex> lock(s->conns_mutex_);
        s->set_pending(*conn, pending);
    }

    // The whole request is in, body included: no longer under the deadline
    // nor in its address's share. A request answered before it is all in
    // stays there until its connection closes.
    static void request_in(HttpServer* s, MHD_Connection* c) { set_pending(s, conn_of(c), false); }

    // A request answered; a kept connection waits for the next one, under
    // a new deadline.
    static void request_done(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode /*toe*/)
    {
        HttpServer* s = (HttpServer*)cls;
        delete (Request*)*state;
        *state = nullptr;
        HttpServer::Conn* conn = conn_of(c);
        if (!conn)
            return;
        std::lock_guard<std::mutex> lock(s->conns_mutex_);
        if (!conn->pending) {
            conn->kept = true;
            s->set_pending(*conn, true);
        }
    }

    // Before accept's connection is set up: refused (closed at once) when
    // its address has its share of connections still sending a request;
    // else taken, the oldest pending connections closed first when the
    // places run short.
    static MHD_Result accept_policy(void* cls, const sockaddr* addr, socklen_t /*len*/)
    {
        HttpServer* s = (HttpServer*)cls;
        const std::string group = client_group(canonical_address(addr));
        unsigned pending = 0, slow = 0, shed = 0;
        bool taken;
        {
            std::lock_guard<std::mutex> lock(s->conns_mutex_);
            auto it = s->pending_by_addr_.find(group);
            if (it != s->pending_by_addr_.end()) {
                pending = (unsigned)it->second.size();
                slow = s->slow_pending(group, Clock::now());
            }
            taken = pending < s->burst_per_address_ && slow < kPendingPerAddress;
            if (taken)
                shed = s->shed_oldest(1);
        }
        if (shed)
            s->log_line("closed " + std::to_string(shed) +
                        " connection(s) pending the longest, to make room for new clients");
        if (taken)
            return MHD_YES;
        s->log_line("refused a connection from " + group + ": " + std::to_string(pending) +
                    " of its connections are still sending their request");
        return MHD_NO;
    }

    // Accept and close of a connection run in the library's thread that
    // took it, one after the other, so the count that accept_policy read
    // is the one added to, but for a connection the other thread took
    // meanwhile: an address may pass its share by one.
    static void connection_event(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode toe)
    {
        HttpServer* s = (HttpServer*)cls;
        if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
            HttpServer::Conn* conn = new HttpServer::Conn();
            const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            conn->addr = addr ? canonical_address(addr->client_addr) : "";
            conn->group = client_group(conn->addr);
            conn->fd = fd ? (VornSocket)fd->connect_fd : VORN_NO_SOCKET;
            std::lock_guard<std::mutex> lock(s->conns_mutex_);
            ++s->conns_;
            s->set_pending(*conn, true);
            *context = conn;
            return;
        }
        HttpServer::Conn* conn = (HttpServer::Conn*)*context;
        if (!conn)
            return;
        // The library closes the socket only after this returns, so the
        // watchdog never shuts down a descriptor that was reused.
        {
            std::lock_guard<std::mutex> lock(s->conns_mutex_);
            s->set_pending(*conn, false);
            --s->conns_;
            if (conn->dropped)
                --s->dropping_;
        }
        *context = nullptr;
        delete conn;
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
        s->log_line(std::string("http: ") + line);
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
    VornAddress addr;
    if (!parse_listen(settings_.listen, addr, why))
        return false;

    // Descriptors: one a connection. The limit comes from what the
    // process may open, so that idle connections cannot fill it, and it is
    // kept below that, so that accept never fails for want of one (the
    // library would try again at once, and log each failure).
    unsigned long allowed = vorn_raise_open_limit(kMaxConnections + kReservedDescriptors);
    unsigned long needed = (unsigned long)settings_.max_clients + kOtherConnections + kReservedDescriptors;
    if (allowed < needed) {
        unsigned long fit =
            allowed > kOtherConnections + kReservedDescriptors ? allowed - kOtherConnections - kReservedDescriptors : 0;
        why = "--max-clients " + std::to_string(settings_.max_clients) + " needs " + std::to_string(needed) +
              " file descriptors, and only " + std::to_string(allowed) + " are allowed (ulimit -n); " +
              (fit ? "raise the limit, or serve at most " + std::to_string(fit) + " viewers"
                   : std::string("raise the limit"));
        return false;
    }
    connection_limit_ = (unsigned)std::min<unsigned long>(allowed - kReservedDescriptors, kMaxConnections);
    burst_per_address_ = std::max(kPendingPerAddress, connection_limit_ / kBurstShare);
    crowded_ = connection_limit_ - connection_limit_ / kSpareShare;

    // The Host names that reach this server.
    bool wildcard = vorn_address_wildcard(addr);
    loopback_reach_ = wildcard || loopback_address(addr);
    hosts_.clear();
    if (!loopback_address(addr)) {
        MachineNames own = machine_names();
        hosts_ = own.names;
        hosts_.insert(hosts_.end(), own.addresses.begin(), own.addresses.end());
        if (!wildcard)
            hosts_.push_back(vorn_address_text(addr));
    }
    for (const std::string& h : settings_.allow_hosts)
        hosts_.push_back(host_of(h));

    // The socket is made here, so that a failure can be named. [::]
    // takes IPv4 too, as IPv4-mapped addresses, as most servers do.
    // A burst of connections waits in the queue rather than being turned
    // away by the kernel before the access checks see it.
    VornAddress bound;
    VornListenError failed;
    VornSocket fd = vorn_listen(addr, 1024, bound, failed);
    if (fd == VORN_NO_SOCKET) {
        if (failed.step == VornListenError::socket)
            why = "socket: " + failed.reason;
        else if (failed.in_use)
            why = settings_.listen + " is in use by another program";
        else if (failed.step == VornListenError::dual_stack)
            why = "cannot listen on " + settings_.listen + " for IPv4 and IPv6: " + failed.reason;
        else
            why = "cannot listen on " + settings_.listen + ": " + failed.reason;
        return false;
    }
    const std::string host = vorn_address_text(bound, false);
    const unsigned port = bound.port;
    url_ = bound.family == VornAddress::v6 ? "http://[" + host + "]:" + std::to_string(port) + "/"
                                           : "http://" + host + ":" + std::to_string(port) + "/";

    // 0.0.0.0 and [::] are no address a browser can open: the machine's own.
    urls_ = wildcard ? listener_urls(machine_names(), addr.family == VornAddress::v6, port)
                     : std::vector<std::string>{url_};
    reach_ = wildcard ? "any address of this machine at port " + std::to_string(port)
                      : url_.substr(7, url_.size() - 8);  // without "http://" and "/"
    url_ = urls_.front();
    loopback_only_ = !wildcard && loopback_address(addr);
    redact_holders_ = !loopback_only_ && !settings_.passwords;

    // Every member the threads read is set before the first of them starts:
    // they take their locks, this thread takes none here.
    watch_stop_ = false;
    streams_closing_ = false;
    verify_stop_ = false;
    if (settings_.passwords)
        verifier_ = std::thread([this] { verify_passwords(); });
    watchdog_ = std::thread([this] { watch_deadlines(); });
    // A few threads for all connections, driven by the system's readiness
    // events; a viewer waiting for the next frame is suspended, not
    // polled, and resumed when the frame is there.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
                     (addr.family == VornAddress::v6 ? MHD_USE_DUAL_STACK : 0);
    daemon_ = MHD_start_daemon(
        flags, 0, &HttpCallbacks::accept_policy, this, (MHD_AccessHandlerCallback)&HttpCallbacks::on_request, this,
        MHD_OPTION_EXTERNAL_LOGGER, &HttpCallbacks::log, this, MHD_OPTION_LISTEN_SOCKET, (MHD_socket)fd,
        MHD_OPTION_CONNECTION_LIMIT, connection_limit_, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_NOTIFY_CONNECTION, &HttpCallbacks::connection_event,
        this, MHD_OPTION_NOTIFY_COMPLETED, &HttpCallbacks::request_done, this, MHD_OPTION_STRICT_FOR_CLIENT, (int)1,
        MHD_OPTION_THREAD_POOL_SIZE, kEventThreads,
        MHD_OPTION_END);
    if (!daemon_) {
        why = "cannot start the HTTP server on " + settings_.listen;
        vorn_socket_close(fd);
        stop();
        return false;
    }
    store_.set_listener([this] { store_changed(); });
    return true;
}

void HttpServer::stop()
{
    // Nothing may stay suspended when the library stops: checks not made
    // end their requests, waiting viewers their streams.
    if (verifier_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(verify_mutex_);
            verify_stop_ = true;
        }
        verify_wake_.notify_all();
        verifier_.join();
    }
    {
        std::lock_guard<std::mutex> lock(verify_mutex_);
        for (auto& addr : checks_)
            for (Check& c : addr.second) {
                c.request->auth = Request::Auth::stopped;
                MHD_resume_connection(c.connection);
                if (!c.password.empty())
                    vorn_wipe(&c.password[0], c.password.size());
            }
        checks_.clear();
        check_turns_.clear();
        checks_waiting_ = 0;
    }
    // The listener and the watchdog resume viewers too: they end first.
    store_.set_listener(nullptr);
    if (watchdog_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(conns_mutex_);
            watch_stop_ = true;
        }
        watch_wake_.notify_all();
        watchdog_.join();
    }
    close_streams();
    if (daemon_) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

FramePtr HttpServer::next_part(StreamState& st, bool& ended)
{
    ended = false;
    if (store_.newest_number() > st.last) {
        FramePtr newest = store_.newest();
        wake_behind(newest->number);
        return newest;  // whatever this client missed
    }
    if (st.frame && Clock::now() - st.sent >= kRepeatAfter)
        return st.frame;
    // Looked at again under the lock that a publish takes to wake viewers:
    // a frame published since is either seen here or wakes this one.
    std::lock_guard<std::mutex> lock(streams_mutex_);
    if (streams_closing_ || store_.closed()) {
        ended = true;
        return nullptr;
    }
    if (store_.newest_number() > st.last)
        return store_.newest();
    st.waiting = true;
    waiting_.push_back(&st);
    MHD_suspend_connection(st.connection);
    return nullptr;
}

void HttpServer::take_waiting(bool (*due)(const StreamState&, unsigned long, Clock::time_point),
                              unsigned long newest, std::vector<MHD_Connection*>& out)
{
    const Clock::time_point now = Clock::now();
    size_t kept = 0;
    for (StreamState* st : waiting_) {
        if (due(*st, newest, now)) {
            st->waiting = false;
            out.push_back(st->connection);
        } else {
            waiting_[kept++] = st;
        }
    }
    waiting_.resize(kept);
}

void HttpServer::resume(const std::vector<MHD_Connection*>& connections)
{
    for (MHD_Connection* c : connections)
        MHD_resume_connection(c);
}

void HttpServer::close_streams()
{
    std::vector<MHD_Connection*> all;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        streams_closing_ = true;
        take_waiting(always, 0, all);
    }
    resume(all);
}

void HttpServer::wake_behind(unsigned long newest)
{
    if (newest <= woken_for_.load())
        return;
    std::vector<MHD_Connection*> due;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        if (newest <= woken_for_.load())
            return;
        woken_for_ = newest;
        take_waiting(behind, newest, due);
    }
    resume(due);
}

// A frame was published (on the capture's thread) or the store closed.
// Resuming costs a lock and a wake-up of a library thread each, so the
// capture resumes only one viewer of each library thread, which wakes them
// all at once; the first viewer to take the frame resumes the others
// (wake_behind), and the watchdog catches any left behind. A viewer taken
// from waiting_ stays suspended until resumed, so it is resumed after the
// lock is let go: the thread it wakes may need the lock at once.
void HttpServer::store_changed()
{
    if (store_.closed()) {
        close_streams();
        return;
    }
    MHD_Connection* resume[kEventThreads];
    const void* woken[kEventThreads];
    unsigned loops = 0;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (size_t i = waiting_.size(); i-- > 0 && loops < kEventThreads;) {
            StreamState* st = waiting_[i];
            if (std::find(woken, woken + loops, st->loop) != woken + loops)
                continue;
            woken[loops] = st->loop;
            resume[loops++] = st->connection;
            waiting_[i] = waiting_.back();
            waiting_.pop_back();
            st->waiting = false;
        }
    }
    for (unsigned k = 0; k < loops; ++k)
        MHD_resume_connection(resume[k]);
}

void HttpServer::resume_late()
{
    std::vector<MHD_Connection*> due;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        if (!streams_closing_)
            take_waiting(behind_or_idle, store_.newest_number(), due);
    }
    resume(due);
}

void HttpServer::forget_stream(StreamState& st)
{
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        if (st.waiting) {
            st.waiting = false;
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &st));
        }
    }
    // A viewer woken by a publish that closed before it took the frame
    // passes the wake on.
    wake_behind(store_.newest_number());
}

HttpServer::Queued HttpServer::check_later(Check check)
{
    std::unique_lock<std::mutex> lock(verify_mutex_);
    Queued q = Queued::yes;
    size_t mine = 0;
    if (verify_stop_) {
        q = Queued::stopping;
    } else {
        auto it = checks_.find(check.addr);
        mine = it == checks_.end() ? 0 : it->second.size();
        if (mine >= kChecksPerAddress || checks_waiting_ >= kChecksWaiting)
            q = Queued::busy;
    }
    if (q != Queued::yes) {
        size_t all = checks_waiting_;
        lock.unlock();
        if (!check.password.empty())
            vorn_wipe(&check.password[0], check.password.size());
        if (q == Queued::busy)
            log_line("refused a password from " + check.addr + " unchecked: " + std::to_string(mine) +
                     " of its checks and " + std::to_string(all) + " in all are waiting");
        return q;
    }
    // Suspended before the verifier can take it, so that its resume always
    // finds the connection suspended.
    MHD_suspend_connection(check.connection);
    std::deque<Check>& queue = checks_[check.addr];
    if (queue.empty())
        check_turns_.push_back(check.addr);
    queue.push_back(std::move(check));
    ++checks_waiting_;
    verify_wake_.notify_one();
    return Queued::yes;
}

void HttpServer::verify_passwords()
{
    Passwords* p = settings_.passwords;
    std::unique_lock<std::mutex> lock(verify_mutex_);
    for (;;) {
        verify_wake_.wait(lock, [&] { return verify_stop_ || checks_waiting_ > 0; });
        if (verify_stop_)
            return;
        // The next address's oldest check; the address goes to the back of
        // the turns while it has more.
        std::string addr = std::move(check_turns_.front());
        check_turns_.pop_front();
        auto queue = checks_.find(addr);
        Check c = std::move(queue->second.front());
        queue->second.pop_front();
        if (queue->second.empty())
            checks_.erase(queue);
        else
            check_turns_.push_back(std::move(addr));
        --checks_waiting_;
        lock.unlock();
        bool ok = p->verify(c.user.c_str(), c.password.c_str());
        vorn_wipe(&c.password[0], c.password.size());
        if (ok)
            p->remember(c.authorization);
        else
            log_line("refused a request: wrong user name or password");
        c.request->auth = ok ? Request::Auth::passed : Request::Auth::wrong;
        MHD_resume_connection(c.connection);
        lock.lock();
    }
}

bool HttpServer::host_allowed(const std::string& host) const
{
    if (host.empty())
        return false;
    if (loopback_reach_ && loopback_name(host))
        return true;
    return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

// A kept connection keeps its kind while pending: it is looked up by it.
void HttpServer::set_pending(Conn& conn, bool pending)
{
    if (conn.pending == pending)
        return;
    conn.pending = pending;
    if (pending) {
        conn.since = Clock::now();
        pending_by_age_.insert({conn.since, &conn});
        if (!conn.kept)
            pending_by_addr_[conn.group].insert(&conn);
        return;
    }
    pending_by_age_.erase({conn.since, &conn});
    if (conn.kept)
        return;
    auto it = pending_by_addr_.find(conn.group);
    if (it != pending_by_addr_.end()) {
        it->second.erase(&conn);
        if (it->second.empty())
            pending_by_addr_.erase(it);
    }
}

void HttpServer::drop(Conn& conn)
{
    pending_by_age_.erase({conn.since, &conn});
    if (conn.dropped || conn.fd == VORN_NO_SOCKET)
        return;
    vorn_socket_shut(conn.fd);
    conn.dropped = true;
    ++dropping_;
}

unsigned HttpServer::shed_oldest(unsigned coming)
{
    unsigned shed = 0;
    while (conns_ - dropping_ + coming > crowded_ && !pending_by_age_.empty()) {
        Conn& oldest = *pending_by_age_.begin()->second;
        shed += !oldest.dropped;
        drop(oldest);
    }
    return shed;
}

unsigned HttpServer::slow_pending(const std::string& group, Clock::time_point now) const
{
    auto it = pending_by_addr_.find(group);
    if (it == pending_by_addr_.end())
        return 0;
    unsigned n = 0;
    for (const Conn* c : it->second)
        n += !c->dropped && now - c->since >= kPendingGrace;
    return n;
}

// The library's time-out is restarted by every byte, so a request sent a
// byte at a time would hold its connection for ever: past the deadline,
// beyond its address's share, or the oldest when the places run short,
// the socket is shut down, and the library's thread closes it. On the
// same round, viewers due to be sent a frame are resumed.
void HttpServer::watch_deadlines()
{
    std::unique_lock<std::mutex> lock(conns_mutex_);
    while (!watch_stop_) {
        watch_wake_.wait_for(lock, std::chrono::milliseconds(250));
        Clock::time_point now = Clock::now();
        unsigned late = 0, over = 0;
        while (!pending_by_age_.empty() && now - pending_by_age_.begin()->first >= kRequestDeadline) {
            late += !pending_by_age_.begin()->second->dropped;
            drop(*pending_by_age_.begin()->second);
        }
        for (auto& group : pending_by_addr_) {
            std::vector<Conn*> slow;
            for (Conn* c : group.second)
                if (!c->dropped && c->fd != VORN_NO_SOCKET && now - c->since >= kPendingGrace)
                    slow.push_back(c);
            if (slow.size() <= kPendingPerAddress)
                continue;
            // The oldest go: they are the slowest.
            std::sort(slow.begin(), slow.end(), [](const Conn* x, const Conn* y) { return x->since < y->since; });
            for (size_t k = 0; k + kPendingPerAddress < slow.size(); ++k) {
                drop(*slow[k]);
                ++over;
            }
        }
        // Room that accepts could not make: the library takes no more
        // connections at its limit.
        const unsigned shed = shed_oldest(0);
        lock.unlock();
        if (late)
            log_line("closed " + std::to_string(late) + " connection(s) whose request was not in within " +
                     std::to_string(kRequestDeadline.count()) + " s");
        if (over)
            log_line("closed " + std::to_string(over) +
                     " connection(s) beyond their address's share of those still sending a request");
        if (shed)
            log_line("closed " + std::to_string(shed) +
                     " connection(s) pending the longest, to make room for new clients");
        // Viewers without a new frame for a while get the newest again.
        resume_late();
        lock.lock();
    }
}

void HttpServer::log_line(const std::string& line)
{
    if (settings_.verbosity < 2)
        return;
    std::lock_guard<std::mutex> lock(log_mutex_);
    Clock::time_point now = Clock::now();
    if (now - log_window_ >= std::chrono::seconds(1)) {
        if (log_dropped_)
            fprintf(stderr, "vorn_cam_serve: http: %u more messages not shown\n", log_dropped_);
        log_window_ = now;
        log_lines_ = log_dropped_ = 0;
    }
    if (log_lines_ >= kLogLinesPerSecond) {
        ++log_dropped_;
        return;
    }
    ++log_lines_;
    fprintf(stderr, "vorn_cam_serve: %s\n", line.c_str());
}

Figures HttpServer::figures_now() const
{
    CaptureStatus s = capture_.status();
    const CaptureSettings& cs = capture_.settings();
    Figures f;
    f.board = board_state_word(s.board);
    // Which programs run here, and as which pid, is no business of anyone
    // on the network who has no password.
    f.problem = redact_holders_ ? without_holders(s.problem) : s.problem;
    f.port = vorn_port_label(cs.run.port);
    f.type = vorn_wire_type(cs.run.type)->word;
    f.resolution = vorn_wire_resolution(cs.run.resolution)->word;
    f.width = vorn_wire_resolution(cs.run.resolution)->width;
    f.height = vorn_wire_height(cs.run.type, cs.run.resolution);
    if (vorn_turn_swaps(cs.turn))
        std::swap(f.width, f.height);
    FramePtr newest = store_.newest();
    if (newest) {
        f.width = newest->width;
        f.height = newest->height;
        f.frame = newest->number;
    }
    f.baud = cs.run.baud;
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
