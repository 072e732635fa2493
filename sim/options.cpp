// vorn_board_sim's options: the usage text, getopt_long's table, the
// setting and the fault each option asks for, and what they ask of each other.
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sysexits.h>

#include <string>

#include "vornVersion.h"

namespace vornsim {

// Turns the command line into a SimOptions, or into an exit status with the text that goes with
// it. parse_options() loops over getopt_long and hands each answer to take_option(), which picks a
// setter by the range the value falls in, or prints the help, the version or a usage error. A
// handler returns kGoOn to keep reading; another status ends the loop and becomes the program's.
// Values go straight into the caller's SimOptions, so a refused command line can leave it partly
// filled. What options ask of each other is checked after the loop, and the words left over become
// the pictures.
const char kProgram[] = "vorn_board_sim";

namespace {

// The defaults and limits are plain text here, tied to nothing in kRows or the setters: a changed
// option has to be changed in all three places.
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

// getopt_long's values, in the order of --help: the settings, then the
// faults of the answers, then those of the line.
enum {
    // Counting starts above every character, so no long option can be mistaken for a letter, ':'
    // or '?'. take_option() sorts by ranges of these values, so a new one belongs inside its own
    // group.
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
    // The letter itself, so -h and --help arrive as the same value.
    O_HELP = 'h',
    // Given explicitly because counting on from 'h' would yield 'i'. It lies beyond O_SEED, which
    // is 280, and so outside the ranges of take_option().
    O_VERSION = 300
};

// The null third field makes getopt_long return the fourth. An exact name wins over longer ones
// that begin with it, so --corrupt is not confused with --corrupt-jpeg. The row of nulls ends the
// table for getopt_long and for long_name().
const option kRows[] = {{"link", required_argument, nullptr, O_LINK},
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

const int kGoOn = -1;  // no exit status: the command line goes on to be read, or to a run

// What only the reading of the command line needs: which of --replug and
// --replug-after came.
struct Given {
    // Both are set only once the value has parsed, and looked at after the last option, so the two
    // options may come in either order.
    bool replug = false;
    bool replug_after = false;
};

// An option as it is written: --name for a long one, -c for a letter.
std::string long_name(int val)
{
    // The help row carries 'h', so that value too comes out as --help.
    for (const option* o = kRows; o->name; ++o)
        if (o->val == val)
            return std::string("--") + o->name;
    return std::string("-") + char(val);
}

// Takes a whole decimal number from min to max. "75x" is refused because strtol stops at the x,
// and "" because nothing was read; out keeps its value on failure.
bool parse_long(const char* s, long min, long max, long& out)
{
    char* end;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise refuse a
    // good number.
    errno = 0;
    long v = strtol(s, &end, 10);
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
    // The range is tested as a negated "inside" because strtod accepts "nan", for which every
    // comparison is false: v < min || v > max would let it through.
    if (errno || end == s || *end || !(v >= min && v <= max))
        return false;
    out = v;
    return true;
}

// A usage error: one line that points at --help.
int usage_error(const std::string& what)
{
    fprintf(stderr, "%s: %s; see '%s --help'\n", kProgram, what.c_str(), kProgram);
    return EX_USAGE;
}

// Names the option from the table, not as typed: --qual 0 is reported as a bad value for
// --quality.
int bad_value(int c, const char* value)
{
    return usage_error("bad value for " + long_name(c) + ": '" + value + "'");
}

// The line, the pictures and the log.
int take_setting(int c, const char* arg, SimOptions& opt)
{
    long v;
    switch (c) {
    case O_LINK:
        opt.link = arg;
        break;
    case O_BAUD:
        // The range rules out a rate of zero and keeps the cast to unsigned exact.
        if (!parse_long(arg, 1, 4000000, v))
            return bad_value(c, arg);
        opt.baud = unsigned(v);
        break;
    case O_NO_PACE:
        opt.pace = false;
        break;
    case O_QUALITY:
        if (!parse_long(arg, 1, 100, v))
            return bad_value(c, arg);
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
    }
    // There is no default case: a value added to this group without a case of its own would be
    // accepted and do nothing.
    return kGoOn;
}

// What is wrong with the answers: the echo, the JPEG stream, the raw frame,
// the time they take.
int take_answer_fault(int c, const char* arg, SimOptions& opt)
{
    switch (c) {
    case O_ECHO_SWAPPED:
        // The three echo faults share one field, so the last one given wins: --echo-swapped
        // --no-echo leaves silent.
        opt.echo = EchoFault::swapped;
        break;
    case O_ECHO_ONE:
        opt.echo = EchoFault::one_byte;
        break;
    case O_NO_ECHO:
        opt.echo = EchoFault::silent;
        break;
    case O_NOISE:
        if (!parse_hex_bytes(arg, opt.noise))
            return bad_value(c, arg);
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
        // Parsed straight into the field, which a refused value leaves as it was. Zero is allowed
        // and, by the help text, cuts a frame to nothing.
        if (!parse_long(arg, 0, 1L << 30, opt.short_raw))
            return bad_value(c, arg);
        break;
    case O_STALL:
        if (!parse_double(arg, 0, 3600, opt.stall_s))
            return bad_value(c, arg);
        break;
    case O_BABBLE:
        opt.babble = true;
        break;
    case O_DRIP:
        if (!parse_double(arg, 0, 3600, opt.drip_s))
            return bad_value(c, arg);
        break;
    }
    return kGoOn;
}

// What happens to the line: hang-ups, unplugging, damaged bytes.
int take_line_fault(int c, const char* arg, SimOptions& opt, Given& given)
{
    long v;
    switch (c) {
    case O_HANGUP_AFTER:
        if (!parse_long(arg, 0, 1L << 30, opt.hangup_after))
            return bad_value(c, arg);
        break;
    case O_HANGUP_MID:
        if (!parse_long(arg, 0, 1L << 30, opt.hangup_mid))
            return bad_value(c, arg);
        break;
    case O_REPLUG:
        if (!parse_double(arg, 0, 3600, opt.replug_s))
            return bad_value(c, arg);
        given.replug = true;
        break;
    case O_REPLUG_AFTER:
        // Unlike the hang-up counts, this one starts at 1: zero frames between two unpluggings is
        // refused.
        if (!parse_long(arg, 1, 1L << 30, opt.replug_after))
            return bad_value(c, arg);
        given.replug_after = true;
        break;
    case O_CORRUPT:
        if (!parse_double(arg, 0, 1, opt.corrupt_rate))
            return bad_value(c, arg);
        break;
    case O_SEED:
        // Read into a long first because the seed is a uint32_t; the upper bound is the largest
        // value that type holds.
        if (!parse_long(arg, 0, 0xFFFFFFFFL, v))
            return bad_value(c, arg);
        opt.seed = uint32_t(v);
        break;
    }
    return kGoOn;
}

// getopt_long's '?' for what it came from (argv[optind - 1]): an option
// given a value it does not take, or one it does not know.
int unknown_option(const char* word)
{
    // For a long option given a value it does not take, getopt_long leaves that option's value in
    // optopt: --crop=1 gives O_CROP. 'h' gets here only from --help=x, since a plain -h is known.
    if (optopt >= 256 || optopt == O_HELP)
        return usage_error("option '" + long_name(optopt) + "' takes no value");
    // An unknown letter is in optopt itself, so -x is named without looking at word.
    if (optopt)
        return usage_error(std::string("unknown option '-") + char(optopt) + "'");
    // With optopt zero, only the word tells the name. It is cut at the '=', so --colour=red is
    // reported as '--colour'; without one, find() returns npos and the whole word stays.
    std::string given = word;
    return usage_error("unknown option '" + given.substr(0, given.find('=')) + "'");
}

// getopt_long's answer c with its optarg arg, from the argument word:
// kGoOn, or the status the program ends with.
int take_option(int c, const char* arg, const char* word, SimOptions& opt, Given& given)
{
    // Each pair of bounds is the first and last value of a group in the enum; moving either one
    // there changes which setter is called.
    if (c >= O_LINK && c <= O_QUIET)
        return take_setting(c, arg, opt);
    if (c >= O_ECHO_SWAPPED && c <= O_DRIP)
        return take_answer_fault(c, arg, opt);
    if (c >= O_HANGUP_AFTER && c <= O_SEED)
        return take_line_fault(c, arg, opt, given);
    switch (c) {
    // Status 0 stops the loop, so options after --help are not even checked, while a bad one
    // before it has already ended the run with a usage error.
    case O_HELP:
        fputs(kUsage, stdout);
        return 0;
    case O_VERSION:
        printf("%s %s\n", kProgram, VORN_VERSION);
        return 0;
    // Returned instead of '?' for a missing value because the option string begins with a colon,
    // as when --baud is the last word.
    case ':':
        return usage_error("option '" + long_name(optopt) + "' needs a value");
    default:  // '?'
        return unknown_option(word);
    }
}

}  // namespace

bool parse_options(int argc, char* argv[], SimOptions& opt, int& status)
{
    Given given;
    int c;
    // Silences getopt_long's own messages, so that usage_error() prints the only line.
    opterr = 0;
    status = kGoOn;
    // The status is tested first, so nothing more is read once an option has settled it.
    // argv[optind - 1] may be an option's value, or an earlier word while a cluster such as -xy is
    // being read, but only unknown_option() uses it, and only for long options, where it is the
    // option itself.
    while (status == kGoOn && (c = getopt_long(argc, argv, ":h", kRows, nullptr)) != -1)
        status = take_option(c, optarg, argv[optind - 1], opt, given);
    if (status != kGoOn)
        return false;
    if (given.replug_after && !given.replug) {
        status = usage_error("--replug-after needs --replug");
        return false;
    }
    // --replug alone means after every single frame, whatever the field held before.
    if (given.replug && !given.replug_after)
        opt.replug_after = 1;
    // GNU getopt_long moves the words that are not options to the end, so "a.png --crop b.png"
    // gives both pictures in their order. Words after "--" are pictures even if they begin with a
    // dash.
    for (int i = optind; i < argc; ++i)
        opt.pictures.push_back(argv[i]);
    return true;
}

}  // namespace vornsim
