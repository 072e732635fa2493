// vorn_cam_grab: captures frames from the Vorn-CAM board into files, without
// a window, and says in words why a run failed. It drives the board exactly
// as vorn_cam_serial does (same driver, same line settings); only the
// delivery of the frame differs. This file holds the options and the capture
// loop; the files are output.cpp's, the words diagnose.cpp's and
// console.cpp's.
#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "grab/console.h"
#include "grab/diagnose.h"
#include "grab/output.h"
#include "vornCAM.h"
#include "vornEncode.h"
#include "vornProcess.h"
#include "vornWire.h"

namespace {

const unsigned long kBaud = 38400;
const double kLineBytesPerSecond = kBaud / 10.0;  // 8N1: ten bits a byte
const unsigned long kMaxTimeoutMs = 600000;
const unsigned long kMaxCount = 999999999;  // -n; also the widest number of an endless run

const char kUsage[] = "Usage: " GRAB_PROGRAM " [options] [port]\n"
                      "       " GRAB_PROGRAM " --list-ports [path...]\n"
                      "Captures frames from the Vorn-CAM board into files.\n"
                      "\n"
                      "  -t TYPE        gray2, gray4, gray8, rgb12, rgb16 or jpeg (default jpeg)\n"
                      "  -r RES         small, medium or large (default small)\n"
                      "  -n COUNT       frames to capture (default 1; 0: until Ctrl-C)\n"
                      "  --video        configure the board for a continuous stream\n"
                      "  --snap         configure the board for single snapshots (default)\n"
                      "  -o PATTERN     output file names, with one frame-number field such as %04d\n"
                      "                 (default frame-%04d.png); a .jpg or .jpeg name with -t jpeg\n"
                      "                 keeps the board's JPEG stream as received\n"
                      "  --force        overwrite existing files\n"
                      "  --list-ports   list the serial ports (and the paths given) and whether\n"
                      "                 each can be opened now\n"
                      "  --timeout MS   the line's time-outs in ms (default 10000), shorter for\n"
                      "                 diagnosis and tests, longer for a slow board\n"
                      "  -h, --help     print this text\n"
                      "\n"
                      "port: comN names /dev/ttyS(N-1); anything else is a device path (default com1).\n";

struct Options {
    unsigned char type = COLOR_JPEG;
    unsigned char res = RES_SMALL;
    unsigned long count = 1;
    bool video = false;
    bool force = false;
    unsigned timeout_ms = 0;  // 0: the driver's default
    GrabPattern pattern;
    std::string port = "com1";
};

// --- Ending the run from a signal or the JPEG library -----------------------

VornCAM driver;                            // closed by the handler, so it lives here
volatile sig_atomic_t decoding_frame = 0;  // number of the frame in get_image (JPEG), else 0

// The signals that end a run cleanly: the temporary file goes, the port is
// closed, the status is 128 + the signal's number. Signals of a fault
// (SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE) keep their default action.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

void on_signal(int signo)
{
    grab_output_drop_signal_safe();
    driver.close();
    grab_end_status_line_signal_safe();
    vorn_put_fd(STDERR_FILENO, GRAB_PROGRAM ": interrupted; ");
    vorn_put_number(STDERR_FILENO, grab_output_saved());
    vorn_put_fd(STDERR_FILENO, " frame(s) saved\n");
    _exit(128 + signo);
}

// A signal ignored when the run starts stays ignored (nohup's SIGHUP).
bool catch_stop_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int signo : kStopSignals)
        sigaddset(&sa.sa_mask, signo);
    for (int signo : kStopSignals) {
        struct sigaction was;
        if (sigaction(signo, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signo, &sa, nullptr) != 0)
            return false;
    }
    return true;
}

// The JPEG library ends the process with exit(1) from inside get_image after
// printing its message; this names the frame under it.
void at_exit()
{
    grab_output_drop_signal_safe();
    if (decoding_frame == 0)
        return;
    grab_end_status_line_signal_safe();
    vorn_put_fd(STDERR_FILENO, GRAB_PROGRAM ": damaged JPEG frame ");
    vorn_put_number(STDERR_FILENO, (unsigned long)decoding_frame);
    vorn_put_fd(STDERR_FILENO, ": the JPEG library's message is above\n");
}

// --- Capture ----------------------------------------------------------------

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void show_progress(const Options& o, unsigned long frame, const std::string& file, double elapsed,
                   unsigned long long bytes)
{
    double fps = elapsed > 0 ? frame / elapsed : 0;
    double bps = elapsed > 0 ? bytes / elapsed : 0;
    double share = 100.0 * bps / kLineBytesPerSecond;
    std::string of = o.count ? "/" + std::to_string(o.count) : "";
    char terminal[128], plain[128];
    snprintf(terminal, sizeof terminal, "frame %lu%s  %.2f fps  %.0f B/s  %.0f%% of the line  ", frame, of.c_str(), fps,
             bps, share);
    snprintf(plain, sizeof plain, ": %.2f fps, %.0f B/s, %.0f%% of the line", fps, bps, share);
    grab_progress(terminal + file, "frame " + std::to_string(frame) + of + " " + file + plain);
}

// The file of one frame: the board's JPEG stream as received, or a PNG.
bool encode_frame(const Options& o, const unsigned char* image, std::vector<unsigned char>& out)
{
    unsigned long stream_size = 0;
    const unsigned char* stream = driver.get_stream(stream_size);
    if (o.pattern.jpeg()) {
        size_t n = vorn_wire_jpeg_length(stream, stream_size);
        out.assign(stream, stream + (n ? n : stream_size));
        return true;
    }
    // A JPEG picture may be smaller than the frame; the file holds the
    // picture alone, as decoded (top left, rows at the frame's width).
    unsigned pw, ph;
    driver.get_picture_size(pw, ph);
    unsigned channels = driver.get_channel();
    return vorn_encode_png(channels == 1 ? COLOR_GRAY8 : COLOR_JPEG, image, driver.get_width(), pw, ph, out);
}

int grab(const Options& o)
{
    // 1. Settings, including the line's, which connect applies.
    if (!driver.set_image_type(o.type, o.res, o.video))
        return grab_fail(GRAB_USAGE, "bad image settings, driver code " + std::to_string(driver.get_error()));
    driver.set_baud_rate_pc(kBaud);
    if (o.timeout_ms)
        driver.set_timeout_ms(o.timeout_ms);
    unsigned w = driver.get_width(), h = driver.get_height();

    // 2. Fail before touching the board when a finite run would hit an
    // existing file; the rename decides in any case.
    if (!o.force && o.count && o.count <= 100000) {
        for (unsigned long k = 1; k <= o.count; ++k) {
            std::string name = o.pattern.name(k);
            struct stat st;
            if (lstat(name.c_str(), &st) == 0)
                return grab_fail(GRAB_FILE_EXISTS, name + " exists; not overwritten (use --force)");
        }
    }

    const VornTypeInfo* t = vorn_wire_type(o.type);
    printf("%s %ux%u %s on %s\n",
           t->compressed      ? "jpeg"
           : t->channels == 1 ? "gray"
                              : "rgb",
           w, h, o.video ? "video" : "snap", grab_port_label(o.port).c_str());
    grab_flush_stdout();

    // 3. Connect and configure (the driver writes "Loading image settings ... ").
    if (!driver.connect(o.port.c_str()))
        return grab_connect_failure(driver, o.port);
    if (!driver.configure(o.port.c_str())) {
        fputs("failed\n", stdout);
        grab_flush_stdout();
        return grab_configure_failure(driver, o.port);
    }
    fputs("done\n", stdout);
    grab_flush_stdout();

    // 4. Frames.
    unsigned long long bytes = 0;
    double t0 = now_s();
    const unsigned long packed = vorn_wire_packed_size(o.type, w, h);
    std::vector<unsigned char> encoded;
    for (unsigned long frame = 1; o.count == 0 || frame <= o.count; ++frame) {
        // The file exists, hidden, before the frame is asked for: a folder
        // that cannot take it stops the run before the board sends.
        GrabOutputFile file;
        int status = file.begin(o.pattern.name(frame));
        if (status != GRAB_OK)
            return status;

        unsigned char* image = nullptr;
        decoding_frame = o.type == COLOR_JPEG ? (sig_atomic_t)frame : 0;
        bool ok = driver.get_image(image);
        decoding_frame = 0;
        if (!ok)
            return grab_capture_failure(driver, o.port, frame);

        // A raw frame that stopped short would be saved black past its end.
        unsigned long received = driver.get_received();
        if (!t->compressed && received < packed)
            return grab_fail(GRAB_SHORT_FRAME, "short frame " + std::to_string(frame) + " on " +
                                                   grab_port_label(o.port) + ": " + std::to_string(received) + " of " +
                                                   std::to_string(packed) +
                                                   " bytes arrived, then the board stopped sending");
        bytes += received;

        if (!encode_frame(o, image, encoded))
            return grab_fail(GRAB_FILE, "cannot encode frame " + std::to_string(frame) + " for " + file.path());
        status = file.finish(encoded.data(), encoded.size(), o.force);
        if (status != GRAB_OK)
            return status;
        show_progress(o, frame, file.path(), now_s() - t0, bytes);
    }
    grab_end_status_line();
    return GRAB_OK;
}

