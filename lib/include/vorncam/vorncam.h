// libvorncam: the Vorn-CAM board's capture run, for programs of your own.
//
// A capture run owns the port and the board's driver: it brings the board
// up (open the port, send the configuration command, check its echo),
// captures frame after frame, decides which frames are short or damaged,
// and waits for a board that went away when asked to. The caller loops over
// next(); each call does one step with the board and says how it went, with
// the frame when it brought one. Failures come in the words and with the
// exit statuses that vorn_cam_grab and vorn_cam_serve print and end with.
//
//     VornRunSettings s;
//     s.port = "/dev/ttyUSB0";
//     VornCaptureRun run;
//     VornFailure f;
//     if (!run.begin(s, f)) ...                   // f.message, f.status
//     for (;;) {
//         VornRunOutcome o = run.next();
//         if (o.step == VornRunStep::frame) ...   // o.frame, until the next next()
//         if (o.step == VornRunStep::ended) ...   // o.failure; status VORN_EXIT_OK when stopped
//     }
//
// Threads: a run is used by one thread at a time, its own; only stop(),
// cancel_transfer() and close() may be called from elsewhere (each says
// from where). Nothing here prints, except the driver's progress text to
// settings.console when one is given. Nothing here throws, except
// std::bad_alloc.
//
// Only standard headers are included; docs/library.md shows a whole program.
#ifndef VORNCAM_VORNCAM_H
#define VORNCAM_VORNCAM_H

#include <stddef.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What the library exports; all else in it is hidden. The Windows build
// links it statically.
#if defined(_WIN32)
#define VORNCAM_API
#else
#define VORNCAM_API __attribute__((visibility("default")))
#endif

// --- Exit statuses ------------------------------------------------------------

// The exit status that ends a run with each failure: one table for
// vorn_cam_grab, vorn_cam_serve and your program, so that a script treats
// them alike (docs/grab.md lists what each means to a user).
enum {
    VORN_EXIT_OK = 0,
    VORN_EXIT_DAMAGED_JPEG = 1,  // the JPEG library refused a frame (VornFailure::jpeg_message)
    VORN_EXIT_NO_DEVICE = 2,
    VORN_EXIT_PERMISSION = 3,
    VORN_EXIT_BUSY = 4,
    VORN_EXIT_OPEN = 5,
    VORN_EXIT_NO_ECHO = 6,
    VORN_EXIT_BAD_ECHO = 7,
    VORN_EXIT_TIMEOUT = 8,
    VORN_EXIT_READ = 9,
    VORN_EXIT_FRAME = 10,
    VORN_EXIT_WRITE = 11,
    VORN_EXIT_FILE_EXISTS = 12,  // grab's files
    VORN_EXIT_FILE = 13,         // grab's files
    VORN_EXIT_SHORT_FRAME = 14,
    VORN_EXIT_STDOUT = 15,    // grab's standard output
    VORN_EXIT_SKIPPED = 16,   // grab --keep-going: some frames were skipped
    VORN_EXIT_NOT_BACK = 17,  // reconnecting: the port did not come back within give_up_s
    VORN_EXIT_LISTEN = 18,    // the server's address could not be listened on
    VORN_EXIT_NO_FRAME = 19,  // the board sends, but no frame within the JPEG read's bounds
    VORN_EXIT_EXEC = 20,      // grab's --exec command failed for some frames
    VORN_EXIT_USAGE = 64
};

// What went wrong, in words, with the exit status it ends a run with.
struct VornFailure {
    int status = VORN_EXIT_OK;
    std::string message;  // without a program's name: "no echo from the board on /dev/ttyUSB0 (...)"
    // VORN_EXIT_DAMAGED_JPEG: the JPEG library's own message on the frame
    // (grab prints it on a line of its own); else empty.
    std::string jpeg_message;

    VornFailure() = default;
    VornFailure(int status_, std::string message_, std::string jpeg_message_ = std::string())
        : status(status_), message(std::move(message_)), jpeg_message(std::move(jpeg_message_))
    {
    }
};

