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
#ifndef VORN_SERVE_HTTP_H
#define VORN_SERVE_HTTP_H

#include <atomic>
#include <chrono>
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
    // server's threads. Close the store first (FrameStore::close), or the
    // viewers' resumer takes up to a second to see the end.
    void stop();

    unsigned streams() const { return streams_.load(); }
    // Connections the server holds at most (from the descriptor limit).
    unsigned connection_limit() const { return connection_limit_; }

private:
    friend struct HttpCallbacks;  // libmicrohttpd's callbacks, in http.cpp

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
        std::chrono::steady_clock::time_point since;  // pending since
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
    void take_waiting(bool (*due)(const StreamState&, unsigned long, std::chrono::steady_clock::time_point),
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
    unsigned slow_pending(const std::string& group, std::chrono::steady_clock::time_point now) const;
    // Shuts the connection's socket down; the library's thread closes it.
    // With conns_mutex_ held.
    void drop(Conn& conn);
    // Drops pending connections, the oldest first, until those left and
    // `coming` new ones stay within crowded_; how many. With conns_mutex_ held.
    unsigned shed_oldest(unsigned coming);
    void watch_deadlines();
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
    std::chrono::steady_clock::time_point started_;

    std::mutex conns_mutex_;
    // Pending connections per client group, kept ones left out; and all
    // pending ones not dropped, the oldest first.
    std::map<std::string, std::set<Conn*>> pending_by_addr_;
    std::set<std::pair<std::chrono::steady_clock::time_point, Conn*>> pending_by_age_;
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
    std::chrono::steady_clock::time_point log_window_;
    unsigned log_lines_ = 0, log_dropped_ = 0;
};

}  // namespace vornserve

#endif
