// The password queue: a check waits, its connection suspended, for the
// verifier thread, which takes the addresses in turn.
#include "http_internal.h"
#include "vornProcess.h"

namespace vornserve {

// Whether the request carries the password of a user of the file. A
// header value verified before is known by its digest, so a page that
// polls costs no crypt_r for each request. Any other is checked on the
// verifier thread, the connection suspended meanwhile and pending again
// (under the deadline and its address's share): checking.
Request::Auth HttpCallbacks::authorize(HttpServer* s, MHD_Connection* c, Request* r)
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

}  // namespace vornserve
