// Camera driver: image settings, frame geometry, error codes, the two frame
// buffers, the connection to the board and the command protocol spoken on it.
// A failing operation stores its code (get_error) and returns false; a
// successful one leaves the code as it was.
#ifndef VORN_CAM_H
#define VORN_CAM_H

#include <stdint.h>
#include <iosfwd>

#include "vornSerial.h"
#include "vornUtils.h"
#include "vornWire.h"

// Error codes.
enum {
    ERR_NOT_CONNECTED = 0,   // configure before a successful connect
    ERR_OPEN_PORT = 1,       // the port did not open or could not be set up
    ERR_READ = 2,            // a serial read, or discarding the input before a command, failed
                             // (system error, hang-up, line error)
    ERR_WRITE = 3,           // a serial write failed
    ERR_BAD_ACK = 4,         // the board's echo differs from the configuration word
    ERR_BAD_COLOR_TYPE = 5,  // not an image type
    ERR_BAD_RESOLUTION = 6,  // not a resolution
    ERR_NO_IMAGE_TYPE = 7,   // connect without a valid image type
    ERR_NOT_CONFIGURED = 8,  // get_image before a successful configure
    ERR_NO_DATA = 9,         // a transfer timed out with nothing moved
    ERR_JPEG = 10            // the JPEG stream did not decode into the frame
};

// The system's reason for the last failure: errno and the failing call
// ("open", "tcsetattr", "read"...), 0 and "" when the failure was none of
// the system's (a time-out, a bad echo, a bad picture).
struct VornSysError {
    int err;
    const char* call;
};

// The bounds of a JPEG read (set_jpeg_bounds), and which of them ended the
// last one.
enum {
    VORN_BOUND_NONE = 0,       // no bound was met
    VORN_BOUND_NO_START = 1,   // more bytes than the receive buffer holds came without a start marker (code 10)
    VORN_BOUND_FRAME_TIME = 2  // the frame did not end within frame_ms (code 9)
};
struct VornJpegBounds {
    int hit;                    // VORN_BOUND_*, for the last get_image
    unsigned long dropped;      // bytes dropped before the start marker in it
    unsigned long max_dropped;  // the bound on them: the receive buffer's size
    unsigned long frame_ms;     // the bound on the whole read, from the capture command on
};

// A snapshot of the driver's state, for callers that report on it.
struct VornCAMState {
    uint8_t color_type;
    uint8_t resolution_type;
    bool video_stream;
    bool compression;
    bool connected;
    bool init;
    bool config;
    uint32_t data_size;
    const unsigned char* buff1;
    const unsigned char* buff2;
};

class VornCAM {
public:
    // Every member but serial_port zero, false or null.
    VornCAM();

    // Chooses type, resolution and mode and derives the geometry. Code 5 for
    // a bad type, 6 for a bad resolution (the type's channel and compression
    // are then already set). Clears init first; sets it on success.
    bool set_image_type(unsigned char type, unsigned char size, bool is_video);

    void set_baud_rate_pc(unsigned long b) { baud_rate_pc = b; }
    // Line time-outs (every limit of the port) and RTS/CTS flow control for
    // the next connect; 10000 ms and on unless changed.
    void set_timeout_ms(unsigned ms) { timeout_ms = ms; }
    void set_flow_control(bool rtscts) { flow_rtscts = rtscts; }
    // Off (the default): a JPEG stream the library rejects ends the process
    // with the library's message. On: get_image fails with code 10 instead,
    // and get_jpeg_report says why.
    void set_returning_decode(bool on) { returning_decode = on; }
    // Off (the default): a JPEG read drops any number of bytes before the
    // start marker and takes as long as the bytes keep coming, each within
    // the port's limit. On, for programs that run unattended: at most the
    // receive buffer's size of bytes is dropped (past it code 10), and the
    // whole read, from the capture command to the last fill byte, must end
    // within the wait for a first byte plus twice the receive buffer's time
    // on the line (past it code 9). get_jpeg_bounds says which bound ended it.
    void set_jpeg_bounds(bool on) { jpeg_bounds = on; }
    // Off (the default): get_image decodes a JPEG frame into the frame. On,
    // with the returning decode, for callers that keep the board's stream
    // and not the pixels: the stream is only checked, at about half the
    // cost (vorn_JPEG_check, the cheaper way for the frame's size), with the
    // full decode's verdict, report (rows aside) and picture size, and the
    // frame get_image hands out is black.
    void set_jpeg_verdict_only(bool on) { jpeg_verdict_only = on; }
    // Where configure writes its progress text; std::cout unless changed.
    void set_output(std::ostream& out) { console = &out; }

