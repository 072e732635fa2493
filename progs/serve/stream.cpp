// /stream: each viewer's parts, and the fan-out of a frame to the viewers
// that wait for it (http.h says which thread does what).
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "http_internal.h"

namespace vornserve {

namespace {

// Without a new frame for this long, a stream sends the newest one again so
// that players keep the picture and the connection shows activity.
const std::chrono::seconds kRepeatAfter(10);
const size_t kStreamBlock = size_t{16} * 1024;
const size_t kStreamSocketBuffer = size_t{32} * 1024;  // the kernel doubles it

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

MHD_Result HttpCallbacks::start_stream(HttpServer* s, MHD_Connection* c)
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
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, read_stream, st, end_stream);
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
    MHD_Connection* first[kEventThreads];  // of each library thread
    const void* woken[kEventThreads];
    unsigned loops = 0;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (size_t i = waiting_.size(); i-- > 0 && loops < kEventThreads;) {
            StreamState* st = waiting_[i];
            if (std::find(woken, woken + loops, st->loop) != woken + loops)
                continue;
            woken[loops] = st->loop;
            first[loops++] = st->connection;
            waiting_[i] = waiting_.back();
            waiting_.pop_back();
            st->waiting = false;
        }
    }
    for (unsigned k = 0; k < loops; ++k)
        MHD_resume_connection(first[k]);
}

// Called from the connection's library thread whenever its buffer has
// room. It never waits: without a newer frame the connection is
// suspended (0 bytes) until one is published.
ssize_t HttpCallbacks::read_stream(void* cls, uint64_t /*pos*/, char* buf, size_t max)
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

void HttpServer::take_waiting(bool (*due)(const StreamState&, unsigned long, Clock::time_point), unsigned long newest,
                              std::vector<MHD_Connection*>& out)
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

void HttpCallbacks::end_stream(void* cls)
{
    StreamState* st = (StreamState*)cls;
    HttpServer* s = st->server;
    s->forget_stream(*st);
    unsigned left = s->streams_.fetch_sub(1) - 1;
    if (s->settings_.verbosity >= 2)
        fprintf(stderr, "vorn_cam_serve: viewer left, %u watching\n", left);
    delete st;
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

}  // namespace vornserve
