// Camera driver: image settings, frame geometry, error codes, the two frame
// buffers, the connection to the board and the command protocol spoken on it.
// A failing operation stores its code (get_error) and returns false; a
// successful one leaves the code as it was.
#ifndef VORN_CAM_H
#define VORN_CAM_H

#include <stdint.h>
#include "vornSerial.h"

// Image types.
enum {
    COLOR_GRAY2 = 1,
    COLOR_GRAY4 = 2,
    COLOR_GRAY8 = 3,
    COLOR_RGB12 = 5,
    COLOR_RGB16 = 6,
    COLOR_JPEG = 7
};

// Resolutions: 80x60, 160x120, 320x240 (jpeg: 80x64, 160x128, 320x240).
enum {
    RES_SMALL = 1,
    RES_MEDIUM = 3,
    RES_LARGE = 5
};

// Error codes.
enum {
    ERR_NOT_CONNECTED = 0,   // configure before a successful connect
    ERR_OPEN_PORT = 1,       // the port did not open or could not be set up
    ERR_READ = 2,            // a serial read failed (system error, hang-up, line error)
    ERR_WRITE = 3,           // a serial write failed
    ERR_BAD_ACK = 4,         // the board's echo differs from the configuration word
    ERR_BAD_COLOR_TYPE = 5,  // not an image type
    ERR_BAD_RESOLUTION = 6,  // not a resolution
    ERR_NO_IMAGE_TYPE = 7,   // connect without a valid image type
    ERR_NOT_CONFIGURED = 8,  // get_image before a successful configure
    ERR_NO_DATA = 9,         // a transfer timed out with nothing moved
    ERR_JPEG = 10            // the JPEG stream did not decode into the frame
};

// Command bytes of the wire format.
enum {
    CMD_LEAD = 0xAA,
    CMD_CONFIGURE = 0xCC,
    CMD_GET_IMAGE = 0x01
};

// Acquisition modes in bits 9-10 of the configuration word.
enum {
    MODE_SNAPSHOT = 1,
    MODE_VIDEO_RAW = 2,
    MODE_VIDEO_JPEG = 3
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

    uint32_t get_error() const { return error_code; }
    uint32_t get_width() const { return width; }
    uint32_t get_height() const { return height; }
    uint32_t get_channel() const { return channel; }

    // Allocates two zeroed frame buffers of width * height * channel bytes
    // (releasing earlier ones) and opens the port, "com1" for null. Code 7
    // without a valid image type (nothing touched), 1 when the port does not
    // open (the new buffers stay).
    bool connect(const char* serial_name);

    // Closes the port and releases the buffers; clears connected and config.
    // Callable in every state, and async-signal-safe.
    void close();

    // Sends the configuration command and checks the board's 2-byte echo,
    // after writing "Loading image settings ... " and pausing 500 ms.
    // Codes 0 (not connected; nothing printed or sent), 3, 9, 2, 4.
    // serial_name is not read.
    bool configure(const char* serial_name);

    // Clears both buffers, sends the capture command, receives a raw frame or
    // a JPEG stream and converts it. On success image points at the frame
    // (buff1 for gray8, buff2 otherwise), valid until the next get_image,
    // connect or close; on failure image is unchanged. Codes 8 (not
    // configured; nothing cleared or sent), 3, 9, 2, 10.
    bool get_image(unsigned char*& image);

    // The bytes of the last JPEG frame as received, from its start marker
    // through its fill bytes; size 0 before any, or for a raw type.
    const unsigned char* get_stream(unsigned long& size) const
    {
        size = compression ? stream_size : 0;
        return buff1;
    }

private:
    friend struct VornCAMProbe;  // tests look at the members through it

    void release_buffers();
    // A transfer count: -1 stores failure, 0 (a time-out) ERR_NO_DATA; true
    // when bytes moved.
    bool moved(int status, uint32_t failure);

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
    uint32_t buff_size;         // bytes of each buffer, fixed at connect
};

#endif