    uint32_t get_error() const { return error_code; }
    uint32_t get_width() const { return width; }
    uint32_t get_height() const { return height; }
    uint32_t get_channel() const { return channel; }
    VornSysError get_sys_error() const { return sys_error; }
    VornCAMState get_state() const;
    const Vorn_Serial& get_port() const { return serial_port; }
    // The last decode's findings (returning decode only).
    const VornJpegReport& get_jpeg_report() const { return jpeg_report; }
    // The bounds of the last JPEG read and which one ended it (hit 0 when
    // none did, or when bounds are off).
    const VornJpegBounds& get_jpeg_bounds() const { return bounds; }
    // Size of the picture in the last frame: the decoded JPEG picture's own,
    // which may be smaller than the frame; the frame's for raw types.
    void get_picture_size(unsigned& w, unsigned& h) const
    {
        w = picture_width;
        h = picture_height;
    }
    // Bytes received for the last frame: the raw read's count, or the JPEG
    // stream as stored (fill bytes included).
    unsigned long get_received() const { return received; }
    // Bytes the board sends for a raw frame of the current settings (the
    // packed size), known before the frame is asked for: a raw frame that
    // received fewer stopped short. 0 for JPEG, whose length is known only
    // once it has arrived, and before a successful set_image_type.
    unsigned long get_expected() const;

    // Closes a port that an earlier connect opened, allocates two zeroed
    // frame buffers of width * height * channel bytes (releasing earlier ones)
    // and opens the port, "com1" for null. Code 7 without a valid image type
    // (nothing touched), 1 when the port does not open or cannot be set up
    // (the new buffers stay; get_sys_error says why).
    bool connect(const char* serial_name);

    // Closes the port and releases the buffers; clears connected and config.
    // Callable in every state, and async-signal-safe.
    void close();

    // Sends the configuration command and checks the board's 2-byte echo,
    // after writing "Loading image settings ... " and pausing 500 ms. Input
    // waiting on the line (the rest of an earlier run's frame) is discarded
    // just before the command; when that fails, code 2, as a failed read.
    // The text is flushed to the set_output stream (and stdio's standard
    // output with it when that stream is std::cout). Codes 0 (not connected;
    // nothing printed or sent), 2, 3, 9, 4.
    // serial_name is not read.
    bool configure(const char* serial_name);

    // Clears both buffers, discards input waiting on the line (unless the
    // last capture ended with a whole JPEG answer and nothing was received
    // past it: the board sends nothing more then), sends the capture
    // command, receives a raw frame or a JPEG stream and converts it.
    // On success image points at the frame (buff1 for gray8, buff2
    // otherwise), valid until the next get_image, connect or close; on
    // failure image is unchanged. A raw read that receives nothing ends with
    // code 9 after the time-out plus two byte times per byte of the frame; a
    // read that stalls ends on the interval time-out (a short frame, black
    // past what came). A JPEG picture smaller than the frame is placed at the
    // top left, black around it; one wider or taller fails with code 10.
    // Codes 8 (not configured; nothing cleared or sent), 2 (also when the
    // waiting input cannot be discarded: the line hung up), 3, 9, 10.
    bool get_image(unsigned char*& image);

    // The bytes of the last JPEG frame as received, from its start marker
    // through its fill bytes; size 0 before any, or for a raw type.
    const unsigned char* get_stream(unsigned long& size) const
    {
        size = compression ? stream_size : 0;
        return buff1;
    }
    // Length of that stream from its start marker through its end marker,
    // without the fill bytes after it: the picture as a JPEG file holds it.
    // 0 when get_stream's size is 0.
    unsigned long get_stream_length() const { return compression ? stream_end : 0; }

private:
    void release_buffers();
    // A transfer count: -1 stores failure (and the system's reason), 0 (a
    // time-out) ERR_NO_DATA; true when bytes moved.
    bool moved(int status, uint32_t failure);
    bool fail_system(uint32_t code);
    bool read_raw();
    bool read_jpeg();
    bool frame_jpeg(bool& shortened);
    bool ask_and_receive();
    // verdict: vorn_JPEG_check instead of the decode (returning decode only).
    bool decode_jpeg(bool verdict, int& w, int& h);
    unsigned long frame_limit_ms() const;
    bool place_picture(int w, int h);

    uint8_t color_type;
    uint8_t resolution_type;
    unsigned long baud_rate_pc;
    bool video_stream;
    bool compression;
    Vorn_Serial serial_port;
    uint32_t error_code;
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint32_t data_size;
    unsigned char* buff1;
    unsigned char* buff2;
    bool connected;
    bool init;
    bool config;
    unsigned long stream_size;  // byte_count of the last JPEG frame stored in buff1
    unsigned long stream_end;   // the framer's stream_end of that frame: its end marker's end
    uint32_t buff_size;         // bytes of each buffer, fixed at connect
    unsigned timeout_ms;
    bool flow_rtscts;
    bool returning_decode;
    bool jpeg_bounds;
    bool jpeg_verdict_only;
    VornJpegBounds bounds;
    std::ostream* console;
    VornSysError sys_error;
    VornJpegReport jpeg_report;
    unsigned picture_width, picture_height;
    unsigned long received;
    uint32_t buff1_written;  // bytes at the start of buff1 that may not be zero
    bool buff2_black;        // buff2 holds zeros only
    bool answer_done;        // the last capture ended with a whole JPEG answer
};

#endif
