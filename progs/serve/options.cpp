// vorn_cam_serve's options: the usage text, the rows only the server takes,
// --hash-password, and what the options ask of each other.
#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "common/options.h"
#include "hashing.h"
#include "hosts.h"
#include "vornPorts.h"
#include "vornProcess.h"
#include "vornStop.h"
#include "vornVersion.h"

namespace vornserve {

namespace {

const char kUsage[] = "Usage: " SERVE_PROGRAM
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

// Each value ties a row of kOwnRows to its case in take_option, so a new option needs an entry in
// all three, and its lines in the usage text.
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
const option kOwnRows[] = {{"keep-warned", no_argument, nullptr, O_KEEP_WARNED},
                           {"quality", required_argument, nullptr, O_QUALITY},
                           {"listen", required_argument, nullptr, O_LISTEN},
                           {"allow-host", required_argument, nullptr, O_ALLOW_HOST},
                           {"auth-file", required_argument, nullptr, O_AUTH_FILE},
                           {"hash-password", required_argument, nullptr, O_HASH_PASSWORD},
                           {"max-clients", required_argument, nullptr, O_MAX_CLIENTS},
                           {"version", no_argument, nullptr, O_VERSION},
                           {"help", no_argument, nullptr, 'h'},
                           {nullptr, 0, nullptr, 0}};

// Shares one int with the exit statuses, so it must differ from each of them: serve_parse_options
// lets the program run on this value alone.
const int kGoOn = VORN_OPTIONS_GO_ON;  // no exit status: the command line goes on to be read, or to a run

// What only the reading of the command line needs.
struct Given {
    // The pointer is kept, not the text, so the argument must stay valid until check_together uses
    // it; null when the option was not given.
    const char* hash_user = nullptr;  // --hash-password
};

// Returns the status instead of exiting, so a check can report and leave in one return statement;
// vorn_read_options gets this function too, for its own complaints.
int usage_error(const std::string& message)
{
    vorn_put_text(stderr,
                  (std::string(SERVE_PROGRAM) + ": " + message + "\nTry '" + SERVE_PROGRAM + " --help'.\n").c_str());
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
    // Asked before the prompt, so nobody types a password that could not be hashed.
    if (!hashing_available())
        return usage_error(
            "--hash-password is not available in this build: it needs libcrypt's crypt_r or crypt_blowfish, "
            "neither of which was found when it was built");
    // bcrypt reads a password's first 72 bytes; a longer one would be
    // checked by a part of itself.
    const size_t kLongest = 72;
    // Two bytes more than the longest password: one for the closing NUL, one so that a password of
    // 73 bytes can still arrive whole and be refused by its length instead of being cut to 72.
    char typed[2][kLongest + 2];
    size_t length[2] = {0, 0};
    // From a pipe only the first entry is read; the second buffer then stays unset, which is why
    // the comparison below depends on this flag as well.
    const bool asked = vorn_is_terminal(VORN_STDIN);
    const std::string prompts[2] = {"Password for " + user + ": ", "The same again: "};
    std::string why;
    // An empty why means that all went well so far. The first reason ends the loop and skips the
    // later steps, yet still leads through the wipe below; a return from inside the loop would
    // leave the password in memory.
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
        // A line can fit the buffer and still be too long for bcrypt, at 73 bytes for example, so
        // the reader's own too_long does not cover this case.
        if (why.empty() && length[i] > kLongest)
            why = "the password is longer than 72 bytes, of which bcrypt would check only the first 72";
        // Only the first entry is tested: an empty second one after a good first is reported as a
        // difference.
        if (why.empty() && i == 0 && length[0] == 0)
            why = "the password is empty";
    }
    // Equal lengths are established first, so memcmp reads only bytes that both entries filled.
    if (why.empty() && asked && (length[0] != length[1] || memcmp(typed[0], typed[1], length[0]) != 0))
        why = "the passwords differ";
    std::string hash;
    if (why.empty() && !hash_new(typed[0], hash, why))
        why = "cannot hash the password: " + why;
    // Both entries are cleared as soon as the hash is made or given up, before any message or
    // output, so every way out from here on leaves with them wiped.
    vorn_wipe(typed, sizeof typed);
    if (!why.empty()) {
        fprintf(stderr, "%s: %s; nothing was written\n", SERVE_PROGRAM, why.c_str());
        return VORN_EXIT_USAGE;
    }
    // Output may sit in stdio's buffer, so a full disk can show only at the flush; without that
    // test a lost line would end with status 0.
    if (!vorn_put_text(stdout, (user + ":" + hash + "\n").c_str()) || fflush(stdout) != 0) {
        fprintf(stderr, "%s: cannot write to standard output: %s\n", SERVE_PROGRAM, strerror(errno));
        return VORN_EXIT_STDOUT;
    }
    return VORN_EXIT_OK;
}

// One of the server's own options: kGoOn, or the status the program ends
// with.
int take_option(int c, const char* arg, const char* given, ServeOptions& o, Given& g)
{
    unsigned long v;
    std::string why;
    switch (c) {
    case O_KEEP_WARNED:
        o.capture.keep_warned = true;
        break;
    case O_QUALITY:
        // The range is checked before the cast, so the value always fits an int; v is not read
        // when the call refuses the text.
        if (!vorn_number_arg(arg, 1, 100, v))
            return usage_error(std::string("bad quality \"") + arg + "\" (1 to 100)");
        o.capture.quality = (int)v;
        break;
    case O_LISTEN: {
        VornAddress a;
        // Parsed for the check alone: the address is dropped and the text kept, so a bad one is
        // reported while the command line is read, not when the server starts.
        if (!parse_listen(arg, a, why))
            return usage_error(why);
        o.server.listen = arg;
        break;
    }
    case O_ALLOW_HOST:
        // host_of serves as the test here, empty meaning no usable name; the name is stored as
        // typed. Each use adds a name, where a repeated --listen or --quality replaces the earlier
        // value.
        if (host_of(arg).empty())
            return usage_error(std::string("bad host name \"") + arg + "\"");
        o.server.allow_hosts.push_back(arg);
        break;
    case O_AUTH_FILE:
        // Refused at once, so that a server meant to ask for passwords does not come up without
        // them. Only the path is kept; serve_read_passwords loads the file later.
        if (!passwords_supported())
            return usage_error(
                "--auth-file is not available in this build: it needs libcrypt's crypt_r, "
                "which was not found when it was built");
        o.auth_file = arg;
        break;
    case O_HASH_PASSWORD:
        // Only noted here: check_together acts on it once the operands are known.
        g.hash_user = arg;
        break;
    case O_MAX_CLIENTS:
        if (!vorn_number_arg(arg, 1, 1000, v))
            return usage_error(std::string("bad client count \"") + arg + "\" (1 to 1000)");
        o.server.max_clients = (unsigned)v;
        break;
    case O_VERSION:
        printf("%s %s\n", SERVE_PROGRAM, VORN_VERSION);
        return VORN_EXIT_OK;
    case 'h':
        fputs(kUsage, stdout);
        fputs(password_file_help(), stdout);
        fputs(kUsageRest, stdout);
        fputs(vorn_port_help(), stdout);
        printf(kUsageEnd, vorn_stop_keys());
        return VORN_EXIT_OK;
    default:
        return usage_error(vorn_unknown_option(given));
    }
    return kGoOn;
}

// What the options ask of each other and of the operands, once all are
// read; the shared ones then go to the capture and the server.
int check_together(const VornSharedOptions& shared, const Given& g, int operands, char* const* operand, ServeOptions& o)
{
    std::string why;
    // Tested before the password is asked for. Other options given beside --hash-password are
    // still checked for form, but their values go unused.
    if (g.hash_user && operands > 0)
        return usage_error("--hash-password takes no port");
    if (g.hash_user)
        return print_password_line(g.hash_user);
    // The whole run is copied first and the port filled in after; the other way round, the copy
    // would overwrite the port.
    o.capture.run = shared.run;
    if (!vorn_port_operand(operands, operand, o.capture.run.port, why))
        return usage_error(why);
    o.capture.reconnect = shared.reconnect;
    o.capture.turn = shared.turn();
    o.capture.verbosity = o.server.verbosity = shared.verbosity;
    return kGoOn;
}

}  // namespace

