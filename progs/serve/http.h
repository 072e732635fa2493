// The HTTP side: a fixed set of endpoints over libmicrohttpd, every
// connection served by readiness events from one of two threads. A viewer of the
// stream that has sent the newest frame is suspended until the next one;
// each frame's part is made once and copied into each viewer's buffer as
// its socket takes it, so a slow viewer holds up no other and skips to the
// newest frame. Password hashes are checked on a thread of their own.
//   /              the page (built in memory)
//   /stream        multipart/x-mixed-replace MJPEG, one part per frame
//   /snapshot.jpg  the newest frame's JPEG (also /snapshot), /snapshot.png its PNG
//   /status.json   the page's figures
//   /?action=stream and /?action=snapshot, the URLs camera dashboards ask for
// Everything else is 404, methods other than GET and HEAD 405, a GET or
// HEAD with a body 400. With a password file, every request without a
// user's password is 401 (a wrong one closes the connection), and a
// password past the checks an address or the server may have waiting is
// 429 at once, unchecked. Request lines and headers are bounded by the
// connection's memory, and the time to send them by a deadline; an
// address (an IPv6 one by its /64) may have only a few connections still
// sending their request, and when connections run short the oldest of
// those still sending one, or idle between two, are closed to make room,
// so slow clients cannot hold every place.
// A Host header must name this server (against DNS rebinding).
//
// Threads, and what each owns:
//   main       start() and stop(), and daemon_. The members from settings_
//              to crowded_, and started_, are set before start() starts
//              the first thread, and only read after.
//   capture    (capture.h) publishes each frame into the store, whose
//              listener, store_changed(), runs on it: it must not wait.
//   event (2)  the library's threads (kEventThreads), each serving the
//              connections it accepted by readiness events: accept_policy,
//              connection_event, on_request, read_stream, end_stream and
//              request_done of one connection all run on that one thread
//              (the library's log, HttpCallbacks::log, on any of them).
//              A viewer's StreamState is its thread's but for waiting;
//              another thread reads it only while it waits.
//   watchdog   run_watchdog(): four times a second closes the pending
//              connections past their deadline or their address's share,
//              and the oldest while places run short (close_overdue), then
//              resumes the viewers left behind or idle (resume_late).
//   verifier   verify_passwords(), with a password file: one hash at a time.
//
// Locks, and what each guards:
//   conns_mutex_    each Conn's pending, kept, dropped and since, the maps
//                   of pending connections, conns_, dropping_, watch_stop_.
//                   A Conn's addr, group and fd are set on accept, before
//                   the watchdog can see it.
//   streams_mutex_  waiting_ and each viewer's waiting, streams_closing_,
//                   and the advance of woken_for_ (an atomic looked at
//                   first without it).
//   verify_mutex_   checks_, check_turns_, checks_waiting_, verify_stop_. A
//                   Check is the queue's until the verifier takes it out.
//   log_mutex_      the log's window and counts.
//   FrameStore's mutex_ guards its newest frame, its listener_mutex_ the
//   listener, held while the listener runs. Atomics: streams_, woken_for_,
//   a request's auth (set by its event thread, then by the verifier, or by
//   stop(), before it resumes the connection), the store's newest_number
//   and closed.
// The lock order: a thread that holds a lock takes only those after it:
//   the store's listener_mutex_, streams_mutex_, the store's mutex_, the
//   library's own (in suspend and resume); and verify_mutex_, then the
//   library's. conns_mutex_, log_mutex_ and the locks of the capture, the
//   passwords and a frame's PNG are taken with none of the others held, and
//   take none of them: every log line is written after the locks are let go.
//
// What the code relies on of libmicrohttpd:
//   - A connection is suspended only from its own access handler
//     (check_later) or content reader (next_part), so on its event thread.
//   - It may be resumed from any thread, but only while suspended: a viewer
//     is resumed once, by whoever takes it out of waiting_, and a check's
//     connection is suspended before its check is queued.
//   - A content reader that returns 0 must have suspended its connection,
//     or its thread would call it again at once: read_stream does.
//   - A suspended connection is not timed out, and its client's close is
//     not seen until it is resumed: the watchdog resumes viewers without a
//     frame for a while, and closes no suspended socket but by shutting it
//     down, which its thread sees once resumed.
//   - A resume wakes the connection's thread through the library's channel
//     between threads (MHD_ALLOW_SUSPEND_RESUME), so it acts at once.
//   - No connection may be suspended when the daemon stops: stop() resumes
//     every queued check and every waiting viewer first, and once
//     verify_stop_ and streams_closing_ are set none is suspended again.
//   - The library closes a socket only after connection_event's CLOSED call
//     returns, so a Conn's fd, shut down under conns_mutex_, is never a
//     reused descriptor.
//
// One frame, from the capture thread to a viewer's socket:
//   1. capture: FrameStore::publish numbers the part's head, makes the frame
//      the newest and calls store_changed, which takes one waiting viewer
//      of each event thread out of waiting_ and resumes it once the lock is
//      let go (each resume wakes a thread: one a thread is enough).
//   2. that viewer's event thread: read_stream asks next_part, which sees a
//      newer number than the viewer's last, takes the newest frame, and
//      wake_behind resumes every other viewer still waiting behind it, once
//      for each frame (woken_for_).
//   3. each viewer's event thread: read_stream copies the part (head, JPEG,
//      "\r\n") into the library's buffer as the socket takes it; the frame
//      is shared, never copied whole, and freed with the last who holds it.
//   4. at the part's end next_part looks again: a newer frame is sent at
//      once (so a slow viewer skips to the newest; the store holds no
//      other); without one it looks once more under streams_mutex_, joins
//      waiting_, suspends, and read_stream returns 0.
//   5. watchdog: resume_late resumes any viewer still behind, and any
//      without a frame for kRepeatAfter, which is sent the newest again.
// The files: http.cpp (start, stop), routes.cpp, stream.cpp (the fan-out),
// guard.cpp (the connection guard, the watchdog), verifier.cpp (the
// password queue); what they share, http_internal.h.
#ifndef VORN_SERVE_HTTP_H
#define VORN_SERVE_HTTP_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth.h"
#include "capture.h"
#include "figures.h"
#include "frames.h"
#include "hosts.h"
#include "vornClock.h"
#include "vornNet.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace vornserve {

