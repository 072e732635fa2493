// vorn_board_sim: the Vorn-CAM board's side of the serial link on a
// pseudo-terminal, for working without hardware. Prints the PC-side device
// (or the link) as its first line, then serves until SIGINT or SIGTERM.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "boardsim.h"

namespace {

vornsim::BoardSim* the_sim;

void on_signal(int) {
    if (the_sim) the_sim->request_stop();
}

const char kUsage[] =
    "Usage: vorn_board_sim [options] [PICTURE...]\n"
    "Simulates the Vorn-CAM board on a pseudo-terminal. Prints the device for the\n"
    "PC side on the first line of standard output, then serves until SIGINT or\n"
    "SIGTERM. Frames show the PICTUREs in turn (JPEG, binary PPM or PGM), or a\n"
    "moving test pattern when none is given.\n"
    "\n"
    "  --link PATH         also make PATH a symbolic link to the device\n"
    "  --baud N            line rate to pace the answers to (default 38400)\n"
    "  --no-pace           send at full speed\n"
    "  --quality Q         JPEG quality, 1 to 100 (default 75)\n"
    "  --crop              crop pictures about their centre instead of scaling\n"
    "  --jpeg-as-is        send JPEG picture files as they are for the jpeg type\n"
    "                      (not scaled, not compressed again)\n"
    "  --quiet             no log lines on standard error\n"
    "Faults:\n"
    "  --echo-swapped      echo the configuration word's bytes swapped\n"
    "  --echo-one-byte     echo only its high byte\n"
    "  --no-echo           echo nothing\n"
    "  --noise HEX         send these bytes before every JPEG start marker\n"
    "                      (e.g. \"FF 12 D8 00\")\n"
    "  --no-fill           leave out the fill bytes after a JPEG stream\n"
    "  --no-eoi            send JPEG streams without their end marker\n"
    "  --corrupt-jpeg      damage each JPEG stream's header (a fatal decode error)\n"
    "                      and entropy data\n"
    "  --corrupt-entropy   damage only each JPEG stream's entropy data\n"
    "  --short-raw N       cut every raw frame to N bytes\n"
    "  --stall S           pause S seconds (fractions allowed) before every answer\n"
    "  --hangup-after N    hang up at the first command after N frames\n"
    "  --hangup-mid N      send half of frame N+1, then hang up\n"
    "  --corrupt P         change each byte sent with probability P\n"
    "  --seed S            seed for --corrupt (default 1)\n"
    "  --help              print this text\n";

bool parse_long(const char* s, long min, long& out) {
    char* end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < min) return false;
    out = v;
    return true;
}

bool parse_double(const char* s, double min, double max, double& out) {
    char* end;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || end == s || *end || !(v >= min && v <= max)) return false;
    out = v;
    return true;
}

