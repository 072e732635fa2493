// The server as a whole: its start (the descriptor limit, the Host names,
// the listening socket, the threads) and its stop, its log and its figures.
#include "http.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "hosts.h"
#include "http_internal.h"
#include "vornEncode.h"
#include "vornProcess.h"
#include "vorncam/vorncam.h"

namespace vornserve {

namespace {

// Bytes of request line and headers a connection may hold; a longer request
// is refused by the library before it reaches us.
const size_t kRequestMemory = size_t{16} * 1024;
// Connections beyond the viewers that --max-clients needs at least: page,
// figures and snapshots go on being answered while the stream is full.
const unsigned kOtherConnections = 16;
// Descriptors kept for everything but connections: standard streams, the
// port, the listening socket, the library's own.
const unsigned kReservedDescriptors = 32;
// Connections at most whatever the descriptor limit: each holds its
// request memory and a stream block.
const unsigned kMaxConnections = 16384;
// A connection that takes nothing for this long is closed. The library
// restarts it with every byte, so it bounds a viewer that stopped reading,
// not a request sent slowly.
const unsigned kIdleSeconds = 30;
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
// Lines the HTTP log writes at most per second, so that a flood cannot
// fill a disk through standard error.
const unsigned kLogLinesPerSecond = 10;

bool loopback_address(const VornAddress& a)
{
    return loopback_name(vorn_address_text(a));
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
    if (!parse_listen(settings_.listen, addr, why) || !fit_connections(why))
        return false;
    const MachineNames own = know_hosts(addr);
    VornAddress bound;
    VornSocket fd = open_listener(addr, bound, why);
    if (fd == VORN_NO_SOCKET)
        return false;
    name_urls(addr, bound, own);
    return start_threads(addr, fd, why);
}

bool HttpServer::fit_connections(std::string& why)
{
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
    return true;
}

MachineNames HttpServer::know_hosts(const VornAddress& addr)
{
    const bool wildcard = vorn_address_wildcard(addr);
    loopback_reach_ = wildcard || loopback_address(addr);
    hosts_.clear();
    // Asked once: its names and addresses serve the Host check and, on a
    // wildcard, the URLs below.
    MachineNames own;
    if (!loopback_address(addr)) {
        own = machine_names();
        hosts_ = own.names;
        hosts_.insert(hosts_.end(), own.addresses.begin(), own.addresses.end());
        if (!wildcard)
            hosts_.push_back(vorn_address_text(addr));
    }
    for (const std::string& h : settings_.allow_hosts)
        hosts_.push_back(host_of(h));
    return own;
}

VornSocket HttpServer::open_listener(const VornAddress& addr, VornAddress& bound, std::string& why)
{
    // The socket is made here, so that a failure can be named. [::]
    // takes IPv4 too, as IPv4-mapped addresses, as most servers do.
    // A burst of connections waits in the queue rather than being turned
    // away by the kernel before the access checks see it.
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
    }
    return fd;
}

void HttpServer::name_urls(const VornAddress& addr, const VornAddress& bound, const MachineNames& own)
{
    const bool wildcard = vorn_address_wildcard(addr);
    const std::string host = vorn_address_text(bound, false);
    const unsigned port = bound.port;
    url_ = bound.family == VornAddress::v6 ? "http://[" + host + "]:" + std::to_string(port) + "/"
                                           : "http://" + host + ":" + std::to_string(port) + "/";

    // 0.0.0.0 and [::] are no address a browser can open: the machine's own.
    urls_ = wildcard ? listener_urls(own, addr.family == VornAddress::v6, port)
                     : std::vector<std::string>{url_};
    reach_ = wildcard ? "any address of this machine at port " + std::to_string(port)
                      : url_.substr(7, url_.size() - 8);  // without "http://" and "/"
    url_ = urls_.front();
    loopback_only_ = !wildcard && loopback_address(addr);
    redact_holders_ = !loopback_only_ && !settings_.passwords;
}

bool HttpServer::start_threads(const VornAddress& addr, VornSocket fd, std::string& why)
{
    // Every member the threads read is set before the first of them starts:
    // they take their locks, this thread takes none here.
    watch_stop_ = false;
    streams_closing_ = false;
    verify_stop_ = false;
    if (settings_.passwords)
        verifier_ = std::thread([this] { verify_passwords(); });
    watchdog_ = std::thread([this] { run_watchdog(); });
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

bool HttpServer::host_allowed(const std::string& host) const
{
    if (host.empty())
        return false;
    if (loopback_reach_ && loopback_name(host))
        return true;
    return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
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
    const CaptureSettings& cs = capture_.settings();
    Figures f;
    f.capture = capture_.status();
    // Which programs run here, and as which pid, is no business of anyone
    // on the network who has no password.
    if (redact_holders_)
        f.capture.problem = without_holders(f.capture.problem);
    f.port = vorn_port_label(cs.run.port);
    f.type = vorn_image_type_word(cs.run.type);
    f.resolution = vorn_resolution_word(cs.run.resolution);
    VornFrameGeometry g;
    vorn_frame_geometry(cs.run.type, cs.run.resolution, g);
    f.width = g.width;
    f.height = g.height;
    if (vorn_turn_swaps(cs.turn))
        std::swap(f.width, f.height);
    FramePtr newest = store_.newest();
    if (newest) {
        f.width = newest->width;
        f.height = newest->height;
        f.frame = newest->number;
    }
    f.baud = cs.run.baud;
    f.clients = streams_.load();
    f.max_clients = settings_.max_clients;
    f.uptime_s = std::chrono::duration<double>(Clock::now() - started_).count();
    return f;
}

void HttpCallbacks::log(void* cls, const char* format, va_list ap)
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

}  // namespace vornserve
