// vorn_cam_grab: captures frames from the Vorn-CAM board into files, without
// a window, and says in words why a run failed. It drives the board exactly
// as vorn_cam_serial does (same driver, same line settings); only the
// delivery of the frame differs. This file holds the loop over the capture
// run's outcomes (libvorncam's, vorncam/vorncam.h, shared with the server);
// the command line is options.cpp's, the files output.cpp's, the words
// diagnose.cpp's and console.cpp's, the moving status line progress.cpp's.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "grab/caption.h"
#include "grab/console.h"
#include "grab/diagnose.h"
#include "grab/exec.h"
#include "grab/options.h"
#include "grab/output.h"
#include "grab/progress.h"
#include "vornClock.h"
#include "vornPorts.h"
#include "vornProcess.h"
#include "vornSpawn.h"
#include "vornStop.h"
#include "vornWire.h"
#include "vorncam/vorncam.h"

namespace {

const double kReconnectPoll = 0.25;  // seconds between two tries to reopen the port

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
    // exit() does not destroy objects on the stack, so a GrabOutputFile in use at that moment gets
    // no chance to clean up by itself. Returning from main() comes through here as well, which
    // covers the early returns of grab().
    grab_output_drop_signal_safe();
}

// --- Capture ----------------------------------------------------------------

