// The connection guard: which connections are taken, which are pending
// (still sending a request, or idle between two), and the watchdog that
// closes those past their deadline, beyond their address's share, or the
// oldest when places run short.
#include <algorithm>
#include <vector>

#include "hosts.h"
#include "http_internal.h"

namespace vornserve {

namespace {

// A request must be all in within this time from the connection (or from
// the end of the previous answer on a kept connection).
const std::chrono::seconds kRequestDeadline(10);

}  // namespace

HttpServer::Conn* HttpCallbacks::conn_of(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? (HttpServer::Conn*)info->socket_context : nullptr;
}

void HttpCallbacks::set_pending(HttpServer* s, HttpServer::Conn* conn, bool pending)
{
    if (!conn)
        return;
    std::lock_guard<std::mutex> lock(s->conns_mutex_);
    s->set_pending(*conn, pending);
}

// The whole request is in, body included: no longer under the deadline
// nor in its address's share. A request answered before it is all in
// stays there until its connection closes.
void HttpCallbacks::request_in(HttpServer* s, MHD_Connection* c)
{
    set_pending(s, conn_of(c), false);
}

// A request answered; a kept connection waits for the next one, under
// a new deadline.
void HttpCallbacks::request_done(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode /*toe*/)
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
MHD_Result HttpCallbacks::accept_policy(void* cls, const sockaddr* addr, socklen_t /*len*/)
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
void HttpCallbacks::connection_event(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode toe)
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
// the socket is shut down, and the library's thread closes it.
void HttpServer::close_overdue(Clock::time_point now, unsigned& late, unsigned& over, unsigned& shed)
{
    late = over = 0;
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
    shed = shed_oldest(0);
}

void HttpServer::run_watchdog()
{
    std::unique_lock<std::mutex> lock(conns_mutex_);
    while (!watch_stop_) {
        watch_wake_.wait_for(lock, std::chrono::milliseconds(250));
        unsigned late = 0, over = 0, shed = 0;
        close_overdue(Clock::now(), late, over, shed);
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
        // Viewers left behind a frame, or without one for a while
        // (stream.cpp).
        resume_late();
        lock.lock();
    }
}

}  // namespace vornserve
