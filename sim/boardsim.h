// Board simulator: the board's side of the serial link, on the master side of
// a pseudo-terminal pair. The PC side (the slave device) is what the reader
// opens. Used in-process by tests (start/stop on a thread of its own) and by
// the vorn_board_sim program (serve until a stop is requested).
#ifndef VORN_BOARDSIM_H
#define VORN_BOARDSIM_H

#include <stdint.h>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornsim {

enum class EchoFault { none, swapped, one_byte, silent };

struct SimOptions {
    // Pacing: bytes leave at baud / 10 bytes per second (8N1) unless pace is off.
    bool pace = true;
    unsigned baud = 38400;
    int quality = 75;                   // JPEG quality
    std::vector<std::string> pictures;  // JPEG/PPM/PGM files shown in turn; empty: test pattern
    bool crop = false;                  // pictures cropped about their centre, not scaled (nearest)
    bool jpeg_as_is = false;            // jpeg type: a JPEG picture file's own stream is sent as it
                                        // is (not fitted, not compressed again), whatever its size
    std::string link;                   // symlink to the PC-side device, made and removed
    bool quiet = false;                 // no log lines on standard error
    bool record = true;                 // keep the observations (off for a long-running program)

    // Faults.
    EchoFault echo = EchoFault::none;
    std::vector<uint8_t> noise;    // sent before every JPEG start marker
    bool no_fill = false;          // JPEG fill bytes left out
    bool no_eoi = false;           // JPEG stream without its end marker
    bool corrupt_jpeg = false;     // JPEG stream with damaged entropy data and header:
                                   // the library's decode ends in a fatal error
    bool corrupt_entropy = false;  // JPEG stream with damaged entropy data only: the
                                   // decode goes through with warnings
    long short_raw = -1;           // >= 0: a raw frame is cut to this many bytes
    double stall_s = 0;            // pause before every answer
    long hangup_after = -1;        // >= 0: after this many frames, the next command
                                   // received is answered by hanging up the line
    long hangup_mid = -1;          // >= 0: the frame after this many is cut in half,
                                   // and the line hung up half a second later
    double corrupt_rate = 0;       // probability of changing each byte sent
    uint32_t seed = 1;
};

// A picture in the simulator's full precision: 8-bit gray (channels 1) or
// red, green, blue (channels 3), rows without gaps.
struct Picture {
    unsigned width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

// What the simulator decoded from one configuration word.
struct BoardConfig {
    bool valid = false;
    unsigned type = 0, resolution = 0, mode = 0;
    unsigned width = 0, height = 0;
};
BoardConfig decode_config_word(uint16_t word);

// Packing: the exact inverses of the reader's expansions. Each sample is the
// top k bits of the picture's value. src is gray8 for gray types, RGB24 for
// colour types; n pixels.
std::vector<uint8_t> pack_gray2(const uint8_t* gray, size_t n);
std::vector<uint8_t> pack_gray4(const uint8_t* gray, size_t n);
std::vector<uint8_t> pack_rgb12(const uint8_t* rgb, size_t n);
std::vector<uint8_t> pack_rgb16(const uint8_t* rgb, size_t n);
// JPEG stream from the library's compressor, start marker through end marker.
std::vector<uint8_t> compress_jpeg(const Picture& pic, int quality);

// The moving test pattern: colour bars, a square that moves 4 pixels a frame
// and a band that shows the frame number in 16 black or white cells, so frame
// k differs from frame k - 1 even after gray2 quantisation. channels 1 is the
// luma of the colour pattern.
Picture test_pattern(unsigned width, unsigned height, unsigned channels, unsigned long frame);

// Reads a JPEG, binary PPM (P6) or binary PGM (P5) file, told apart by its
// first bytes. False with a message in err when the file cannot be read or
// decoded.
bool load_picture(const std::string& path, Picture& out, std::string& err);
// pic at width x height with channels 1 (luma) or 3: scaled to nearest
// neighbours, or, with crop, cut about the centre (black where pic is smaller).
Picture fit_picture(const Picture& pic, unsigned width, unsigned height, unsigned channels, bool crop);
// Bytes written in hexadecimal, separated by blanks or commas ("FF 12 D8 00",
// "ff,12", "FF12D800"). False on anything else, out then unchanged.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out);

class BoardSim {
public:
    explicit BoardSim(const SimOptions& options);
    ~BoardSim();  // stops and closes everything, removes the link

    // Reads the pictures, opens the pseudo-terminal pair with the PC side raw,
    // and makes the link. False with a message in error() on failure.
    bool open();
    // The PC side's device path (or the link, when one was asked for).
    const std::string& device() const;
    // The reason open() or serving failed; read it when neither is running.
    const std::string& error() const;

    // Serves on a thread of its own until stop() or destruction. False when
    // not open or already serving.
    bool start();
    // Ends serving, closes the line (the PC sees a hang-up) and removes the
    // link; the observations stay. The simulator cannot be started again.
    void stop();
    // Serves on the calling thread until request_stop() (async-signal-safe),
    // a hang-up fault, or a failed system call (then error() says which).
    // The PC may open the device exclusively (flock, TIOCEXCL) and close and
    // reopen it any number of times: at its last close the exclusive flag and
    // every byte not yet read are cleared, as on a serial port, and a command
    // it sent last is not answered.
    void serve();
    void request_stop();

    // Observations, for tests; safe to call while serving. An answer is
    // recorded before its bytes leave, so whatever the PC has received is
    // already here when its read returns.
    std::vector<uint8_t> received() const;             // every byte the PC sent
    std::vector<std::vector<uint8_t>> answers() const;  // every answer as sent on the wire
                                                        // (a cut one as far as it went)
    std::vector<Picture> pictures_sent() const;         // the picture of every whole frame answer (a
                                                        // JPEG file sent as it is: the file's own
                                                        // decode, red, green, blue)
    unsigned long frames_sent() const;                  // whole frame answers sent
    BoardConfig config() const;                         // the last valid configuration

private:
    struct Impl;
    Impl* impl;
};

}  // namespace vornsim

#endif
