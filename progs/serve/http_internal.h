// What the files of the HTTP side share and nothing else includes:
// libmicrohttpd's callbacks (HttpServer's friend, its members defined
// where their part is), the state of a request and of a viewer, and the
// bounds that more than one part keeps. The threads and locks: http.h.
//   http.cpp      start and stop, the Host names, the log, the figures
//   routes.cpp    each request's checks, then its answer by path
//   stream.cpp    /stream: its parts, the viewers' suspends and resumes
//   guard.cpp     accept, the pending connections, deadlines, shares,
//                 shedding, the watchdog's round
//   verifier.cpp  the password queue and its thread
#ifndef VORN_SERVE_HTTP_INTERNAL_H
#define VORN_SERVE_HTTP_INTERNAL_H

#include <stdarg.h>

#include <atomic>
#include <chrono>
#include <string>

#include <microhttpd.h>

#include "frames.h"
#include "http.h"

namespace vornserve {

using Clock = VornClock;

// The library's threads, each serving its share of the connections by
// readiness events: a frame reaches many viewers sooner on two than on
// one, and more would take CPU from the capture.
const unsigned kEventThreads = 2;
// Connections from one address (an IPv6 one's /64) still sending their
// first request after a grace time (a client sends its request at once; a
// browser opens six at most); the oldest beyond are closed, and no new one
// is taken while the address has them. Viewers that are watching do not
// count, so many viewers behind one proxy or NAT are served, and the grace
// lets them join all at once. Kept connections between two requests do not
// count either: a proxy or a load tester keeps many from one address.
const unsigned kPendingPerAddress = 8;
const std::chrono::seconds kPendingGrace(1);
// Password checks waiting at most from one address (as many as the
// connections it may have pending; a browser opens six at most), and in
// all (a check costs a slow hash, one at a time); beyond, a request is
// answered 429 at once, and told to come back after kRetryChecks seconds.
// Addresses take turns, so another address's check waits for one of each.
const size_t kChecksPerAddress = 8;
const size_t kChecksWaiting = 32;
const char kRetryChecks[] = "2";

// One viewer of /stream: the part being sent and how far it has gone.
// Its event thread's, but for waiting, which streams_mutex_ guards; last
// and sent are read by another thread only while it waits (http.h).
struct StreamState {
    HttpServer* server;
    MHD_Connection* connection = nullptr;
    const void* loop = nullptr;  // the library's thread that serves it (its daemon)
    unsigned long last = 0;      // number of the frame sent last
    FramePtr frame;              // the frame of the current part
    size_t at = 0;               // bytes of the part sent: header, JPEG, then "\r\n"
    Clock::time_point sent;
    bool waiting = false;  // suspended until a newer frame (in waiting_)
};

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
    // routes.cpp: the answers, and the access handler.
    static MHD_Response* text_response(const std::string& body, const char* type);
    static MHD_Result send(MHD_Connection* c, unsigned code, MHD_Response* r);
    static MHD_Result send_text(MHD_Connection* c, unsigned code, const std::string& body);
    static MHD_Result send_unauthorized(MHD_Connection* c, bool close);
    static MHD_Result send_busy(MHD_Connection* c);
    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                                 const char* upload, size_t* upload_size, void** state);
    static MHD_Result answer(HttpServer* s, MHD_Connection* c, const char* url);

    // verifier.cpp
    static Request::Auth authorize(HttpServer* s, MHD_Connection* c, Request* r);

    // stream.cpp
    static MHD_Result start_stream(HttpServer* s, MHD_Connection* c);
    static ssize_t read_stream(void* cls, uint64_t pos, char* buf, size_t max);
    static void end_stream(void* cls);

    // guard.cpp
    static HttpServer::Conn* conn_of(MHD_Connection* c);
    static void set_pending(HttpServer* s, HttpServer::Conn* conn, bool pending);
    static void request_in(HttpServer* s, MHD_Connection* c);
    static void request_done(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode toe);
    static MHD_Result accept_policy(void* cls, const sockaddr* addr, socklen_t len);
    static void connection_event(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode toe);

    // http.cpp
    static void log(void* cls, const char* format, va_list ap);
};

}  // namespace vornserve

#endif