// --- Image settings -----------------------------------------------------------

// The image types; the values are the board's own codes.
enum VornImageType : unsigned char {
    VORN_TYPE_GRAY2 = 1,  // 2-bit gray
    VORN_TYPE_GRAY4 = 2,  // 4-bit gray
    VORN_TYPE_GRAY8 = 3,  // 8-bit gray
    VORN_TYPE_RGB12 = 5,  // 4 bits each of red, green, blue
    VORN_TYPE_RGB16 = 6,  // 5 bits of red, 6 of green, 5 of blue
    VORN_TYPE_JPEG = 7    // the board's JPEG stream, decoded to 8-bit red, green, blue
};

// The resolutions: 80x60, 160x120, 320x240 (VORN_TYPE_JPEG: 80x64,
// 160x128, 320x240). The values are the board's own codes.
enum VornResolution : unsigned char { VORN_RES_SMALL = 1, VORN_RES_MEDIUM = 3, VORN_RES_LARGE = 5 };

// The type or resolution of a word as a user types it (exact, lower case):
// "gray2", "gray4", "gray8", "rgb12", "rgb16", "jpeg"; "small", "medium",
// "large". False, out unchanged, for any other word.
VORNCAM_API bool vorn_image_type_by_word(const std::string& word, VornImageType& out);
VORNCAM_API bool vorn_resolution_by_word(const std::string& word, VornResolution& out);
// The word of a type or resolution; null for a value that is none.
VORNCAM_API const char* vorn_image_type_word(VornImageType type);
VORNCAM_API const char* vorn_resolution_word(VornResolution resolution);

// A frame of a type at a resolution.
struct VornFrameGeometry {
    unsigned width = 0, height = 0;  // pixels
    unsigned channels = 0;           // bytes a delivered pixel: 1 gray, 3 red, green, blue
    unsigned long packed = 0;        // bytes of a raw frame on the line; 0 for VORN_TYPE_JPEG
};
// False, out unchanged, for a type or resolution that is none.
VORNCAM_API bool vorn_frame_geometry(VornImageType type, VornResolution resolution, VornFrameGeometry& out);

// --- Ports --------------------------------------------------------------------

// The port when none is named: VORN_CAM_PORT's value when it is set and not
// empty, else "com1" (on Linux /dev/ttyS0), as for the programs.
VORNCAM_API std::string vorn_default_port();
// How messages show a port name: "/dev/ttyS3 (com4)" when the name stands
// for another device (com1 to com256 on Linux), the name itself otherwise.
VORNCAM_API std::string vorn_port_label(const std::string& name);

// One line of vorn_cam_grab --list-ports.
struct VornPortEntry {
    std::string path;         // the device: as the system lists it, or the one a name given opens
    std::string description;  // the listing's first column: the path, with the system's own name
                              // for the device and a link's target ("... -> /dev/ttyUSB0") where
                              // there are any
    std::string state;        // "can be opened", "missing", "busy, held by another program: ...",
                              // "answers like a board" (probed) ...
};

// The line a probe speaks at.
struct VornProbeLine {
    unsigned long baud = 38400;
    bool rtscts = true;
};

// The serial ports present, then each of named (a port name as for
// VornRunSettings::port), in the order grab lists them, with the state of
// each now. With probe, the USB ports (ttyUSB*, ttyACM*, /dev/serial/by-id)
// and the ports named that can be opened are sent the configuration
// command, and the state says whether a board answered within about a
// second; a ttyS port that is not named is not probed, and says so. A
// device behind several names is probed once. Empty when there are none
// (grab then prints "no serial ports found").
VORNCAM_API std::vector<VornPortEntry> vorn_list_ports(const std::vector<std::string>& named, bool probe,
                                                       const VornProbeLine& line = VornProbeLine());

// --- The capture run ----------------------------------------------------------

// When the run waits for the board instead of ending.
enum class VornRunReconnect {
    never,       // the first failure to bring it up, or a hang-up, ends the run
    after_loss,  // a board that went away during a capture is waited for
    always       // also the first bring-up is tried until the board answers
};

