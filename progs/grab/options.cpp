// vorn_cam_grab's options: the usage text, the rows only grab takes, and
// what the options ask of each other and of the output.
#include "grab/options.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "grab/caption.h"
#include "grab/console.h"
#include "vornPorts.h"
#include "vornProcess.h"
#include "vornVersion.h"
#include "vornWire.h"

namespace {

const unsigned long kMaxCount = 999999999;   // -n; also the widest number of an endless run
const double kMaxSeconds = 7 * 24 * 3600.0;  // --interval and --reconnect-timeout
const size_t kMaxCaption = 200;              // bytes of --title and of --timestamp

// --help: this text, then this system's words on its command line's quoting
// (vorn_command_line_help) and on the port (vorn_port_help).
const char kUsage[] = "Usage: " GRAB_PROGRAM
                      " [options] [port]\n"
                      "       " GRAB_PROGRAM
                      " --list-ports [--probe] [port...]\n"
                      "Captures frames from the Vorn-CAM board into files.\n"
                      "\n"
                      "  -t, --type TYPE        gray2, gray4, gray8, rgb12, rgb16 or jpeg\n"
                      "                         (default jpeg)\n"
                      "  -r, --resolution RES   small, medium or large (default small)\n"
                      "  -n, --count COUNT      frames to capture (default 1; 0: until stopped)\n"
                      "      --video            configure the board for a continuous stream\n"
                      "      --snap             configure the board for single snapshots (default)\n"
                      "      --interval SECONDS start one frame every SECONDS, from frame start to\n"
                      "                         frame start (time-lapse)\n"
                      "      --keep-going       report a frame that times out or does not decode,\n"
                      "                         skip it and go on (status 16 at the end)\n"
                      "      --reconnect        wait for a port that is not there yet or a board that\n"
                      "                         does not answer yet; when the line hangs up or the\n"
                      "                         device goes away, wait for it, configure the board\n"
                      "                         again and retake the frame\n"
                      "      --reconnect-timeout SECONDS\n"
                      "                         give up waiting after SECONDS, at the start or after a\n"
                      "                         loss (default: no limit)\n"
                      "\n"
                      "  -o, --output NAME      where the frames go (default frame-%04d.png): a name\n"
                      "                         with a frame-number field such as %04d, a plain name\n"
                      "                         (one frame; with --force each frame replaces it), or\n"
                      "                         - for standard output\n"
                      "      --strftime         the % fields of NAME are strftime's (%Y%m%d-%H%M%S)\n"
                      "      --format FORMAT    png, jpg, pgm or ppm, for -o - (default png)\n"
                      "      --quality Q        JPEG quality 1-100 for raw frames as JPEG (default 90)\n"
                      "      --force            replace existing files\n"
                      "      --rotate DEGREES   turn each picture 0, 90, 180 or 270 degrees clockwise\n"
                      "      --flip h|v         mirror it, left and right (h) or top and bottom (v),\n"
                      "                         after the rotation; the board's JPEG is turned\n"
                      "                         without loss where its size allows\n"
                      "      --title TEXT       a caption on each picture, at the left of a band along\n"
                      "                         its bottom (a JPEG frame is then encoded again)\n"
                      "      --timestamp FORMAT the time of each frame in that band, at the right, in\n"
                      "                         strftime's fields (\"%Y-%m-%d %H:%M:%S\")\n"
                      "      --start-number N   the number of the first file of a numbered name\n"
                      "                         (default 1)\n"
                      "      --continue         number the files after the highest one there already\n"
                      "      --exec COMMAND     run COMMAND with the file's name after each frame and\n"
                      "                         wait for it; words split and quoted as in a shell, but\n"
                      "                         no shell runs (status 20 at the end when it failed for\n"
                      "                         any frame)\n"
                      "\n"
                      "      --baud RATE        line rate in bit/s (default 38400; the board must\n"
                      "                         agree)\n"
                      "      --flow MODE        rtscts (default) or none (a three-wire line)\n"
                      "      --timeout MS       the line's time-outs in ms (default 10000): shorter\n"
                      "                         for diagnosis and tests, longer for a slow board\n"
                      "\n"
                      "  -q, --quiet            no progress\n"
                      "  -v, --verbose          also the line settings and each command sent\n"
                      "      --list-ports       list the serial ports (and the ports named) and\n"
                      "                         whether each can be opened now\n"
                      "      --probe            with --list-ports: send the configuration command to\n"
                      "                         the USB ports and the ports named, and tell which\n"
                      "                         answers like a board\n"
                      "  -h, --help             print this text\n"
                      "      --version          print the version\n"
                      "\n"
                      "The format follows the name's extension: .png, .jpg or .jpeg (the board's own\n"
                      "stream for -t jpeg), .pgm (gray types) or .ppm (colour types). Progress and\n"
                      "diagnostics go to standard error.\n";

enum {
    O_VIDEO = VORN_OPTION_OWN,
    O_SNAP,
    O_INTERVAL,
    O_KEEP_GOING,
    O_RECONNECT_TIMEOUT,
    O_STRFTIME,
    O_FORMAT,
    O_QUALITY,
    O_FORCE,
    O_TITLE,
    O_TIMESTAMP,
    O_START_NUMBER,
    O_CONTINUE,
    O_EXEC,
    O_LIST,
    O_PROBE,
    O_VERSION
};

// Beside the shared rows (common/options.h).
const option kOwnRows[] = {{"count", required_argument, nullptr, 'n'},
                           {"video", no_argument, nullptr, O_VIDEO},
                           {"snap", no_argument, nullptr, O_SNAP},
                           {"interval", required_argument, nullptr, O_INTERVAL},
                           {"keep-going", no_argument, nullptr, O_KEEP_GOING},
                           {"reconnect-timeout", required_argument, nullptr, O_RECONNECT_TIMEOUT},
                           {"output", required_argument, nullptr, 'o'},
                           {"strftime", no_argument, nullptr, O_STRFTIME},
                           {"format", required_argument, nullptr, O_FORMAT},
                           {"quality", required_argument, nullptr, O_QUALITY},
                           {"force", no_argument, nullptr, O_FORCE},
                           {"title", required_argument, nullptr, O_TITLE},
                           {"timestamp", required_argument, nullptr, O_TIMESTAMP},
                           {"start-number", required_argument, nullptr, O_START_NUMBER},
                           {"continue", no_argument, nullptr, O_CONTINUE},
                           {"exec", required_argument, nullptr, O_EXEC},
                           {"list-ports", no_argument, nullptr, O_LIST},
                           {"probe", no_argument, nullptr, O_PROBE},
                           {"help", no_argument, nullptr, 'h'},
                           {"version", no_argument, nullptr, O_VERSION},
                           {nullptr, 0, nullptr, 0}};

const int kGoOn = VORN_OPTIONS_GO_ON;  // no exit status: the command line goes on to be read, or to a run

// What only the reading of the command line needs.
struct Given {
    std::string output = "frame-%04d.png";
    bool strftime_fields = false;
    bool reconnect_timeout = false;
    bool start_number = false;
};

// Seconds, fractions allowed, above 0 and at most a week.
bool parse_seconds(const char* s, double& out)
{
    char* end;
    errno = 0;
    if (!isdigit((unsigned char)*s) && *s != '.')
        return false;
    double v = strtod(s, &end);
    if (errno || *end || !(v > 0) || v > kMaxSeconds)
        return false;
    out = v;
    return true;
}

// One of grab's own options: kGoOn, or the status the program ends with.
int take_option(int c, const char* arg, GrabOptions& o, Given& given)
{
    std::string why;
    switch (c) {
    case 'n':
        if (!vorn_number_arg(arg, 0, kMaxCount, o.count))
            return grab_usage_error(std::string("bad frame count \"") + arg + "\"");
        break;
    case O_VIDEO:
        o.video = true;
        break;
    case O_SNAP:
        o.video = false;
        break;
    case O_INTERVAL:
        if (!parse_seconds(arg, o.interval_s))
            return grab_usage_error(std::string("bad interval \"") + arg + "\" (seconds above 0, up to a week)");
        break;
    case O_KEEP_GOING:
        o.keep_going = true;
        break;
    case O_RECONNECT_TIMEOUT:
        if (!parse_seconds(arg, o.reconnect_timeout_s))
            return grab_usage_error(std::string("bad reconnect time-out \"") + arg +
                                    "\" (seconds above 0, up to a week)");
        given.reconnect_timeout = true;
        break;
    case 'o':
        given.output = arg;
        break;
    case O_STRFTIME:
        given.strftime_fields = true;
        break;
    case O_FORMAT:
        if (!grab_format_by_word(arg, o.format))
            return grab_usage_error(std::string("unknown format \"") + arg + "\" (png, jpg, pgm or ppm)");
        o.format_given = true;
        break;
    case O_QUALITY: {
        unsigned long q;
        if (!vorn_number_arg(arg, 1, 100, q))
            return grab_usage_error(std::string("bad JPEG quality \"") + arg + "\" (1 to 100)");
        o.quality = (int)q;
        break;
    }
    case O_FORCE:
        o.force = true;
        break;
    case O_TITLE:
    case O_TIMESTAMP:
        if (!grab_captions_supported(why))
            return grab_usage_error(std::string(c == O_TITLE ? "--title" : "--timestamp") +
                                    " is not available: " + why);
        if (!*arg || strlen(arg) > kMaxCaption)
            return grab_usage_error(std::string(c == O_TITLE ? "--title" : "--timestamp") + " takes 1 to " +
                                    std::to_string(kMaxCaption) + " bytes");
        (c == O_TITLE ? o.title : o.timestamp) = arg;
        break;
    case O_START_NUMBER:
        if (!vorn_number_arg(arg, 0, kMaxCount, o.start_number))
            return grab_usage_error(std::string("bad start number \"") + arg + "\" (0 to " + std::to_string(kMaxCount) +
                                    ")");
        given.start_number = true;
        break;
    case O_CONTINUE:
        o.continue_run = true;
        break;
    case O_EXEC:
        if (!o.exec.parse(arg, why))
            return grab_usage_error(why);
        break;
    case O_LIST:
        o.list_ports = true;
        break;
    case O_PROBE:
        o.probe = true;
        break;
    case 'h':
        fputs(kUsage, stdout);
        fputs(vorn_command_line_help(), stdout);
        fputs(vorn_port_help(), stdout);
        return grab_stdout_status(VORN_EXIT_OK);
    case O_VERSION:
        printf("%s %s\n", GRAB_PROGRAM, VORN_VERSION);
        return grab_stdout_status(VORN_EXIT_OK);
    }
    return kGoOn;
}

// What the options ask of each other and of the operands, once all are read.
int check_together(GrabOptions& o, const Given& given, int operands, char* const* operand)
{
    std::string why;
    if (o.probe && !o.list_ports)
        return grab_usage_error("--probe goes with --list-ports");
    if (o.list_ports) {
        o.ports.assign(operand, operand + operands);
        return kGoOn;
    }
    if (!vorn_port_operand(operands, operand, o.run.port, why))
        return grab_usage_error(why);
    if (given.reconnect_timeout && !o.reconnect)
        return grab_usage_error("--reconnect-timeout goes with --reconnect");

    if (!o.output.parse(given.output, given.strftime_fields, why))
        return grab_usage_error(why);
    const GrabOutputName::Kind kind = o.output.kind();
    if (!o.exec.empty() && kind == GrabOutputName::STDOUT)
        return grab_usage_error("--exec runs on a saved file; with -o - there is none");
    if ((o.continue_run || given.start_number) && kind != GrabOutputName::NUMBERED)
        return grab_usage_error(std::string(o.continue_run ? "--continue" : "--start-number") +
                                " goes with a numbered name such as frame-%04d.png");
    if (o.continue_run && o.output.number_in_folder_name())
        return grab_usage_error("--continue looks for the number in the file's name, not in a folder's");
    return kGoOn;
}

// The format: --format for standard output, else the extension; and
// whether it holds the type's frames.
int check_format(GrabOptions& o)
{
    std::string why;
    const std::string& text = o.output.text();
    const VornTypeInfo* t = vorn_wire_type(o.run.type);
    const GrabOutputName& out = o.output;

    if (out.kind() == GrabOutputName::STDOUT) {
        if (vorn_is_terminal(VORN_STDOUT))
            return grab_usage_error("standard output is a terminal; redirect it, or name a file with -o");
        // The pictures' bytes as they are, with no CR added before an LF.
        if (!vorn_binary_stream(VORN_STDOUT))
            return grab_fail(VORN_EXIT_STDOUT, "cannot put standard output in binary mode");
    } else {
        GrabFormat by_name;
        if (!out.format(by_name, why))
            return grab_usage_error(why);
        if (o.format_given && by_name != o.format)
            return grab_usage_error("--format " + std::string(grab_format_word(o.format)) + " and \"" + text +
                                    "\" disagree; the format of a file follows its extension");
        o.format = by_name;
    }
    if (o.format == GRAB_PGM && t->channels != 1)
        return grab_usage_error(std::string("PGM holds gray frames; ") + t->word + " frames go to .ppm");
    if (o.format == GRAB_PPM && t->channels == 1)
        return grab_usage_error(std::string("PPM holds colour frames; ") + t->word + " frames go to .pgm");
    return VORN_EXIT_OK;
}

// The names of the run, its folder and the files there.
int check_names(const GrabOptions& o)
{
    std::string why;
    const std::string& text = o.output.text();
    const GrabOutputName& out = o.output;

    // One name for several frames only where each may replace the last.
    if (out.kind() == GrabOutputName::PLAIN && o.count != 1 && !o.force)
        return grab_usage_error("\"" + text + "\" is one file for " +
                                (o.count ? std::to_string(o.count) + " frames" : std::string("an endless run")) +
                                "; add a frame-number field like %04d, or --force to replace it with each frame");
    if (out.kind() == GrabOutputName::STDOUT)
        return VORN_EXIT_OK;

    // Every name of the run, up to its widest frame number, must be
    // taken in full: a cut name would put every frame into one file.
    const unsigned long start = o.start_number;
    std::string first = out.name(start, time(nullptr));
    std::string widest =
        out.kind() == GrabOutputName::NUMBERED ? out.name(start - 1 + (o.count ? o.count : kMaxCount), 0) : first;
    if (char refused = vorn_name_refused_char(first))
        return grab_usage_error(
            "\"" + text + "\" makes file names with '" + std::string(1, refused) +
            "', which file names on this system cannot hold" +
            (out.kind() == GrabOutputName::TIMED && refused == ':' ? " (write %H%M%S for %T or %H:%M:%S)" : ""));
    if (!grab_name_fits(widest))
        return grab_usage_error("\"" + text + "\" makes file names longer than the system takes (" +
                                std::to_string(NAME_MAX) + " bytes a name, " + std::to_string(PATH_MAX - 1) +
                                " a path)");

    // The folder, and the files a run of known names would meet; the
    // rename decides in any case.
    if (!grab_folder_writable(first, why))
        return grab_fail(VORN_EXIT_FILE, why);
    if (!o.force && out.kind() != GrabOutputName::TIMED) {
        // At least the first name of an endless or a very long run.
        unsigned long last = out.kind() == GrabOutputName::PLAIN ? 1 : o.count && o.count <= 100000 ? o.count : 1;
        for (unsigned long k = start; k < start + last; ++k) {
            std::string name = out.name(k, 0);
            if (!vorn_name_exists(name))
                continue;
            // A restarted numbered run most likely means to go on.
            unsigned long highest;
            if (out.kind() == GrabOutputName::NUMBERED && !o.continue_run && !out.number_in_folder_name() &&
                out.highest_existing(highest))
                return grab_fail(VORN_EXIT_FILE_EXISTS, name +
                                                            " exists; not overwritten (use --force, or --continue "
                                                            "to go on after the highest file there, " +
                                                            out.name(highest, 0) + ")");
            return grab_fail(VORN_EXIT_FILE_EXISTS, name + " exists; not overwritten (use --force)");
        }
    }
    return VORN_EXIT_OK;
}

}  // namespace

bool grab_parse_options(int argc, char* argv[], GrabOptions& o, int& status)
{
    Given given;
    status = vorn_read_options(
        argc, argv, ":t:r:n:o:qvh", kOwnRows, o,
        [&](int c, const char* arg, const char*) { return take_option(c, arg, o, given); }, grab_usage_error);
    if (status == kGoOn)
        status = check_together(o, given, argc - optind, argv + optind);
    return status == kGoOn;
}

int grab_check_output(GrabOptions& o)
{
    unsigned long highest;
    if (o.continue_run && o.output.highest_existing(highest) && highest >= o.start_number) {
        if (highest >= kMaxCount)
            return grab_fail(VORN_EXIT_FILE_EXISTS, o.output.name(highest, 0) + " exists; no number follows it");
        o.start_number = highest + 1;
        grab_say("continuing after " + o.output.name(highest, 0));
    }
    int status = check_format(o);
    return status != VORN_EXIT_OK ? status : check_names(o);
}