// False does not mean failure: --help, --version and a successful --hash-password also return
// false, with VORN_EXIT_OK in status. The caller should end with status on false and go on only on
// true.
bool serve_parse_options(int argc, char* argv[], ServeOptions& o, int& status)
{
    VornSharedOptions shared;
    Given given;
    status = vorn_read_options(
        argc, argv, ":t:r:qvh", kOwnRows, shared,
        [&](int c, const char* arg, const char* from) { return take_option(c, arg, from, o, given); }, usage_error);
    // Operands begin at optind, getopt's index past the last option. For "--quality 50 PORT" argc
    // is 4 and optind 3, which leaves one operand, the port.
    if (status == kGoOn)
        status = check_together(shared, given, argc - optind, argv + optind, o);
    return status == kGoOn;
}

// Comes after serve_parse_options, which fills auth_file. Without a file the settings keep their
// null pointer, by which anyone who reaches the address may watch.
int serve_read_passwords(ServeOptions& o, Passwords& passwords)
{
    std::string why;
    if (o.auth_file.empty())
        return VORN_EXIT_OK;
    if (!passwords.load(o.auth_file, why)) {
        vorn_put_text(stderr, (std::string(SERVE_PROGRAM) + ": " + why + "\n").c_str());
        return VORN_EXIT_USAGE;
    }
    // Set only after a successful load. The settings hold a bare pointer, so passwords must
    // outlive o and every server made from its settings.
    o.server.passwords = &passwords;
    return VORN_EXIT_OK;
}

}  // namespace vornserve
