// vorn_cam_serve: captures from the Vorn-CAM board continuously and serves
// the frames over HTTP to any number of browsers, players and recorders at
// once: one capture, the board's JPEG passed on untouched, raw frames
// compressed once per frame for everyone.
#include <stdio.h>

#include <chrono>
#include <string>

#include "serve/auth.h"
#include "serve/capture.h"
#include "serve/frames.h"
#include "serve/http.h"
#include "serve/options.h"
#include "vornClock.h"
#include "vornProcess.h"
#include "vornStop.h"
#include "vornWholeFile.h"

using namespace vornserve;

namespace {

// The one capture, its frames and the HTTP side, made in this order and
// ended in the other.
struct Server {
    FrameStore store;
    Capture capture;
    HttpServer http;

    explicit Server(const ServeOptions& o) : capture(o.capture, store), http(o.server, store, capture) {}
};

// Everything stopped, then the message told: the status to end with. Ends
// the process at once when the capture thread does not end.
int shut_down(Server& s, int status, const std::string& message)
{
    s.store.close();
    s.http.stop();
    bool joined = s.capture.halt();
    if (!message.empty())
        // write(2), not stdio: a frozen capture thread may hold its lock.
        vorn_put_fd(VORN_STDERR, (std::string(SERVE_PROGRAM) + ": " + message + "\n").c_str());
    if (!joined)
        vorn_exit_now(status);  // the capture thread is still in a transfer; see Capture::halt
    return status;
}

// The capture has ended: its failure's status and message.
int capture_ended(Server& s)
{
    const VornFailure failure = s.capture.failure();
    return shut_down(s, failure.status, failure.message);
}

// Where the server listens, and with -v who may watch.
void announce(const ServeOptions& o, const HttpServer& http)
{
    const std::string& auth_file = o.auth_file;
    for (const std::string& url : http.urls())
        printf("%s: listening on %s\n", SERVE_PROGRAM, url.c_str());
    fflush(stdout);
    if (o.server.verbosity < 1)
        return;
    if (o.server.passwords)
        vorn_put_text(stderr, (std::string(SERVE_PROGRAM) + ": asking every client for a password (" +
                               std::to_string(o.server.passwords->users()) + " user" +
                               (o.server.passwords->users() == 1 ? "" : "s") + " in " + auth_file +
                               "); plain HTTP carries it readably, so beyond a network you trust put a TLS proxy "
                               "in front\n")
                                  .c_str());
    else if (http.reachable_from_network())
        fprintf(stderr, "%s: anyone who can reach %s can watch; --auth-file asks for a password\n", SERVE_PROGRAM,
                http.reach().c_str());
    // The hashes are slow to guess, not impossible: they are for the owner alone.
    if (o.server.passwords && vorn_file_readable_by_others(auth_file))
        fprintf(stderr,
                "%s: other users of this machine can read the password file %s; chmod 600 %s keeps it to its owner\n",
                SERVE_PROGRAM, auth_file.c_str(), auth_file.c_str());
}

// The capture, then the address, then serving until a stop request or
// until the board goes away for good: the exit status.
int serve(const ServeOptions& o)
{
    Server s(o);
    if (!s.capture.start()) {
        fprintf(stderr, "%s: cannot start the capture thread\n", SERVE_PROGRAM);
        return VORN_EXIT_OPEN;
    }

    // The board first, unless we are to wait for it anyway: a run that
    // cannot reach it ends before it announces anything.
    while (!o.capture.reconnect && !s.capture.wait_up(VornClock::now() + std::chrono::milliseconds(100))) {
        if (s.capture.ended())
            return capture_ended(s);
        if (vorn_stop_wait(0))
            return shut_down(s, VORN_EXIT_OK, "");
    }

    // Then the address.
    std::string why;
    if (!s.http.start(why))
        return shut_down(s, VORN_EXIT_LISTEN, why);
    announce(o, s.http);

    // Serve until a signal, or until the board goes away for good.
    for (;;) {
        if (vorn_stop_wait(200))
            return shut_down(s, VORN_EXIT_OK, "");
        if (s.capture.ended())
            return capture_ended(s);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    vorn_guard_std_streams();
    // Names whole on every system (Windows' ANSI argv has '?' for the rest);
    // without the wide command line, the C library's words serve.
    vorn_use_utf8(argc, argv);
    // Started from Explorer: its last words stay on the screen until a key.
    if (argc == 1 && vorn_console_is_own())
        vorn_hold_console_at_exit(
            "\nvorn_cam_serve is a command-line program: open a Command Prompt or\n"
            "PowerShell in its folder (in Explorer, type cmd in the folder's address bar)\n"
            "and type, for example:\n"
            "    vorn_cam_serve com3\n"
            "then open http://127.0.0.1:8080/ in a browser. The port's number is in\n"
            "Device Manager, under Ports (COM & LPT); vorn_cam_serve --help tells more.\n"
            "Press a key to close this window.\n");

    ServeOptions o;
    int status;
    if (!serve_parse_options(argc, argv, o, status))
        return status;
    Passwords passwords;
    status = serve_read_passwords(o, passwords);
    if (status != VORN_EXIT_OK)
        return status;

    // Stop requests are waited for here, so every thread made from now on
    // holds them; a client gone away is an error of its write.
    vorn_stop_block();
    return serve(o);
}
