// vorn_cam_serve: captures from the Vorn-CAM board continuously and serves
// the frames over HTTP to any number of browsers, players and recorders at
// once: one capture, the board's JPEG passed on untouched, raw frames
// compressed once per frame for everyone.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "serve/auth.h"
#include "serve/capture.h"
#include "common/options.h"
#include "serve/frames.h"
#include "serve/hashing.h"
#include "serve/hosts.h"
#include "serve/http.h"
#include "vornClock.h"
#include "vornPorts.h"
#include "vornProcess.h"
#include "vornStop.h"
#include "vornVersion.h"
#include "vornWholeFile.h"
#include "vornWire.h"

#define PROGRAM_NAME "vorn_cam_serve"

using namespace vornserve;

namespace {

const char kUsage[] = "Usage: " PROGRAM_NAME
                      " [options] [port]\n"
                      "Captures from the Vorn-CAM board continuously and serves the picture over HTTP:\n"
                      "a page at /, an MJPEG stream at /stream (also /?action=stream), /snapshot.jpg\n"
                      "(also /snapshot and /?action=snapshot), /snapshot.png and /status.json.\n"
                      "\n"
                      "  -t, --type TYPE        gray2, gray4, gray8, rgb12, rgb16 or jpeg (default jpeg)\n"
                      "  -r, --resolution RES   small, medium or large (default small)\n"
                      "      --baud N           line rate in bit/s (default 38400)\n"
                      "      --flow MODE        rtscts or none (a three-wire cable) (default rtscts)\n"
                      "      --reconnect        when the board goes away, wait for it and resume\n"
                      "                         instead of ending\n"
                      "      --keep-warned      serve frames with corrupt data that the JPEG library\n"
                      "                         decodes around (for a board whose every frame has\n"
                      "                         some) instead of skipping them as damaged\n"
                      "      --quality Q        JPEG quality for raw types, 1 to 100 (default 85)\n"
                      "      --rotate DEGREES   turn the picture 0, 90, 180 or 270 degrees clockwise\n"
                      "      --flip h|v         mirror it, left and right (h) or top and bottom (v),\n"
                      "                         after the rotation; the board's JPEG is turned\n"
                      "                         without loss where its size allows\n"
                      "      --timeout MS       the line's time-outs in ms, 1 to 600000 (default 10000)\n"
                      "      --listen ADDR:PORT where to serve (default 127.0.0.1:8080; port 0 picks\n"
                      "                         a free one); other machines reach it only on a\n"
                      "                         non-loopback address such as 0.0.0.0:8080; [::]\n"
                      "                         takes IPv6 and IPv4\n"
                      "      --allow-host NAME  also answer requests for NAME (a DNS or mDNS name of\n"
                      "                         this machine); repeatable\n";
// Then password_file_help()'s lines on --auth-file, then:
const char kUsageRest[] =
    "      --hash-password USER\n"
    "                         print USER's line for FILE, a bcrypt hash of a\n"
    "                         password typed twice (or read once from a pipe)\n"
    "      --max-clients N    viewers of the stream at once (default 16); the next\n"
    "                         is answered 503\n"
    "  -q, --quiet            report only what ends the program\n"
    "  -v, --verbose          also report viewers, damaged frames and HTTP errors\n"
    "      --version          print the version\n"
    "  -h, --help             print this text\n"
    "\n";
// Then this system's words on the port (vorn_port_help), and the last lines
// with what stops the server (vorn_stop_keys).
const char kUsageEnd[] =
    "%s stops serving (exit status 0). Other exit statuses are\n"
    "vorn_cam_grab's for the same failure, and 18: cannot listen on the address.\n";

int usage_error(const std::string& message)
{
    vorn_put_text(stderr, (std::string(PROGRAM_NAME) + ": " + message + "\nTry '" + PROGRAM_NAME + " --help'.\n").c_str());
    return VORN_EXIT_USAGE;
}

// A password file's line for user: "user:hash", the password read from
// standard input (twice on a terminal, to catch a slip of the hand).
int print_password_line(const std::string& user)
{
    // A name the file could not give back: a colon ends it, a line end or
    // a '#' first makes another line or a comment of it.
    if (user.empty() || user.find_first_of(":\r\n") != std::string::npos || user[0] == '#')
        return usage_error("bad user name \"" + user +
                           "\": a password file's user name is not empty, holds no ':' or line end, and "
                           "starts with no '#'");
    if (!hashing_available())
        return usage_error(
            "--hash-password is not available in this build: it needs libcrypt's crypt_r or crypt_blowfish, "
            "neither of which was found when it was built");
    // bcrypt reads a password's first 72 bytes; a longer one would be
    // checked by a part of itself.
    const size_t kLongest = 72;
    char typed[2][kLongest + 2];
    size_t length[2] = {0, 0};
    const bool asked = vorn_is_terminal(VORN_STDIN);
    const std::string prompts[2] = {"Password for " + user + ": ", "The same again: "};
    std::string why;
    for (int i = 0; i < (asked ? 2 : 1) && why.empty(); ++i) {
        switch (vorn_read_secret(prompts[i].c_str(), typed[i], sizeof typed[i], length[i])) {
        case VornSecretRead::line:
            break;
        case VornSecretRead::end:
            why = "no password given: standard input ended";
            break;
        case VornSecretRead::too_long:
            why = "the password is longer than 72 bytes, of which bcrypt would check only the first 72";
            break;
        case VornSecretRead::failed:
            why = std::string("cannot read the password: ") + strerror(errno);
            break;
        }
        if (why.empty() && length[i] > kLongest)
            why = "the password is longer than 72 bytes, of which bcrypt would check only the first 72";
        if (why.empty() && i == 0 && length[0] == 0)
            why = "the password is empty";
    }
    if (why.empty() && asked && (length[0] != length[1] || memcmp(typed[0], typed[1], length[0]) != 0))
        why = "the passwords differ";
    std::string hash;
    if (why.empty() && !hash_new(typed[0], hash, why))
        why = "cannot hash the password: " + why;
    vorn_wipe(typed, sizeof typed);
    if (!why.empty()) {
        fprintf(stderr, "%s: %s; nothing was written\n", PROGRAM_NAME, why.c_str());
        return VORN_EXIT_USAGE;
    }
    if (!vorn_put_text(stdout, (user + ":" + hash + "\n").c_str()) || fflush(stdout) != 0) {
        fprintf(stderr, "%s: cannot write to standard output: %s\n", PROGRAM_NAME, strerror(errno));
        return VORN_EXIT_STDOUT;
    }
    return VORN_EXIT_OK;
}

}  // namespace