// How long a configuration command goes unanswered before slow_answer is told.
const double kVornSlowAnswerSeconds = 3;
// The line's time-out when timeout_ms is 0.
const unsigned kVornLineTimeoutMs = 10000;

struct VornRunSettings {
    VornImageType type = VORN_TYPE_JPEG;
    VornResolution resolution = VORN_RES_SMALL;
    bool video = false;  // the board's video mode; else a snapshot a capture command
    unsigned long baud = 38400;
    bool rtscts = true;       // RTS/CTS flow control; else none
    unsigned timeout_ms = 0;  // the line's time-outs; 0: kVornLineTimeoutMs
    // As the user typed it, for the messages; the device it names is what
    // opens (com4 opens /dev/ttyS3 on Linux).
    std::string port = "com1";
    // Damaged frames (the JPEG library rejects them, a raw frame stops
    // short, a capture brings no frame and that is no loss) are skipped
    // rather than ending the run.
    bool skip_damaged = false;
    // A capture that brings no frame at all (it times out, or the JPEG read
    // meets one of its bounds: the board sends, but no frame) counts as the
    // board gone (waited for under reconnect, else the end), never as a
    // damaged frame.
    bool no_frame_is_loss = false;
    // The caller reads a JPEG frame's pixels (image). Off for one that keeps
    // only the board's stream: the frame is then checked, not decoded (the
    // verdict and warnings the same, the image black).
    bool pixels = true;
    VornRunReconnect reconnect = VornRunReconnect::never;
    double retry_s = 0.25;  // between two tries to bring the board up again
    // After a loss, and with always from the start: the end when the board
    // is not up by then (VORN_EXIT_NOT_BACK); 0: no limit.
    double give_up_s = 0;
    std::ostream* console = nullptr;  // the driver's text of the first configure; null: none
    // Called once a run, from a thread of the run's own, when the board has
    // not answered a configuration command within kVornSlowAnswerSeconds
    // while it has never been up, with the words to tell the user. Null:
    // not told.
    std::function<void(const std::string&)> slow_answer;
};

enum class VornRunStep {
    opened,   // the port opened; the configuration command is sent next
    up,       // the board answered the configuration: frames come next
    frame,    // a good frame (frame says what it holds)
    skipped,  // a damaged or short frame, skipped (failure says why)
    lost,     // the board went away during a capture (failure says how); it is waited for next
    waiting,  // a try to bring the board up failed (failure says why); another follows after retry_s
    ended     // the run is over: failure says why; status VORN_EXIT_OK when stopped
};

// A good frame. Its pointers are the run's, valid until the next call of
// next() or close(), or the run's end.
struct VornRunFrame {
    VornImageType type = VORN_TYPE_JPEG;
    // Rows of width pixels of channels bytes without gaps, top row first:
    // 1 byte a pixel for gray, 3 for red, green, blue, each sample of k bits
    // in the top k bits of its byte (gray2 0x00, 0x40, 0x80, 0xC0). A JPEG
    // frame's decoded picture (black without settings.pixels) is at the top
    // left.
    const unsigned char* image = nullptr;
    unsigned width = 0, height = 0, channels = 0;    // the frame (vorn_frame_geometry)
    unsigned picture_width = 0, picture_height = 0;  // a JPEG picture may be smaller than its frame
    // VORN_TYPE_JPEG: the board's stream from its start marker through its
    // end marker, without the fill bytes after it; else null.
    const unsigned char* stream = nullptr;
    size_t stream_size = 0;
    // A raw type: the board's packed answer as it came, expected bytes (for
    // gray8 the frame itself); null for VORN_TYPE_JPEG.
    const unsigned char* packed = nullptr;
    unsigned long expected = 0;  // bytes of a raw frame on the line; 0 for VORN_TYPE_JPEG
    unsigned long received = 0;  // bytes that came (a JPEG stream with its fill bytes)
    long warnings = 0;           // VORN_TYPE_JPEG: what the JPEG library decoded around (damaged data)
};