int bad_value(const char* option, const char* value) {
    fprintf(stderr, "vorn_board_sim: bad value for --%s: \"%s\"\n", option, value);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    enum {
        O_LINK = 256, O_BAUD, O_NO_PACE, O_QUALITY, O_CROP, O_JPEG_AS_IS, O_QUIET, O_ECHO_SWAPPED, O_ECHO_ONE, O_NO_ECHO,
        O_NOISE, O_NO_FILL, O_NO_EOI, O_CORRUPT_JPEG, O_CORRUPT_ENTROPY, O_SHORT_RAW, O_STALL, O_HANGUP_AFTER,
        O_HANGUP_MID, O_CORRUPT, O_SEED, O_HELP
    };
    static const option longopts[] = {
        {"link", required_argument, nullptr, O_LINK},
        {"baud", required_argument, nullptr, O_BAUD},
        {"no-pace", no_argument, nullptr, O_NO_PACE},
        {"quality", required_argument, nullptr, O_QUALITY},
        {"crop", no_argument, nullptr, O_CROP},
        {"jpeg-as-is", no_argument, nullptr, O_JPEG_AS_IS},
        {"quiet", no_argument, nullptr, O_QUIET},
        {"echo-swapped", no_argument, nullptr, O_ECHO_SWAPPED},
        {"echo-one-byte", no_argument, nullptr, O_ECHO_ONE},
        {"no-echo", no_argument, nullptr, O_NO_ECHO},
        {"noise", required_argument, nullptr, O_NOISE},
        {"no-fill", no_argument, nullptr, O_NO_FILL},
        {"no-eoi", no_argument, nullptr, O_NO_EOI},
        {"corrupt-jpeg", no_argument, nullptr, O_CORRUPT_JPEG},
        {"corrupt-entropy", no_argument, nullptr, O_CORRUPT_ENTROPY},
        {"short-raw", required_argument, nullptr, O_SHORT_RAW},
        {"stall", required_argument, nullptr, O_STALL},
        {"hangup-after", required_argument, nullptr, O_HANGUP_AFTER},
        {"hangup-mid", required_argument, nullptr, O_HANGUP_MID},
        {"corrupt", required_argument, nullptr, O_CORRUPT},
        {"seed", required_argument, nullptr, O_SEED},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0}};

    vornsim::SimOptions opt;
    opt.record = false;
    long v;
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case O_LINK: opt.link = optarg; break;
        case O_BAUD:
            if (!parse_long(optarg, 1, v) || v > 4000000) return bad_value("baud", optarg);
            opt.baud = unsigned(v);
            break;
        case O_NO_PACE: opt.pace = false; break;
        case O_QUALITY:
            if (!parse_long(optarg, 1, v) || v > 100) return bad_value("quality", optarg);
            opt.quality = int(v);
            break;
        case O_CROP: opt.crop = true; break;
        case O_JPEG_AS_IS: opt.jpeg_as_is = true; break;
        case O_QUIET: opt.quiet = true; break;
        case O_ECHO_SWAPPED: opt.echo = vornsim::EchoFault::swapped; break;
        case O_ECHO_ONE: opt.echo = vornsim::EchoFault::one_byte; break;
        case O_NO_ECHO: opt.echo = vornsim::EchoFault::silent; break;
        case O_NOISE:
            if (!vornsim::parse_hex_bytes(optarg, opt.noise)) return bad_value("noise", optarg);
            break;
        case O_NO_FILL: opt.no_fill = true; break;
        case O_NO_EOI: opt.no_eoi = true; break;
        case O_CORRUPT_JPEG: opt.corrupt_jpeg = true; break;
        case O_CORRUPT_ENTROPY: opt.corrupt_entropy = true; break;
        case O_SHORT_RAW:
            if (!parse_long(optarg, 0, opt.short_raw)) return bad_value("short-raw", optarg);
            break;
        case O_STALL:
            if (!parse_double(optarg, 0, 3600, opt.stall_s)) return bad_value("stall", optarg);
            break;
        case O_HANGUP_AFTER:
            if (!parse_long(optarg, 0, opt.hangup_after)) return bad_value("hangup-after", optarg);
            break;
        case O_HANGUP_MID:
            if (!parse_long(optarg, 0, opt.hangup_mid)) return bad_value("hangup-mid", optarg);
            break;
        case O_CORRUPT:
            if (!parse_double(optarg, 0, 1, opt.corrupt_rate)) return bad_value("corrupt", optarg);
            break;
        case O_SEED:
            if (!parse_long(optarg, 0, v) || v > 0xFFFFFFFFL) return bad_value("seed", optarg);
            opt.seed = uint32_t(v);
            break;
        case O_HELP: fputs(kUsage, stdout); return 0;
        default: fputs(kUsage, stderr); return 1;
        }
    }
    for (int i = optind; i < argc; ++i) opt.pictures.push_back(argv[i]);

    // A stop signal held back until the handler can act on it, so the link
    // is never left behind.
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &old);

    vornsim::BoardSim sim(opt);
    if (!sim.open()) {
        fprintf(stderr, "vorn_board_sim: cannot open the simulated line: %s\n", sim.error().c_str());
        return 1;
    }

    the_sim = &sim;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    printf("%s\n", sim.device().c_str());
    fflush(stdout);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    sim.serve();
    bool failed = !sim.error().empty();
    if (failed) fprintf(stderr, "vorn_board_sim: %s\n", sim.error().c_str());
    sim.stop();
    the_sim = nullptr;
    return failed ? 1 : 0;
}
