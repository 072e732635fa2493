// vorn_board_sim: the Vorn-CAM board's side of the serial link on a
// pseudo-terminal, for working without hardware. Prints the PC-side device
// (or the link) as its first line, then serves until a stop signal.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysexits.h>

#include <string>

#include "boardsim.h"
#include "vornProcess.h"
#include "vornVersion.h"

namespace {

const char kProgram[] = "vorn_board_sim";

// The handler gets nothing but the signal number, so it reaches the simulator through this
// pointer. main sets it once open() has succeeded and clears it before the object goes out of
// scope.
vornsim::BoardSim* the_sim;

// Only passes the request on; the clean-up happens in main after serve() returns. The null test
// matters at the end of main, where the handlers are still installed although the pointer has been
// cleared.
void on_signal(int)
{
    if (the_sim)
        the_sim->request_stop();
}

// Each of these ends the simulator cleanly, its link removed. SIGHUP: the
// terminal it ran in is gone. SIGPIPE: also what a write to a closed log or
// output pipe raises, so a reader of its output that goes away stops it the
// same way instead of killing it.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The defaults and limits named here are plain text, not taken from the option fields or the parse
// calls in main, so a change on one side has to be made on the other too.
const char kUsage[] =
    "Usage: vorn_board_sim [options] [PICTURE...]\n"
    "Simulates the Vorn-CAM board on a pseudo-terminal. Prints the device for the\n"
    "PC side on the first line of standard output (and again on a line of its own\n"
    "each time the device is plugged in again), then serves until SIGINT, SIGTERM,\n"
    "SIGHUP or SIGPIPE. Frames show the PICTUREs in turn (JPEG, PNG, binary PPM or\n"
    "PGM), or a moving test pattern when none is given.\n"
    "\n"
    "  --link PATH         also make PATH a symbolic link to the device; refused\n"
    "                      while another simulator serves it (it holds PATH.lock)\n"
    "  --baud N            line rate to pace the answers to (default 38400)\n"
    "  --no-pace           send at full speed\n"
    "  --quality Q         JPEG quality, 1 to 100 (default 75)\n"
    "  --crop              crop pictures about their centre instead of scaling\n"
    "  --jpeg-as-is        send JPEG picture files as they are for the jpeg type\n"
    "                      (not scaled, not compressed again)\n"
    "  --quiet             no log lines on standard error\n"
    "  -h, --help          print this text\n"
    "  --version           print the version\n"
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
    "  --babble            answer every capture with 0x00 bytes at the line rate,\n"
    "                      no start marker, until the next command\n"
    "  --drip S            send each frame answer one byte every S seconds\n"
    "                      (fractions allowed); the next command cuts it\n"
    "  --hangup-after N    hang up at the first command after N frames\n"
    "  --hangup-mid N      send half of frame N+1, then hang up\n"
    "  --replug S          unplug the device for S seconds (fractions allowed) at\n"
    "                      the first command after every N frames since it\n"
    "                      appeared (N from --replug-after): the link is removed,\n"
    "                      the line hung up; then a new device, the link again\n"
    "  --replug-after N    N for --replug, at least 1 (default 1)\n"
    "  --corrupt P         change each byte sent with probability P\n"
    "  --seed S            seed for --corrupt (default 1)\n"
    "\n"
    "Exit status: 0 after a stop by signal or a hang-up fault, 1 when the line,\n"
    "the link or a picture cannot be opened, 64 for a usage error.\n";

bool parse_long(const char* s, long min, long max, long& out)
{
    char* end;
    errno = 0;
    long v = strtol(s, &end, 10);
    // strtol reports overflow only through errno, hence the reset above. end == s catches text
    // without a number, the empty string included, and *end catches a tail, as in "12x". out keeps
    // its value on failure.
    if (errno || end == s || *end || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool parse_double(const char* s, double min, double max, double& out)
{
    char* end;
    errno = 0;
    double v = strtod(s, &end);
    // The range test is written as a negation so that "nan", which strtod accepts, fails it: every
    // comparison with a NaN is false. "inf" fails against max.
    if (errno || end == s || *end || !(v >= min && v <= max))
        return false;
    out = v;
    return true;
}

// A usage error: one line that points at --help.
int usage_error(const std::string& what)
{
    // The returned 64 is meant to be handed straight back from main as the exit status.
    fprintf(stderr, "%s: %s; see '%s --help'\n", kProgram, what.c_str(), kProgram);
    return EX_USAGE;
}

// Takes the option's name without its dashes. The quotes keep an empty value visible in the
// message.
int bad_value(const char* option, const char* value)
{
    return usage_error(std::string("bad value for --") + option + ": '" + value + "'");
}

}  // namespace

// Works in a fixed order: parse the options, block the stop signals, open the simulator, install
// the handlers, print the device, unblock, serve, then stop. Any usage error returns before the
// simulator is created, so nothing has to be undone.
int main(int argc, char** argv)
{
    vorn_guard_std_streams();  // or the line could become standard output
    // Long-only options start at 256, above every character code, so they cannot collide with a
    // short option, and the '?' case can recognise them by that bound. O_HELP is 'h' so that -h
    // and --help share one case. The explicit 300 leaves 281 to 299 free for options added after
    // O_SEED.
    enum {
        O_LINK = 256,
        O_BAUD,
        O_NO_PACE,
        O_QUALITY,
        O_CROP,
        O_JPEG_AS_IS,
        O_QUIET,
        O_ECHO_SWAPPED,
        O_ECHO_ONE,
        O_NO_ECHO,
        O_NOISE,
        O_NO_FILL,
        O_NO_EOI,
        O_CORRUPT_JPEG,
        O_CORRUPT_ENTROPY,
        O_SHORT_RAW,
        O_STALL,
        O_BABBLE,
        O_DRIP,
        O_HANGUP_AFTER,
        O_HANGUP_MID,
        O_REPLUG,
        O_REPLUG_AFTER,
        O_CORRUPT,
        O_SEED,
        O_HELP = 'h',
        O_VERSION = 300
    };
    // The null entry at the end stops both getopt_long and the loop in long_name. getopt_long also
    // accepts unambiguous abbreviations, such as --qual; an exact name wins over longer ones, so
    // --corrupt is not confused with --corrupt-jpeg.
    static const option longopts[] = {{"link", required_argument, nullptr, O_LINK},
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
                                      {"babble", no_argument, nullptr, O_BABBLE},
                                      {"drip", required_argument, nullptr, O_DRIP},
                                      {"hangup-after", required_argument, nullptr, O_HANGUP_AFTER},
                                      {"hangup-mid", required_argument, nullptr, O_HANGUP_MID},
                                      {"replug", required_argument, nullptr, O_REPLUG},
                                      {"replug-after", required_argument, nullptr, O_REPLUG_AFTER},
                                      {"corrupt", required_argument, nullptr, O_CORRUPT},
                                      {"seed", required_argument, nullptr, O_SEED},
                                      {"help", no_argument, nullptr, O_HELP},
                                      {"version", no_argument, nullptr, O_VERSION},
                                      {nullptr, 0, nullptr, 0}};
    // Turns the code in optopt back into the full option name for a message, so an abbreviated
    // option is reported in full. A code that is not in the table is shown as a short option.
    auto long_name = [](int val) {
        for (const option* o = longopts; o->name; ++o)
            if (o->val == val)
                return std::string("--") + o->name;
        return std::string("-") + char(val);
    };

    vornsim::SimOptions opt;
    opt.record = false;
    bool replug = false, replug_after = false;
    // Scratch value for the options whose field is not a long; the others parse straight into
    // their field.
    long v;
    int c;
    // Silences getopt's own messages, so that each error is reported once, through usage_error.
    opterr = 0;
    // The leading colon makes a missing value come back as ':' instead of '?', which lets the two
    // get different messages.
    while ((c = getopt_long(argc, argv, ":h", longopts, nullptr)) != -1) {
        switch (c) {
        case O_LINK:
            opt.link = optarg;
            break;
        case O_BAUD:
            if (!parse_long(optarg, 1, 4000000, v))
                return bad_value("baud", optarg);
            opt.baud = unsigned(v);
            break;
        case O_NO_PACE:
            opt.pace = false;
            break;
        case O_QUALITY:
            if (!parse_long(optarg, 1, 100, v))
                return bad_value("quality", optarg);
            opt.quality = int(v);
            break;
        case O_CROP:
            opt.crop = true;
            break;
        case O_JPEG_AS_IS:
            opt.jpeg_as_is = true;
            break;
        case O_QUIET:
            opt.quiet = true;
            break;
        case O_ECHO_SWAPPED:
            // The three echo faults write the same field, so the last one given wins:
            // --echo-swapped --no-echo echoes nothing.
            opt.echo = vornsim::EchoFault::swapped;
            break;
        case O_ECHO_ONE:
            opt.echo = vornsim::EchoFault::one_byte;
            break;
        case O_NO_ECHO:
            opt.echo = vornsim::EchoFault::silent;
            break;
        case O_NOISE:
            // A second --noise replaces the bytes of the first. An empty value is accepted and
            // gives no noise.
            if (!vornsim::parse_hex_bytes(optarg, opt.noise))
                return bad_value("noise", optarg);
            break;
        case O_NO_FILL:
            opt.no_fill = true;
            break;
        case O_NO_EOI:
            opt.no_eoi = true;
            break;
        case O_CORRUPT_JPEG:
            opt.corrupt_jpeg = true;
            break;
        case O_CORRUPT_ENTROPY:
            opt.corrupt_entropy = true;
            break;
        case O_SHORT_RAW:
            if (!parse_long(optarg, 0, 1L << 30, opt.short_raw))
                return bad_value("short-raw", optarg);
            break;
        case O_STALL:
            if (!parse_double(optarg, 0, 3600, opt.stall_s))
                return bad_value("stall", optarg);
            break;
        case O_BABBLE:
            opt.babble = true;
            break;
        case O_DRIP:
            if (!parse_double(optarg, 0, 3600, opt.drip_s))
                return bad_value("drip", optarg);
            break;
        case O_HANGUP_AFTER:
            if (!parse_long(optarg, 0, 1L << 30, opt.hangup_after))
                return bad_value("hangup-after", optarg);
            break;
        case O_HANGUP_MID:
            if (!parse_long(optarg, 0, 1L << 30, opt.hangup_mid))
                return bad_value("hangup-mid", optarg);
            break;
        case O_REPLUG:
            if (!parse_double(optarg, 0, 3600, opt.replug_s))
                return bad_value("replug", optarg);
            // Zero seconds is a legal length, so this flag, not the number, records that the
            // option was given.
            replug = true;
            break;
        case O_REPLUG_AFTER:
            if (!parse_long(optarg, 1, 1L << 30, opt.replug_after))
                return bad_value("replug-after", optarg);
            replug_after = true;
            break;
        case O_CORRUPT:
            if (!parse_double(optarg, 0, 1, opt.corrupt_rate))
                return bad_value("corrupt", optarg);
            break;
        case O_SEED:
            // The upper bound is the largest 32-bit value, so the cast below loses nothing.
            if (!parse_long(optarg, 0, 0xFFFFFFFFL, v))
                return bad_value("seed", optarg);
            opt.seed = uint32_t(v);
            break;
        case O_HELP:
            // Takes effect as soon as it is reached: options after it are not looked at, but a bad
            // one before it has already ended the program.
            fputs(kUsage, stdout);
            return 0;
        case O_VERSION:
            printf("%s %s\n", kProgram, VORN_VERSION);
            return 0;
        case ':':
            return usage_error("option '" + long_name(optopt) + "' needs a value");
        default: {  // '?'
            // For a flag given a value, as in --crop=1, getopt_long leaves the option's own code
            // in optopt. O_HELP is tested by name because its code lies below 256.
            if (optopt >= 256 || optopt == O_HELP)
                return usage_error("option '" + long_name(optopt) + "' takes no value");
            // An unknown short option leaves its character in optopt; an unknown or ambiguous long
            // one leaves 0 and falls through to the code below.
            if (optopt)
                return usage_error(std::string("unknown option '-") + char(optopt) + "'");
            // optind has already moved past the offending long option, so the word is the one
            // before it. Its value is cut off: --foo=3 is reported as --foo.
            std::string word = argv[optind - 1];
            return usage_error("unknown option '" + word.substr(0, word.find('=')) + "'");
        }
        }
    }
    // Checked after the loop, so the two options may come in either order.
    if (replug_after && !replug)
        return usage_error("--replug-after needs --replug");
    if (replug && !replug_after)
        opt.replug_after = 1;
    // GNU getopt_long moves words that are not options to the end of argv, so from optind on these
    // are the pictures, in the order given, even when options stood between them.
    for (int i = optind; i < argc; ++i)
        opt.pictures.push_back(argv[i]);

    // A stop signal held back until the handler can act on it, so the link
    // is never left behind.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int s : kStopSignals)
        sigaddset(&stops, s);
    // The previous mask is kept so that it can be put back exactly, rather than unblocking signals
    // that were blocked when the program started.
    sigprocmask(SIG_BLOCK, &stops, &old);

    opt.on_replug = [](const std::string& device) {
        printf("%s\n", device.c_str());
        // Standard output is fully buffered when it is a pipe or a file; without the flush a
        // reader waiting for the new device would not see the line.
        fflush(stdout);
    };
    vornsim::BoardSim sim(opt);
    // On failure main returns with the stop signals still blocked, so one that arrived meanwhile
    // does not replace the message and the exit status of 1.
    if (!sim.open()) {
        fprintf(stderr, "%s: %s\n", kProgram, sim.error().c_str());
        return 1;
    }

    // Must be set before the signals are unblocked: one that is already pending reaches on_signal
    // at that moment and needs the pointer to pass on its request.
    the_sim = &sim;
    struct sigaction sa;
    // Clearing the structure also leaves sa_flags at 0. Without SA_RESTART, a blocking call such
    // as a read returns with EINTR when a stop signal arrives instead of resuming.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals)
        sigaction(s, &sa, nullptr);

    // Printed while the signals are still blocked. If the reader of the output has already gone,
    // the SIGPIPE raised here stays pending and becomes an ordinary stop request once the mask is
    // restored.
    printf("%s\n", sim.device().c_str());
    fflush(stdout);
    sigprocmask(SIG_SETMASK, &old, nullptr);

    sim.serve();
    // The error is read before stop() is called, so the exit status reflects how serving ended.
    bool failed = !sim.error().empty();
    if (failed)
        fprintf(stderr, "%s: %s\n", kProgram, sim.error().c_str());
    // Stop first, then clear the pointer: a further signal during the clean-up still finds a live
    // object, and a later one finds null.
    sim.stop();
    the_sim = nullptr;
    return failed ? 1 : 0;
}