struct StreamState;
struct Request;

struct ServerSettings {
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT, [ADDR6]:PORT; port 0 picks a free one
    unsigned max_clients = 16;              // viewers of /stream at once; the next gets 503
    std::vector<std::string> allow_hosts;   // Host names accepted beyond those that reach this machine
    Passwords* passwords = nullptr;         // who may watch; nullptr: anyone who reaches the address
    int verbosity = 1;
};

// Splits "ADDR:PORT" into an address; false with a reason.
bool parse_listen(const std::string& text, VornAddress& addr, std::string& why);

class HttpServer {
public:
    HttpServer(const ServerSettings& settings, const FrameStore& store, const Capture& capture);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Raises the descriptor limit as far as allowed, binds, listens and
    // starts serving; false with a reason, also when the descriptor limit
    // cannot hold --max-clients viewers.
    bool start(std::string& why);
    // "http://127.0.0.1:8080/", with the port actually bound; on 0.0.0.0
    // or [::] one of the machine's own addresses.
    const std::string& url() const { return url_; }
    // Every URL by which this listener can be opened: its own address, or
    // on 0.0.0.0 and [::] each of the machine's, loopback last.
    const std::vector<std::string>& urls() const { return urls_; }
    // Listening on an address that other machines may reach.
    bool reachable_from_network() const { return !loopback_only_; }
    // Where, in words: "192.0.2.2:8080", "any address of this machine at port 8080".
    const std::string& reach() const { return reach_; }
    // Closes the listening socket and every connection, and ends the
    // server's threads; the viewers waiting for a frame are resumed to end
    // their streams first. Called again, or before start(), it does nothing
    // more.
    void stop();

    unsigned streams() const { return streams_.load(); }
    // Connections the server holds at most (from the descriptor limit).
    unsigned connection_limit() const { return connection_limit_; }

private:
    friend struct HttpCallbacks;  // libmicrohttpd's callbacks (http_internal.h)

    // start()'s steps, in its order. The connection limit from the
    // descriptors the process may open; false, with why, when max_clients
    // does not fit.
    bool fit_connections(std::string& why);
    // The Host names that reach the server (hosts_); the machine's names,
    // asked once, for the URLs too.
    MachineNames know_hosts(const VornAddress& addr);
    // The listening socket, bound (port 0 picked); VORN_NO_SOCKET with why.
    VornSocket open_listener(const VornAddress& addr, VornAddress& bound, std::string& why);
    // url_, urls_ and reach_ as the listening line and the figures tell them.
    void name_urls(const VornAddress& addr, const VornAddress& bound, const MachineNames& own);
    // The verifier, the watchdog and the library's event threads on fd.
    bool start_threads(const VornAddress& addr, VornSocket fd, std::string& why);

    // A connection from accept to close; pending while its request is not
    // all in, body included, while its password waits for the verifier
    // (and between the requests of a kept connection: kept).
    struct Conn {
        std::string addr;
        std::string group;  // what its address's share counts by (client_group)
        VornSocket fd = VORN_NO_SOCKET;
        bool pending = false;
        bool kept = false;
        bool dropped = false;
        VornClock::time_point since;  // pending since
    };