// The picture's bytes at the values that vorn_cam_grab's PNG of the frame
// holds, as rows of picture_width pixels of channels bytes without gaps:
//   gray2, gray4  each pixel its 2-bit or 4-bit value (0 to 3, 0 to 15);
//   gray8         0 to 255;
//   rgb12, rgb16  each sample widened to 8 bits by bit replication
//                 (4 bits: v << 4 | v; 5 bits: v << 3 | v >> 2; 6 bits:
//                 v << 2 | v >> 4), so that white is 255;
//   jpeg          the decoded picture (black without settings.pixels).
// vorn_frame_values_size is picture_width * picture_height * channels;
// vorn_frame_values writes that many bytes to out, and is false (nothing
// written) when size is smaller or the frame has no image.
VORNCAM_API size_t vorn_frame_values_size(const VornRunFrame& frame);
VORNCAM_API bool vorn_frame_values(const VornRunFrame& frame, unsigned char* out, size_t size);

// A JPEG frame's picture decoded later from its stream, for a caller that
// ran without settings.pixels and keeps the stream: stream and stream_size
// as the frame's, width and height its picture_width and picture_height.
// Writes to out what vorn_frame_values writes for the frame when the run
// decodes (width * height * 3 bytes: the same decoder, the same values,
// also for a stream with warnings). Nothing is written, and the result is
// false, when size is smaller than that; false, with out black, when the
// JPEG library rejects the stream or its picture is not width x height.
VORNCAM_API bool vorn_jpeg_values(const unsigned char* stream, size_t stream_size, unsigned width, unsigned height,
                                  unsigned char* out, size_t size);

struct VornRunOutcome {
    VornRunStep step = VornRunStep::ended;
    unsigned long number = 0;  // the frame the step was about (frame, skipped, lost); else the next one's
    VornRunFrame frame;        // step frame only
    VornFailure failure;       // skipped, lost, waiting, ended
};

class VORNCAM_API VornCaptureRun {
public:
    VornCaptureRun();
    // Closes the port and releases the frame buffers.
    ~VornCaptureRun();
    VornCaptureRun(const VornCaptureRun&) = delete;
    VornCaptureRun& operator=(const VornCaptureRun&) = delete;

    // Takes the settings; nothing is opened yet. False, with the failure
    // (VORN_EXIT_USAGE), for a type or resolution that is none. A run may
    // begin again once it has ended.
    bool begin(const VornRunSettings& settings, VornFailure& failure);

    // One step: bring the board up (open, then configure), or capture one
    // frame, or wait retry_s and try to bring it up again. After ended every
    // call returns the same outcome.
    VornRunOutcome next();

    // Whether the next step is a capture (the board is configured).
    bool board_up() const;
    // The number the next captured frame gets: 1, then one more after each
    // frame or skipped one; a frame lost with the board is taken again.
    unsigned long frame_number() const;
    // Bytes received for the last capture, whatever its step: a raw frame's
    // count, or a JPEG stream as stored from its start marker (fill bytes
    // included).
    unsigned long received() const;

    // From any thread: the run ends at its next step; a wait for the board
    // ends at once. A transfer under way goes on until it ends
    // (cancel_transfer ends it sooner).
    void stop();
    // From any other thread: cancels the transfer on the line that the
    // run's thread has under way, and after stop() the run then ends
    // quietly (VORN_EXIT_OK), its own thread closing the port. At once on
    // POSIX, also for a transfer about to begin; on Windows the transfer
    // may run on to its time-out, so a caller that must end sooner calls
    // this again until the run has ended. Not async-signal-safe.
    void cancel_transfer();
    // Closes the port and releases the buffers, from any thread or a signal
    // handler (async-signal-safe); a capture blocked on the line fails at
    // once on POSIX, and may run on to its time-out on Windows. Only where
    // the run's thread is not running on (a signal handler that ends the
    // process, or after that thread has ended).
    void close();

private:
    friend struct VornCaptureRunAccess;  // the library's own tests
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif
