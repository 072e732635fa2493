// Each request: its checks (a body, the Host, the password, the method),
// then its answer by path.
#include <string.h>
#include <strings.h>  // strcasecmp: in the C library of both systems, nothing to wrap

#include "hosts.h"
#include "http_internal.h"
#include "page.h"

namespace vornserve {

namespace {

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

MHD_Response* HttpCallbacks::text_response(const std::string& body, const char* type)
{
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), (void*)body.data(), MHD_RESPMEM_MUST_COPY);
    if (r)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    return r;
}

MHD_Result HttpCallbacks::send(MHD_Connection* c, unsigned code, MHD_Response* r)
{
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_Result ok = MHD_queue_response(c, code, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result HttpCallbacks::send_text(MHD_Connection* c, unsigned code, const std::string& body)
{
    return send(c, code, text_response(body, "text/plain; charset=utf-8"));
}

// A wrong password closes the connection, so that each guess costs a
// new one, under the accept checks.
MHD_Result HttpCallbacks::send_unauthorized(MHD_Connection* c, bool close)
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

MHD_Result HttpCallbacks::send_busy(MHD_Connection* c)
{
    MHD_Response* r =
        text_response("too many passwords waiting to be checked; try again later\n", "text/plain; charset=utf-8");
    if (r) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, kRetryChecks);
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    return send(c, MHD_HTTP_TOO_MANY_REQUESTS, r);
}

MHD_Result HttpCallbacks::on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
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
    return answer(s, c, url);
}

// A GET or HEAD that passed the checks: its answer, by path.
MHD_Result HttpCallbacks::answer(HttpServer* s, MHD_Connection* c, const char* url)
{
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
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, path == "/snapshot.png" ? "image/png" : "image/jpeg");
        MHD_add_response_header(r, "X-Frame", std::to_string(f->number).c_str());
        return send(c, MHD_HTTP_OK, r);
    }
    if (path == "/stream")
        return start_stream(s, c);
    return send_text(c, MHD_HTTP_NOT_FOUND,
                     "not found; this server has /, /stream, /snapshot.jpg, /snapshot.png, /status.json, "
                     "/?action=stream and /?action=snapshot\n");
}

}  // namespace vornserve
