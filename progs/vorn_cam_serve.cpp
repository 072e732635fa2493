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
#include "common/failure.h"
#include "common/options.h"
#include "serve/frames.h"
#include "serve/hosts.h"
#include "serve/http.h"
#include "vornCAM.h"
#include "vornProcess.h"
#include "vornStop.h"
#include "vornVersion.h"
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
                      "                         this machine); repeatable\n"
                      "      --auth-file FILE   ask every client for a user's password from FILE,\n"
                      "                         made by htpasswd with bcrypt or SHA-512 crypt;\n"
                      "                         plain HTTP carries the password readably\n"
                      "      --max-clients N    viewers of the stream at once (default 16); the next\n"
                      "                         is answered 503\n"
                      "  -q, --quiet            report only what ends the program\n"
                      "  -v, --verbose          also report viewers, damaged frames and HTTP errors\n"
                      "      --version          print the version\n"
                      "  -h, --help             print this text\n"
                      "\n"
                      "port: comN names /dev/ttyS(N-1); anything else is a device path. Without it,\n"
                      "the port is VORN_CAM_PORT's value when that is set, else com1.\n"
                      "Ctrl-C or SIGTERM stops serving (exit status 0). Other exit statuses are\n"
                      "vorn_cam_grab's for the same failure, and 18: cannot listen on the address.\n";

int usage_error(const std::string& message)
{
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM_NAME, message.c_str(), PROGRAM_NAME);
    return VORN_EXIT_USAGE;
}

}  // namespace

int main(int argc, char* argv[])
{
    enum {
        O_BAUD = 256,
        O_FLOW,
        O_RECONNECT,
        O_KEEP_WARNED,
        O_QUALITY,
        O_ROTATE,
        O_FLIP,
        O_TIMEOUT,
        O_LISTEN,
        O_ALLOW_HOST,
        O_AUTH_FILE,
        O_MAX_CLIENTS,
        O_VERSION
    };
    static const option longopts[] = {{"type", required_argument, nullptr, 't'},
                                      {"resolution", required_argument, nullptr, 'r'},
                                      {"baud", required_argument, nullptr, O_BAUD},
                                      {"flow", required_argument, nullptr, O_FLOW},
                                      {"reconnect", no_argument, nullptr, O_RECONNECT},
                                      {"keep-warned", no_argument, nullptr, O_KEEP_WARNED},
                                      {"quality", required_argument, nullptr, O_QUALITY},
                                      {"rotate", required_argument, nullptr, O_ROTATE},
                                      {"flip", required_argument, nullptr, O_FLIP},
                                      {"timeout", required_argument, nullptr, O_TIMEOUT},
                                      {"listen", required_argument, nullptr, O_LISTEN},
                                      {"allow-host", required_argument, nullptr, O_ALLOW_HOST},
                                      {"auth-file", required_argument, nullptr, O_AUTH_FILE},
                                      {"max-clients", required_argument, nullptr, O_MAX_CLIENTS},
                                      {"quiet", no_argument, nullptr, 'q'},
                                      {"verbose", no_argument, nullptr, 'v'},
                                      {"version", no_argument, nullptr, O_VERSION},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    vorn_guard_std_streams();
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
    CaptureSettings cs;
    ServerSettings ss;
    std::string auth_file;
    int verbosity = 1;
    unsigned rotate = 0;
    char flip = 0;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":t:r:qvh", longopts, nullptr)) != -1) {
        unsigned long v;
        std::string why;
        switch (c) {
        case 't':
            if (!vorn_type_arg(optarg, cs.run.type, why))
                return usage_error(why);
            break;
        case 'r':
            if (!vorn_resolution_arg(optarg, cs.run.resolution, why))
                return usage_error(why);
            break;
        case O_BAUD:
            if (!vorn_baud_arg(optarg, cs.run.baud, why))
                return usage_error(why);
            break;
        case O_FLOW:
            if (!vorn_flow_arg(optarg, cs.run.rtscts, why))
                return usage_error(why);
            break;
        case O_RECONNECT:
            cs.reconnect = true;
            break;
        case O_KEEP_WARNED:
            cs.keep_warned = true;
            break;
        case O_QUALITY:
            if (!vorn_number_arg(optarg, 1, 100, v))
                return usage_error(std::string("bad quality \"") + optarg + "\" (1 to 100)");
            cs.quality = (int)v;
            break;
        case O_ROTATE:
            if (!vorn_rotate_arg(optarg, rotate, why))
                return usage_error(why);
            break;
        case O_FLIP:
            if (!vorn_flip_arg(optarg, flip, why))
                return usage_error(why);
            break;
        case O_TIMEOUT:
            if (!vorn_timeout_arg(optarg, cs.run.timeout_ms, why))
                return usage_error(why);
            break;
        case O_LISTEN: {
            VornAddress a;
            std::string why;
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
        case O_MAX_CLIENTS:
            if (!vorn_number_arg(optarg, 1, 1000, v))
                return usage_error(std::string("bad client count \"") + optarg + "\" (1 to 1000)");
            ss.max_clients = (unsigned)v;
            break;
        case 'q':
            verbosity = 0;
            break;
        case 'v':
            verbosity = 2;
            break;
        case O_VERSION:
            printf("%s %s\n", PROGRAM_NAME, VORN_VERSION);
            return VORN_EXIT_OK;
        case 'h':
            fputs(kUsage, stdout);
            return VORN_EXIT_OK;
        case ':':
            return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (argc - optind > 1)
        return usage_error("more than one port given");
    cs.run.port = argc - optind == 1 ? std::string(argv[optind]) : vorn_default_port();
    cs.verbosity = ss.verbosity = verbosity;
    cs.turn = vorn_turn_of(rotate, flip);
    // The file is read once, before anything starts: a file that cannot
    // be used ends the run, rather than a server that lets no one in.
    Passwords passwords;
    if (!auth_file.empty()) {
        std::string why;
        if (!passwords.load(auth_file, why)) {
            fprintf(stderr, "%s: %s\n", PROGRAM_NAME, why.c_str());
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
    while (!cs.reconnect && !capture.wait_up(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
        if (capture.ended())
            return shut_down(capture.failure().status, capture.failure().message);
        if (vorn_stop_wait(0))
            return shut_down(VORN_EXIT_OK, "");
    }

    // Then the address.
    std::string why;
    if (!http.start(why))
        return shut_down(VORN_EXIT_LISTEN, why);
    for (const std::string& url : http.urls())
        printf("%s: listening on %s\n", PROGRAM_NAME, url.c_str());
    fflush(stdout);
    if (verbosity >= 1 && ss.passwords)
        fprintf(stderr,
                "%s: asking every client for a password (%zu user%s in %s); plain HTTP carries it readably, so "
                "beyond a network you trust put a TLS proxy in front\n",
                PROGRAM_NAME, passwords.users(), passwords.users() == 1 ? "" : "s", auth_file.c_str());
    else if (verbosity >= 1 && http.reachable_from_network())
        fprintf(stderr, "%s: anyone who can reach %s can watch; --auth-file asks for a password\n", PROGRAM_NAME,
                http.reach().c_str());

    // Serve until a signal, or until the board goes away for good.
    for (;;) {
        if (vorn_stop_wait(200))
            return shut_down(VORN_EXIT_OK, "");
        if (capture.ended())
            return shut_down(capture.failure().status, capture.failure().message);
    }
}