int main(int argc, char* argv[])
{
    enum {
        O_KEEP_WARNED = VORN_OPTION_OWN,
        O_QUALITY,
        O_LISTEN,
        O_ALLOW_HOST,
        O_AUTH_FILE,
        O_HASH_PASSWORD,
        O_MAX_CLIENTS,
        O_VERSION
    };
    // Beside the shared rows (common/options.h).
    static const option own_rows[] = {{"keep-warned", no_argument, nullptr, O_KEEP_WARNED},
                                      {"quality", required_argument, nullptr, O_QUALITY},
                                      {"listen", required_argument, nullptr, O_LISTEN},
                                      {"allow-host", required_argument, nullptr, O_ALLOW_HOST},
                                      {"auth-file", required_argument, nullptr, O_AUTH_FILE},
                                      {"hash-password", required_argument, nullptr, O_HASH_PASSWORD},
                                      {"max-clients", required_argument, nullptr, O_MAX_CLIENTS},
                                      {"version", no_argument, nullptr, O_VERSION},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    const std::vector<option> longopts = vorn_option_rows(own_rows);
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
    VornSharedOptions shared;
    CaptureSettings cs;
    ServerSettings ss;
    std::string auth_file;
    const char* hash_user = nullptr;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":t:r:qvh", longopts.data(), nullptr)) != -1) {
        unsigned long v;
        std::string why;
        VornOptionTaken taken = vorn_shared_option(c, optarg, argv[optind - 1], shared, why);
        if (taken == VornOptionTaken::bad)
            return usage_error(why);
        if (taken == VornOptionTaken::yes)
            continue;
        switch (c) {
        case O_KEEP_WARNED:
            cs.keep_warned = true;
            break;
        case O_QUALITY:
            if (!vorn_number_arg(optarg, 1, 100, v))
                return usage_error(std::string("bad quality \"") + optarg + "\" (1 to 100)");
            cs.quality = (int)v;
            break;
        case O_LISTEN: {
            VornAddress a;
            if (!parse_listen(optarg, a, why))
                return usage_error(why);
            ss.listen = optarg;
            break;
        }
        case O_ALLOW_HOST:
            if (host_of(optarg).empty())
                return usage_error(std::string("bad host name \"") + optarg + "\"");
            ss.allow_hosts.push_back(optarg);
            break;
        case O_AUTH_FILE:
            if (!passwords_supported())
                return usage_error(
                    "--auth-file is not available in this build: it needs libcrypt's crypt_r, "
                    "which was not found when it was built");
            auth_file = optarg;
            break;
        case O_HASH_PASSWORD:
            hash_user = optarg;
            break;
        case O_MAX_CLIENTS:
            if (!vorn_number_arg(optarg, 1, 1000, v))
                return usage_error(std::string("bad client count \"") + optarg + "\" (1 to 1000)");
            ss.max_clients = (unsigned)v;
            break;
        case O_VERSION:
            printf("%s %s\n", PROGRAM_NAME, VORN_VERSION);
            return VORN_EXIT_OK;
        case 'h':
            fputs(kUsage, stdout);
            fputs(password_file_help(), stdout);
            fputs(kUsageRest, stdout);
            fputs(vorn_port_help(), stdout);
            printf(kUsageEnd, vorn_stop_keys());
            return VORN_EXIT_OK;
        default:
            return usage_error(vorn_unknown_option(argv[optind - 1]));
        }
    }
    std::string why;
    if (hash_user && argc - optind > 0)
        return usage_error("--hash-password takes no port");
    if (hash_user)
        return print_password_line(hash_user);
    if (!vorn_port_operand(argc - optind, argv + optind, shared.run.port, why))
        return usage_error(why);
    cs.run = shared.run;
    cs.reconnect = shared.reconnect;
    cs.turn = shared.turn();
    const int verbosity = cs.verbosity = ss.verbosity = shared.verbosity;
    // The file is read once, before anything starts: a file that cannot
    // be used ends the run, rather than a server that lets no one in.
    Passwords passwords;
    if (!auth_file.empty()) {
        if (!passwords.load(auth_file, why)) {
            vorn_put_text(stderr, (std::string(PROGRAM_NAME) + ": " + why + "\n").c_str());
            return VORN_EXIT_USAGE;
        }
        ss.passwords = &passwords;
    }

    // Stop requests are waited for here, so every thread made from now on
    // holds them; a client gone away is an error of its write.
    vorn_stop_block();

    FrameStore store;
    Capture capture(cs, store);
    HttpServer http(ss, store, capture);
    auto shut_down = [&](int status, const std::string& message) {
        store.close();
        http.stop();
        bool joined = capture.halt();
        if (!message.empty())
            // write(2), not stdio: a frozen capture thread may hold its lock.
            vorn_put_fd(VORN_STDERR, (std::string(PROGRAM_NAME) + ": " + message + "\n").c_str());
        if (!joined)
            vorn_exit_now(status);  // the capture thread is still in a transfer; see Capture::halt
        return status;
    };
    if (!capture.start()) {
        fprintf(stderr, "%s: cannot start the capture thread\n", PROGRAM_NAME);
        return VORN_EXIT_OPEN;
    }

    // The board first, unless we are to wait for it anyway: a run that
    // cannot reach it ends before it announces anything.
    while (!cs.reconnect && !capture.wait_up(VornClock::now() + std::chrono::milliseconds(100))) {
        if (capture.ended())
            return shut_down(capture.failure().status, capture.failure().message);
        if (vorn_stop_wait(0))
            return shut_down(VORN_EXIT_OK, "");
    }

    // Then the address.
    if (!http.start(why))
        return shut_down(VORN_EXIT_LISTEN, why);
    for (const std::string& url : http.urls())
        printf("%s: listening on %s\n", PROGRAM_NAME, url.c_str());
    fflush(stdout);
    if (verbosity >= 1 && ss.passwords)
        vorn_put_text(stderr, (std::string(PROGRAM_NAME) + ": asking every client for a password (" +
                               std::to_string(passwords.users()) + " user" + (passwords.users() == 1 ? "" : "s") +
                               " in " + auth_file +
                               "); plain HTTP carries it readably, so beyond a network you trust put a TLS proxy "
                               "in front\n")
                                  .c_str());
    else if (verbosity >= 1 && http.reachable_from_network())
        fprintf(stderr, "%s: anyone who can reach %s can watch; --auth-file asks for a password\n", PROGRAM_NAME,
                http.reach().c_str());
    // The hashes are slow to guess, not impossible: they are for the owner alone.
    if (verbosity >= 1 && ss.passwords && vorn_file_readable_by_others(auth_file))
        fprintf(stderr,
                "%s: other users of this machine can read the password file %s; chmod 600 %s keeps it to its owner\n",
                PROGRAM_NAME, auth_file.c_str(), auth_file.c_str());

    // Serve until a signal, or until the board goes away for good.
    for (;;) {
        if (vorn_stop_wait(200))
            return shut_down(VORN_EXIT_OK, "");
        if (capture.ended())
            return shut_down(capture.failure().status, capture.failure().message);
    }
}
