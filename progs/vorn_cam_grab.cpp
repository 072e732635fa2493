// vorn_cam_grab: captures frames from the Vorn-CAM board into files, without
// a window, and says in words why a run failed. It drives the board exactly
// as vorn_cam_serial does (same driver, same line settings); only the
// delivery of the frame differs. This file holds the options and the loop
// over the capture run's outcomes (common/capture_run.h, shared with the
// server); the files are output.cpp's, the words diagnose.cpp's and
// console.cpp's, the moving status line progress.cpp's.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "common/capture_run.h"
#include "common/options.h"
#include "grab/caption.h"
#include "grab/console.h"
#include "grab/diagnose.h"
#include "grab/exec.h"
#include "grab/output.h"
#include "grab/progress.h"
#include "vornCAM.h"
#include "vornClock.h"
#include "vornPorts.h"
#include "vornProcess.h"
#include "vornSpawn.h"
#include "vornStop.h"
#include "vornVersion.h"
#include "vornWire.h"

namespace {

const unsigned long kMaxCount = 999999999;   // -n; also the widest number of an endless run
const double kMaxSeconds = 7 * 24 * 3600.0;  // --interval and --reconnect-timeout
const double kReconnectPoll = 0.25;          // seconds between two tries to reopen the port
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

struct Options {
    // Type, resolution, line and port, in the run's own terms and with its
    // defaults; what grab() forces on the run is set there.
    VornRunSettings run;
    unsigned long count = 1;
    bool video = false;
    double interval_s = 0;
    bool keep_going = false;
    bool reconnect = false;
    double reconnect_timeout_s = 0;  // 0: no limit
    GrabOutputName output;
    GrabFormat format = GRAB_PNG;
    int quality = 90;
    bool force = false;
    VornTurn turn = VORN_TURN_NONE;  // --rotate, then --flip
    std::string title, timestamp;    // the caption; timestamp is a strftime format
    unsigned long start_number = 1;  // the number in the first file's name
    bool continue_run = false;
    GrabExec exec;
};

// --- Ending the run from a signal or the JPEG library -----------------------

VornCaptureRun run;  // closed by the handler, so it lives here
// Saved frames that the JPEG library decoded around corrupt data, for the
// handler's line. A frame being delivered counts once it is saved: one
// word holds twice the count plus 1 while a warned frame is under way, so
// that the handler never sees the count and the frame apart.
std::atomic<unsigned long> warned_word{0};
std::atomic<unsigned long> saved_before_warned{0};  // grab_output_saved() as it began

unsigned long warned_frames_signal_safe()
{
    const unsigned long w = warned_word.load();
    return w / 2 + ((w & 1) && grab_output_saved() > saved_before_warned.load());
}

// A stop request ends a run cleanly: the temporary file goes, the port is
// closed, the status is 128 + the request's number (vornStop.h).
void on_stop(int number)
{
    grab_output_drop_signal_safe();
    run.close();
    // The --exec command waited for goes too.
    vorn_run_end_signal_safe(number);
    grab_end_status_line_signal_safe();
    vorn_put_fd(VORN_STDERR, GRAB_PROGRAM ": interrupted; ");
    vorn_put_number(VORN_STDERR, grab_output_saved());
    vorn_put_fd(VORN_STDERR, " frame(s) saved");
    if (unsigned long warned = warned_frames_signal_safe()) {
        vorn_put_fd(VORN_STDERR, ", ");
        vorn_put_number(VORN_STDERR, warned);
        vorn_put_fd(VORN_STDERR, " with corrupt data");
    }
    vorn_put_fd(VORN_STDERR, "\n");
    vorn_exit_now(128 + number);
}

// Whatever ends the process by exit() leaves no temporary file behind.
void at_exit()
{
    grab_output_drop_signal_safe();
}

// --- Capture ----------------------------------------------------------------

void sleep_until(double t)
{
    // NOLINTNEXTLINE(clang-analyzer-security.FloatLoopCounter): a deadline, not a count
    for (double left = t - vorn_now_s(); left > 0; left = t - vorn_now_s()) {
        struct timespec ts = {(time_t)left, (long)((left - floor(left)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

std::string hex(const unsigned char* b, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char x[4];
        snprintf(x, sizeof x, i ? " %02X" : "%02X", b[i]);
        s += x;
    }
    return s;
}

int grab(const Options& o)
{
    // Settings, including the line's, which the run applies at connect.
    VornRunSettings rs = o.run;
    rs.video = o.video;
    rs.skip_damaged = o.keep_going;
    rs.pixels = grab_uses_pixels(o.format, o.run.type, !o.title.empty() || !o.timestamp.empty(),
                                 o.turn != VORN_TURN_NONE);
    // Boot-time and cron runs may start before the adapter has a name.
    rs.reconnect = o.reconnect ? VornRunReconnect::always : VornRunReconnect::never;
    rs.retry_s = kReconnectPoll;
    rs.give_up_s = o.reconnect_timeout_s;
    rs.console = grab_quiet() ? nullptr : &std::cerr;
    // On a line of its own, after the driver's "Loading image settings ... ".
    if (!grab_quiet())
        rs.slow_answer = [](const std::string& words) {
            grab_say_part("\n");
            grab_warn(words);
        };
    VornFailure bad;
    if (!run.begin(rs, bad))
        return grab_fail(bad.status, bad.message);
    const VornCAM& cam = run.driver();
    const VornTypeInfo* t = vorn_wire_type(o.run.type);
    const std::string label = vorn_port_label(o.run.port);

    grab_say(std::string(t->word) + " " + std::to_string(cam.get_width()) + "x" + std::to_string(cam.get_height()) +
             " " + (o.video ? "video" : "snap") + " on " + label);
    grab_detail("line " + label + ": " + std::to_string(o.run.baud) + " bit/s 8N1, " +
                (o.run.rtscts ? "RTS/CTS flow control" : "no flow control") + ", time-outs " +
                std::to_string(o.run.timeout_ms ? o.run.timeout_ms : VORN_SERIAL_TIMEOUT_MS) + " ms");

    // Connect and configure; the driver writes "Loading image settings ... ".
    // With --reconnect a port that is not there yet, or a board that does
    // not answer yet, is waited for; each new reason is told once.
    std::string waiting_for;
    for (bool opened = false; !run.board_up();) {
        VornRunOutcome r = run.next();
        if (r.step == VornRunStep::opened) {
            uint16_t cc = vorn_wire_config_word(o.run.type, o.run.resolution, o.video);
            unsigned char command[4] = {CMD_LEAD, CMD_CONFIGURE, (unsigned char)(cc >> 8), (unsigned char)(cc & 0xFF)};
            grab_detail("sending the configuration command " + hex(command, 4));
            grab_end_status_line();
            opened = true;
        } else if (r.step == VornRunStep::waiting) {
            if (opened)
                grab_say("failed");
            opened = false;
            if (r.failure.message != waiting_for)
                grab_warn(r.failure.message + "; waiting for it");
            waiting_for = r.failure.message;
        } else if (r.step == VornRunStep::ended) {
            if (opened)
                grab_say("failed");
            return grab_fail(r.failure.status, r.failure.message);
        }
    }
    grab_say("done");

    // Frames, and the board's comings and goings between them.
    const bool to_stdout = o.output.kind() == GrabOutputName::STDOUT;
    GrabProgress progress(o.count, o.run.baud);
    std::vector<unsigned char> encoded;
    bool told_reencoded = false, told_caption_lost = false;
    unsigned long skipped = 0, exec_failed = 0;
    double next_start = 0;
    while (o.count == 0 || run.frame_number() <= o.count) {
        const unsigned long frame = run.frame_number();
        const bool capturing = run.board_up();
        GrabOutputFile file;
        std::string name;
        if (capturing) {
            // With --interval, frames start at fixed steps; one that took
            // longer than a step is followed at once.
            if (o.interval_s > 0)
                sleep_until(next_start);
            next_start = vorn_now_s() + o.interval_s;

            // The file exists, hidden, before the frame is asked for: a
            // folder that cannot take it stops the run before the board sends.
            name = o.output.name(o.start_number + frame - 1, time(nullptr));
            if (!to_stdout) {
                if (!grab_name_fits(name))
                    return grab_fail(VORN_EXIT_FILE, "\"" + o.output.text() + "\" makes no file name for frame " +
                                                         std::to_string(frame) + " (\"" + name + "\")");
                int status = file.begin(name, o.force);
                if (status != VORN_EXIT_OK)
                    return status;
            }
            static const unsigned char capture[4] = {CMD_LEAD, CMD_GET_IMAGE, 0x00, 0x00};
            grab_detail("sending the capture command " + hex(capture, 4) + " for frame " + std::to_string(frame));
            progress.frame_begins(frame, cam.get_expected());
        }
        VornRunOutcome r = run.next();
        if (capturing)
            grab_detail("received " + std::to_string(cam.get_received()) + " bytes for frame " + std::to_string(frame));

        switch (r.step) {
        case VornRunStep::opened:
        case VornRunStep::waiting:
            break;
        case VornRunStep::up:
            grab_warn(label + " is back; taking frame " + std::to_string(frame) + " again");
            break;
        case VornRunStep::lost:
            progress.frame_lost();
            file.drop();
            grab_warn(label + " went away during frame " + std::to_string(frame) + "; waiting for it to come back");
            next_start = 0;
            break;
        case VornRunStep::ended:
            if (r.failure.status == VORN_EXIT_DAMAGED_JPEG) {
                // As the library's own exit ends a run: its message, then ours.
                grab_end_status_line();
                fprintf(stderr, "%s\n", cam.get_jpeg_report().message);
                r.failure.message =
                    "damaged JPEG frame " + std::to_string(frame) + ": the JPEG library's message is above";
            }
            return grab_fail(r.failure.status, r.failure.message);
        case VornRunStep::skipped:
            progress.frame_lost();
            grab_warn(r.failure.message + "; skipped");
            ++skipped;
            break;
        case VornRunStep::frame: {
            // Delivery.
            const VornRunFrame& f = r.frame;
            GrabFrame g;
            g.type = o.run.type;
            g.image = f.image;
            g.frame_width = f.width;
            g.width = f.picture_width;
            g.height = f.picture_height;
            g.channels = f.channels;
            g.stream = f.stream;
            g.stream_size = f.stream_size;
            GrabLook look;
            look.quality = o.quality;
            look.turn = o.turn;
            look.title = o.title;
            if (!o.timestamp.empty())
                look.stamp = grab_caption_stamp(o.timestamp, time(nullptr));
            VornReencoded reencoded = VORN_REENCODED_NO;
            std::string caption_lost;
            if (!grab_encode(o.format, look, g, encoded, reencoded, caption_lost)) {
                const std::string why =
                    "cannot encode frame " + std::to_string(frame) + " as " + grab_format_word(o.format);
                if (!o.keep_going)
                    return grab_fail(VORN_EXIT_FILE, why);
                file.drop();
                progress.frame_lost();
                grab_warn(why + "; skipped");
                ++skipped;
                break;
            }
            if (reencoded != VORN_REENCODED_NO && !told_reencoded) {
                grab_warn("the board's JPEG picture of " + std::to_string(g.width) + "x" + std::to_string(g.height) +
                          (reencoded == VORN_REENCODED_SAMPLING
                               ? " has a chroma sampling that the JPEG library cannot turn without loss"
                               : " is not a whole number of JPEG blocks") +
                          ": turned by encoding it again at quality " + std::to_string(o.quality) + ", with some loss");
                told_reencoded = true;
            }
            if (!caption_lost.empty() && !told_caption_lost) {
                grab_warn(caption_lost);
                told_caption_lost = true;
            }
            const unsigned long warned = warned_word.load() / 2;
            if (f.warnings > 0) {
                saved_before_warned = grab_output_saved();
                warned_word = warned * 2 + 1;
            }
            int status = to_stdout ? grab_output_to_stdout(encoded.data(), encoded.size())
                                   : file.finish(encoded.data(), encoded.size());
            warned_word = (warned + (status == VORN_EXIT_OK && f.warnings > 0)) * 2;
            if (status != VORN_EXIT_OK)
                return status;
            progress.frame_saved(frame, to_stdout ? "(standard output)" : name, f.received, f.warnings > 0);
            // The file is whole and in place before the command sees it.
            if (!o.exec.empty()) {
                std::string failed = o.exec.run(name);
                if (!failed.empty()) {
                    grab_warn(failed);
                    ++exec_failed;
                }
            }
            break;
        }
        }
    }
    if (exec_failed)
        return grab_fail(VORN_EXIT_EXEC, "--exec failed for " + std::to_string(exec_failed) + " of " +
                                             std::to_string(grab_output_saved()) + " frame(s)");
    return skipped ? VORN_EXIT_SKIPPED : VORN_EXIT_OK;
}

// --- Options ----------------------------------------------------------------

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

// Everything that can be known before the port opens; a usage error, or the
// status of an output that cannot be written.
int check_output(Options& o, bool format_given, const std::string& text)
{
    std::string why;
    const VornTypeInfo* t = vorn_wire_type(o.run.type);
    const GrabOutputName& out = o.output;

    // The format: --format for standard output, else the extension.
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
        if (format_given && by_name != o.format)
            return grab_usage_error("--format " + std::string(grab_format_word(o.format)) + " and \"" + text +
                                    "\" disagree; the format of a file follows its extension");
        o.format = by_name;
    }
    if (o.format == GRAB_PGM && t->channels != 1)
        return grab_usage_error(std::string("PGM holds gray frames; ") + t->word + " frames go to .ppm");
    if (o.format == GRAB_PPM && t->channels == 1)
        return grab_usage_error(std::string("PPM holds colour frames; ") + t->word + " frames go to .pgm");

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

int main(int argc, char* argv[])
{
    // Before anything opens a file: a closed standard stream must not become
    // the serial port or an output file.
    if (!vorn_guard_std_streams())
        return VORN_EXIT_STDOUT;
    // Names whole on every system (Windows' ANSI argv has '?' for the rest);
    // without the wide command line, the C library's words serve.
    vorn_use_utf8(argc, argv);
    // Started from Explorer: its last words stay on the screen until a key.
    if (argc == 1 && vorn_console_is_own())
        vorn_hold_console_at_exit(
            "\nvorn_cam_grab is a command-line program: open a Command Prompt or\n"
            "PowerShell in its folder (in Explorer, type cmd in the folder's address bar)\n"
            "and type, for example:\n"
            "    vorn_cam_grab --list-ports\n"
            "    vorn_cam_grab -o picture.jpg com3\n"
            "The port's number is in Device Manager, under Ports (COM & LPT);\n"
            "vorn_cam_grab --help tells more.\n"
            "Press a key to close this window.\n");

    enum {
        O_VIDEO = 256,
        O_SNAP,
        O_INTERVAL,
        O_KEEP_GOING,
        O_RECONNECT,
        O_RECONNECT_TIMEOUT,
        O_STRFTIME,
        O_FORMAT,
        O_QUALITY,
        O_FORCE,
        O_ROTATE,
        O_FLIP,
        O_TITLE,
        O_TIMESTAMP,
        O_START_NUMBER,
        O_CONTINUE,
        O_EXEC,
        O_BAUD,
        O_FLOW,
        O_TIMEOUT,
        O_LIST,
        O_PROBE,
        O_VERSION
    };
    static const option longopts[] = {{"type", required_argument, nullptr, 't'},
                                      {"resolution", required_argument, nullptr, 'r'},
                                      {"count", required_argument, nullptr, 'n'},
                                      {"video", no_argument, nullptr, O_VIDEO},
                                      {"snap", no_argument, nullptr, O_SNAP},
                                      {"interval", required_argument, nullptr, O_INTERVAL},
                                      {"keep-going", no_argument, nullptr, O_KEEP_GOING},
                                      {"reconnect", no_argument, nullptr, O_RECONNECT},
                                      {"reconnect-timeout", required_argument, nullptr, O_RECONNECT_TIMEOUT},
                                      {"output", required_argument, nullptr, 'o'},
                                      {"strftime", no_argument, nullptr, O_STRFTIME},
                                      {"format", required_argument, nullptr, O_FORMAT},
                                      {"quality", required_argument, nullptr, O_QUALITY},
                                      {"force", no_argument, nullptr, O_FORCE},
                                      {"rotate", required_argument, nullptr, O_ROTATE},
                                      {"flip", required_argument, nullptr, O_FLIP},
                                      {"title", required_argument, nullptr, O_TITLE},
                                      {"timestamp", required_argument, nullptr, O_TIMESTAMP},
                                      {"start-number", required_argument, nullptr, O_START_NUMBER},
                                      {"continue", no_argument, nullptr, O_CONTINUE},
                                      {"exec", required_argument, nullptr, O_EXEC},
                                      {"baud", required_argument, nullptr, O_BAUD},
                                      {"flow", required_argument, nullptr, O_FLOW},
                                      {"timeout", required_argument, nullptr, O_TIMEOUT},
                                      {"quiet", no_argument, nullptr, 'q'},
                                      {"verbose", no_argument, nullptr, 'v'},
                                      {"list-ports", no_argument, nullptr, O_LIST},
                                      {"probe", no_argument, nullptr, O_PROBE},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, O_VERSION},
                                      {nullptr, 0, nullptr, 0}};
    Options o;
    std::string output = "frame-%04d.png";
    bool list = false, probe = false, strftime_fields = false, quiet = false, verbose = false;
    bool format_given = false, reconnect_timeout_given = false;
    unsigned rotate = 0;
    char flip = 0;
    bool start_number_given = false;
    int c;
    std::string why;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":t:r:n:o:qvh", longopts, nullptr)) != -1) {
        switch (c) {
        case 't':
            if (!vorn_type_arg(optarg, o.run.type, why))
                return grab_usage_error(why);
            break;
        case 'r':
            if (!vorn_resolution_arg(optarg, o.run.resolution, why))
                return grab_usage_error(why);
            break;
        case 'n':
            if (!vorn_number_arg(optarg, 0, kMaxCount, o.count))
                return grab_usage_error(std::string("bad frame count \"") + optarg + "\"");
            break;
        case O_VIDEO:
            o.video = true;
            break;
        case O_SNAP:
            o.video = false;
            break;
        case O_INTERVAL:
            if (!parse_seconds(optarg, o.interval_s))
                return grab_usage_error(std::string("bad interval \"") + optarg + "\" (seconds above 0, up to a week)");
            break;
        case O_KEEP_GOING:
            o.keep_going = true;
            break;
        case O_RECONNECT:
            o.reconnect = true;
            break;
        case O_RECONNECT_TIMEOUT:
            if (!parse_seconds(optarg, o.reconnect_timeout_s))
                return grab_usage_error(std::string("bad reconnect time-out \"") + optarg +
                                        "\" (seconds above 0, up to a week)");
            reconnect_timeout_given = true;
            break;
        case 'o':
            output = optarg;
            break;
        case O_STRFTIME:
            strftime_fields = true;
            break;
        case O_FORMAT:
            if (!grab_format_by_word(optarg, o.format))
                return grab_usage_error(std::string("unknown format \"") + optarg + "\" (png, jpg, pgm or ppm)");
            format_given = true;
            break;
        case O_QUALITY: {
            unsigned long q;
            if (!vorn_number_arg(optarg, 1, 100, q))
                return grab_usage_error(std::string("bad JPEG quality \"") + optarg + "\" (1 to 100)");
            o.quality = (int)q;
            break;
        }
        case O_FORCE:
            o.force = true;
            break;
        case O_ROTATE:
            if (!vorn_rotate_arg(optarg, rotate, why))
                return grab_usage_error(why);
            break;
        case O_FLIP:
            if (!vorn_flip_arg(optarg, flip, why))
                return grab_usage_error(why);
            break;
        case O_TITLE:
        case O_TIMESTAMP:
            if (!grab_captions_supported(why))
                return grab_usage_error(std::string(c == O_TITLE ? "--title" : "--timestamp") +
                                        " is not available: " + why);
            if (!*optarg || strlen(optarg) > kMaxCaption)
                return grab_usage_error(std::string(c == O_TITLE ? "--title" : "--timestamp") + " takes 1 to " +
                                        std::to_string(kMaxCaption) + " bytes");
            (c == O_TITLE ? o.title : o.timestamp) = optarg;
            break;
        case O_START_NUMBER:
            if (!vorn_number_arg(optarg, 0, kMaxCount, o.start_number))
                return grab_usage_error(std::string("bad start number \"") + optarg + "\" (0 to " +
                                        std::to_string(kMaxCount) + ")");
            start_number_given = true;
            break;
        case O_CONTINUE:
            o.continue_run = true;
            break;
        case O_EXEC:
            if (!o.exec.parse(optarg, why))
                return grab_usage_error(why);
            break;
        case O_BAUD:
            if (!vorn_baud_arg(optarg, o.run.baud, why))
                return grab_usage_error(why);
            break;
        case O_FLOW:
            if (!vorn_flow_arg(optarg, o.run.rtscts, why))
                return grab_usage_error(why);
            break;
        case O_TIMEOUT:
            if (!vorn_timeout_arg(optarg, o.run.timeout_ms, why))
                return grab_usage_error(why);
            break;
        case 'q':
            quiet = true;
            break;
        case 'v':
            verbose = true;
            break;
        case O_LIST:
            list = true;
            break;
        case O_PROBE:
            probe = true;
            break;
        case 'h':
            fputs(kUsage, stdout);
            fputs(vorn_command_line_help(), stdout);
            fputs(vorn_port_help(), stdout);
            return grab_stdout_status(VORN_EXIT_OK);
        case O_VERSION:
            printf("%s %s\n", GRAB_PROGRAM, VORN_VERSION);
            return grab_stdout_status(VORN_EXIT_OK);
        case ':':
            return grab_usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return grab_usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    grab_set_verbosity(quiet, verbose);
    o.turn = vorn_turn_of(rotate, flip);
    std::vector<std::string> rest(argv + optind, argv + argc);
    if (probe && !list)
        return grab_usage_error("--probe goes with --list-ports");
    if (list)
        return grab_stdout_status(grab_list_ports(rest, probe, GrabLine{o.run.baud, o.run.rtscts}));
    if (rest.size() > 1)
        return grab_usage_error("more than one port given");
    o.run.port = rest.size() == 1 ? rest[0] : vorn_default_port();
    if (reconnect_timeout_given && !o.reconnect)
        return grab_usage_error("--reconnect-timeout goes with --reconnect");

    if (!o.output.parse(output, strftime_fields, why))
        return grab_usage_error(why);
    const GrabOutputName::Kind kind = o.output.kind();
    if (!o.exec.empty() && kind == GrabOutputName::STDOUT)
        return grab_usage_error("--exec runs on a saved file; with -o - there is none");
    if ((o.continue_run || start_number_given) && kind != GrabOutputName::NUMBERED)
        return grab_usage_error(std::string(o.continue_run ? "--continue" : "--start-number") +
                                " goes with a numbered name such as frame-%04d.png");
    if (o.continue_run && o.output.number_in_folder_name())
        return grab_usage_error("--continue looks for the number in the file's name, not in a folder's");
    unsigned long highest;
    if (o.continue_run && o.output.highest_existing(highest) && highest >= o.start_number) {
        if (highest >= kMaxCount)
            return grab_fail(VORN_EXIT_FILE_EXISTS, o.output.name(highest, 0) + " exists; no number follows it");
        o.start_number = highest + 1;
        grab_say("continuing after " + o.output.name(highest, 0));
    }
    int status = check_output(o, format_given, output);
    if (status != VORN_EXIT_OK)
        return status;

    if (!vorn_stop_catch(on_stop)) {
        perror(GRAB_PROGRAM ": sigaction");
        return VORN_EXIT_OPEN;
    }
    atexit(at_exit);  // NOLINT(cert-err33-c): fails only without memory, before any line is touched
    return grab_stdout_status(grab(o));
}