    // A password waiting for the verifier thread.
    struct Check {
        MHD_Connection* connection;
        Request* request;
        std::string addr;  // the client's, for its share of the queue
        std::string authorization, user, password;
    };
    enum class Queued { yes, busy, stopping };

    // The frame a viewer sends next: the newest when newer than its last,
    // its last again when that is old; otherwise null, with the connection
    // suspended until a frame comes (ended: the server is stopping).
    FramePtr next_part(StreamState& st, bool& ended);
    // A viewer's connection closes: no longer resumed.
    void forget_stream(StreamState& st);
    // Takes the waiting viewers that due says are due out of waiting_, with
    // streams_mutex_ held, adding their connections to out: the caller
    // resumes them once it has let the lock go.
    void take_waiting(bool (*due)(const StreamState&, unsigned long, VornClock::time_point),
                      unsigned long newest, std::vector<MHD_Connection*>& out);
    static void resume(const std::vector<MHD_Connection*>& connections);
    // Ends every stream: no viewer waits any more, none is suspended again.
    void close_streams();
    // Resumes the viewers still waiting behind frame newest, once for each
    // frame; from the library's thread.
    void wake_behind(unsigned long newest);
    // The store's listener: a frame published, or the store closed.
    void store_changed();
    // Viewers left behind a frame, or without one for a while; from the
    // watchdog.
    void resume_late();
    // Queues the check with its connection suspended: yes. Busy when its
    // address has its few checks waiting, or the queue is full; stopping
    // when the server is; then nothing is queued and the password is wiped.
    Queued check_later(Check check);
    void verify_passwords();
    Figures figures_now() const;
    bool host_allowed(const std::string& host) const;
    void set_pending(Conn& conn, bool pending);  // with conns_mutex_ held
    // Pending connections of a group, kept ones left out, past the grace
    // time; with conns_mutex_ held.
    unsigned slow_pending(const std::string& group, VornClock::time_point now) const;
    // Shuts the connection's socket down; the library's thread closes it.
    // With conns_mutex_ held.
    void drop(Conn& conn);
    // Drops pending connections, the oldest first, until those left and
    // `coming` new ones stay within crowded_; how many. With conns_mutex_ held.
    unsigned shed_oldest(unsigned coming);
    // Shuts down the pending connections past their deadline (late),
    // beyond their address's share (over) and, while places run short, the
    // oldest (shed); with conns_mutex_ held.
    void close_overdue(VornClock::time_point now, unsigned& late, unsigned& over, unsigned& shed);
    // The watchdog's thread: close_overdue, then resume_late, four times a
    // second.
    void run_watchdog();
    // Writes one line to stderr at -v, at most a few a second.
    void log_line(const std::string& line);

    const ServerSettings settings_;
    const FrameStore& store_;
    const Capture& capture_;
    MHD_Daemon* daemon_ = nullptr;
    std::string url_;
    std::vector<std::string> urls_;
    std::string reach_;
    bool loopback_only_ = true;
    bool redact_holders_ = false;     // visitors are not to learn which programs run here
    bool loopback_reach_ = false;     // loopback names reach this listener
    std::vector<std::string> hosts_;  // other Host names accepted, in host_of's form
    unsigned connection_limit_ = 0;
    unsigned burst_per_address_ = 0;  // pending connections an address may have at all, kept ones left out
    unsigned crowded_ = 0;            // connections beyond which the oldest pending ones are shed
    std::atomic<unsigned> streams_{0};
    VornClock::time_point started_;

    std::mutex conns_mutex_;
    // Pending connections per client group, kept ones left out; and all
    // pending ones not dropped, the oldest first.
    std::map<std::string, std::set<Conn*>> pending_by_addr_;
    std::set<std::pair<VornClock::time_point, Conn*>> pending_by_age_;
    unsigned conns_ = 0;     // connections from accept to close
    unsigned dropping_ = 0;  // of them, dropped and not closed yet
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;
    std::thread watchdog_;

    std::mutex streams_mutex_;
    std::vector<StreamState*> waiting_;  // viewers suspended until a newer frame
    bool streams_closing_ = false;
    std::atomic<unsigned long> woken_for_{0};  // the frame for which the waiting viewers were last resumed

    // Checks waiting, by address, taken in turn (one of each address
    // round), so that a flood from one address delays another's by one
    // check at most.
    std::mutex verify_mutex_;
    std::condition_variable verify_wake_;
    std::map<std::string, std::deque<Check>> checks_;
    std::deque<std::string> check_turns_;  // addresses with checks waiting, the next first
    size_t checks_waiting_ = 0;
    bool verify_stop_ = false;
    std::thread verifier_;

    std::mutex log_mutex_;
    VornClock::time_point log_window_;
    unsigned log_lines_ = 0, log_dropped_ = 0;
};

}  // namespace vornserve

#endif