// --- Options ----------------------------------------------------------------

bool parse_count(const char* s, unsigned long max, unsigned long& out)
{
    char* end;
    errno = 0;
    if (!isdigit((unsigned char)*s))
        return false;
    unsigned long v = strtoul(s, &end, 10);
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything opens a file: a closed standard stream must not become
    // the serial port or an output file.
    if (!vorn_guard_std_streams())
        return GRAB_STDOUT;

    enum { O_VIDEO = 256, O_SNAP, O_FORCE, O_LIST, O_TIMEOUT };
    static const option longopts[] = {{"video", no_argument, nullptr, O_VIDEO},
                                      {"snap", no_argument, nullptr, O_SNAP},
                                      {"force", no_argument, nullptr, O_FORCE},
                                      {"list-ports", no_argument, nullptr, O_LIST},
                                      {"timeout", required_argument, nullptr, O_TIMEOUT},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    Options o;
    std::string pattern = "frame-%04d.png";
    bool list = false;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":t:r:n:o:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 't': {
            const VornTypeInfo* t = vorn_wire_type_by_word(optarg);
            if (!t)
                return grab_usage_error(std::string("unknown image type \"") + optarg +
                                        "\" (gray2, gray4, gray8, rgb12, rgb16 or jpeg)");
            o.type = t->code;
            break;
        }
        case 'r': {
            const VornResInfo* r = vorn_wire_resolution_by_word(optarg);
            if (!r)
                return grab_usage_error(std::string("unknown resolution \"") + optarg + "\" (small, medium or large)");
            o.res = r->code;
            break;
        }
        case 'n':
            if (!parse_count(optarg, kMaxCount, o.count))
                return grab_usage_error(std::string("bad frame count \"") + optarg + "\"");
            break;
        case 'o': pattern = optarg; break;
        case O_VIDEO: o.video = true; break;
        case O_SNAP: o.video = false; break;
        case O_FORCE: o.force = true; break;
        case O_LIST: list = true; break;
        case O_TIMEOUT: {
            unsigned long ms;
            if (!parse_count(optarg, kMaxTimeoutMs, ms) || ms == 0)
                return grab_usage_error(std::string("bad time-out \"") + optarg + "\" (1 to " +
                                        std::to_string(kMaxTimeoutMs) + " ms)");
            o.timeout_ms = (unsigned)ms;
            break;
        }
        case 'h': fputs(kUsage, stdout); return grab_stdout_status(GRAB_OK);
        case ':': return grab_usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
        default: return grab_usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    std::vector<std::string> rest(argv + optind, argv + argc);
    if (list)
        return grab_stdout_status(grab_list_ports(rest));
    if (rest.size() > 1)
        return grab_usage_error("more than one port given");
    if (rest.size() == 1)
        o.port = rest[0];

    std::string why;
    if (!o.pattern.parse(pattern, why))
        return grab_usage_error(why);
    // Every name of the run, up to its widest frame number, must be taken in
    // full: a cut name would put every frame into one file.
    if (!grab_name_fits(o.pattern.name(o.count ? o.count : kMaxCount)))
        return grab_usage_error("\"" + pattern + "\" makes file names longer than the system takes (" +
                                std::to_string(NAME_MAX) + " bytes a name, " + std::to_string(PATH_MAX - 1) +
                                " a path)");
    if (o.pattern.jpeg() && o.type != COLOR_JPEG)
        return grab_usage_error("\"" + pattern +
                                "\" names JPEG files, which only -t jpeg delivers; raw frames are saved as PNG");

    if (!catch_stop_signals()) {
        perror(GRAB_PROGRAM ": sigaction");
        return GRAB_OPEN;
    }
    atexit(at_exit);
    return grab_stdout_status(grab(o));
}