void sleep_until(double t)
{
    // NOLINTNEXTLINE(clang-analyzer-security.FloatLoopCounter): a deadline, not a count
    for (double left = t - vorn_now_s(); left > 0; left = t - vorn_now_s()) {
        // The time left is worked out anew after each sleep, so a nanosleep() cut short by a
        // signal just leads to another round. 2.25 seconds left become 2 seconds and 250000000
        // nanoseconds. A deadline already past does not sleep at all.
        struct timespec ts = {(time_t)left, (long)((left - floor(left)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

// Bytes as two upper-case digits each with blanks between: 0x0A and 0xFF give "0A FF". The buffer
// of 4 holds the blank, the two digits and the terminating null; no bytes give an empty string.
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

// The run's settings, including the line's, which it applies at connect.
VornRunSettings run_settings(const GrabOptions& o)
{
    VornRunSettings rs = o.run;
    rs.video = o.video;
    rs.skip_damaged = o.keep_going;
    rs.pixels =
        grab_uses_pixels(o.format, o.run.type, !o.title.empty() || !o.timestamp.empty(), o.turn() != VORN_TURN_NONE);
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
    return rs;
}

// What is captured, and with -v the line.
void announce(const GrabOptions& o, const VornFrameGeometry& g, const std::string& label)
{
    grab_say(std::string(vorn_image_type_word(o.run.type)) + " " + std::to_string(g.width) + "x" +
             std::to_string(g.height) + " " + (o.video ? "video" : "snap") + " on " + label);
    grab_detail("line " + label + ": " + std::to_string(o.run.baud) + " bit/s 8N1, " +
                (o.run.rtscts ? "RTS/CTS flow control" : "no flow control") + ", time-outs " +
                std::to_string(o.run.timeout_ms ? o.run.timeout_ms : kVornLineTimeoutMs) + " ms");
}

// The run ended during frame: its status, the failure told.
int end_of_run(VornFailure failure, unsigned long frame)
{
    if (failure.status == VORN_EXIT_DAMAGED_JPEG) {
        // As the library's own exit ends a run: its message, then ours.
        grab_end_status_line();
        fprintf(stderr, "%s\n", failure.jpeg_message.c_str());
        failure.message = "damaged JPEG frame " + std::to_string(frame) + ": the JPEG library's message is above";
    }
    return grab_fail(failure.status, failure.message);
}

// Connect and configure; the driver writes "Loading image settings ... ".
// With --reconnect a port that is not there yet, or a board that does not
// answer yet, is waited for; each new reason is told once. VORN_EXIT_OK
// once the board is up, else the status of the end.
int bring_up(const GrabOptions& o)
{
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
    return VORN_EXIT_OK;
}

// What the frames of a run share: the last encoding, the warnings told
// once a run, and the counts that make the status at its end.
struct Delivery {
    std::vector<unsigned char> encoded;
    bool told_reencoded = false, told_caption_lost = false;
    unsigned long skipped = 0, exec_failed = 0;
};

// The file exists, hidden, before the frame is asked for: a folder that
// cannot take it stops the run before the board sends. VORN_EXIT_OK, or
// the status of the end.
int open_file(const GrabOptions& o, unsigned long frame, GrabOutputFile& file, std::string& name)
{
    name = o.output.name(o.start_number + frame - 1, time(nullptr));
    if (o.output.kind() == GrabOutputName::STDOUT)
        return VORN_EXIT_OK;
    if (!grab_name_fits(name))
        return grab_fail(VORN_EXIT_FILE, "\"" + o.output.text() + "\" makes no file name for frame " +
                                             std::to_string(frame) + " (\"" + name + "\")");
    return file.begin(name, o.force);
}

// Warnings about the encoding, each once a run.
void tell_encoding(const GrabOptions& o, const VornRunFrame& f, VornReencoded reencoded,
                   const std::string& caption_lost, Delivery& d)
{
    if (reencoded != VORN_REENCODED_NO && !d.told_reencoded) {
        grab_warn("the board's JPEG picture of " + std::to_string(f.picture_width) + "x" +
                  std::to_string(f.picture_height) +
                  (reencoded == VORN_REENCODED_SAMPLING
                       ? " has a chroma sampling that the JPEG library cannot turn without loss"
                       : " is not a whole number of JPEG blocks") +
                  ": turned by encoding it again at quality " + std::to_string(o.quality) + ", with some loss");
        d.told_reencoded = true;
    }
    if (!caption_lost.empty() && !d.told_caption_lost) {
        grab_warn(caption_lost);
        d.told_caption_lost = true;
    }
}

// A good frame, encoded and saved, then given to --exec. VORN_EXIT_OK to
// go on (also for a frame skipped under --keep-going), else the status of
// the end.
int deliver(const GrabOptions& o, const VornRunFrame& f, unsigned long frame, const std::string& name,
            GrabOutputFile& file, GrabProgress& progress, Delivery& d)
{
    const bool to_stdout = o.output.kind() == GrabOutputName::STDOUT;
    GrabLook look;
    look.quality = o.quality;
    look.turn = o.turn();
    look.title = o.title;
    if (!o.timestamp.empty())
        look.stamp = grab_caption_stamp(o.timestamp, time(nullptr));
    VornReencoded reencoded = VORN_REENCODED_NO;
    std::string caption_lost;
    if (!grab_encode(o.format, look, f, d.encoded, reencoded, caption_lost)) {
        const std::string why = "cannot encode frame " + std::to_string(frame) + " as " + grab_format_word(o.format);
        if (!o.keep_going)
            return grab_fail(VORN_EXIT_FILE, why);
        file.drop();
        progress.frame_lost();
        grab_warn(why + "; skipped");
        ++d.skipped;
        return VORN_EXIT_OK;
    }
    tell_encoding(o, f, reencoded, caption_lost, d);
    const unsigned long warned = warned_word.load() / 2;
    if (f.warnings > 0) {
        saved_before_warned = grab_output_saved();
        warned_word = warned * 2 + 1;
    }
    int status = to_stdout ? grab_output_to_stdout(d.encoded.data(), d.encoded.size())
                           : file.finish(d.encoded.data(), d.encoded.size());
    warned_word = (warned + (status == VORN_EXIT_OK && f.warnings > 0)) * 2;
    if (status != VORN_EXIT_OK)
        return status;
    progress.frame_saved(frame, to_stdout ? "(standard output)" : name, f.received, f.warnings > 0);
    // The file is whole and in place before the command sees it.
    if (!o.exec.empty()) {
        std::string failed = o.exec.run(name);
        if (!failed.empty()) {
            grab_warn(failed);
            ++d.exec_failed;
        }
    }
    return VORN_EXIT_OK;
}

int grab(const GrabOptions& o)
{
    VornFailure bad;
    if (!run.begin(run_settings(o), bad))
        return grab_fail(bad.status, bad.message);
    VornFrameGeometry geometry;
    vorn_frame_geometry(o.run.type, o.run.resolution, geometry);
    const std::string label = vorn_port_label(o.run.port);

    announce(o, geometry, label);
    int status = bring_up(o);
    if (status != VORN_EXIT_OK)
        return status;

    // Frames, and the board's comings and goings between them.
    GrabProgress progress(o.count, o.run.baud);
    Delivery delivery;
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
            status = open_file(o, frame, file, name);
            if (status != VORN_EXIT_OK)
                return status;
            static const unsigned char capture[4] = {CMD_LEAD, CMD_GET_IMAGE, 0x00, 0x00};
            grab_detail("sending the capture command " + hex(capture, 4) + " for frame " + std::to_string(frame));
            progress.frame_begins(frame, geometry.packed);
        }
        VornRunOutcome r = run.next();
        if (capturing)
            grab_detail("received " + std::to_string(run.received()) + " bytes for frame " + std::to_string(frame));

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
            return end_of_run(r.failure, frame);
        case VornRunStep::skipped:
            progress.frame_lost();
            grab_warn(r.failure.message + "; skipped");
            ++delivery.skipped;
            break;
        case VornRunStep::frame:
            status = deliver(o, r.frame, frame, name, file, progress, delivery);
            if (status != VORN_EXIT_OK)
                return status;
            break;
        }
    }
    if (delivery.exec_failed)
        return grab_fail(VORN_EXIT_EXEC, "--exec failed for " + std::to_string(delivery.exec_failed) + " of " +
                                             std::to_string(grab_output_saved()) + " frame(s)");
    return delivery.skipped ? VORN_EXIT_SKIPPED : VORN_EXIT_OK;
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

    GrabOptions o;
    int status;
    if (!grab_parse_options(argc, argv, o, status))
        return status;
    grab_set_verbosity(o.quiet, o.verbosity == 2);
    if (o.list_ports)
        return grab_stdout_status(grab_list_ports(o.ports, o.probe, VornProbeLine{o.run.baud, o.run.rtscts}));
    status = grab_check_output(o);
    if (status != VORN_EXIT_OK)
        return status;

    if (!vorn_stop_catch(on_stop)) {
        perror(GRAB_PROGRAM ": sigaction");
        return VORN_EXIT_OPEN;
    }
    atexit(at_exit);  // NOLINT(cert-err33-c): fails only without memory, before any line is touched
    return grab_stdout_status(grab(o));
}
