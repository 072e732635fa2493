// Board simulator: the board's side of the serial link, on the master side of
// a pseudo-terminal pair. The PC side (the slave device) is what the reader
// opens. Used in-process by tests (start/stop on a thread of its own) and by
// the vorn_board_sim program (serve until a stop is requested). The board
// answers the commands, keeps the configuration, applies the faults asked for
// and records what it saw and sent; the pictures (picture.h), the wire
// encoding (wire.h) and the line (line.h) are modules of their own.
#ifndef VORN_BOARDSIM_H
#define VORN_BOARDSIM_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "picture.h"
#include "wire.h"

namespace vornsim {

enum class EchoFault { none, swapped, one_byte, silent };

struct SimOptions {
    // Pacing: bytes leave at baud / 10 bytes per second (8N1) unless pace is off.
    bool pace = true;
    unsigned baud = 38400;
    int quality = 75;                   // JPEG quality
    std::vector<std::string> pictures;  // JPEG/PNG/PPM/PGM files shown in turn; empty: test pattern
    bool crop = false;                  // pictures cropped about their centre, not scaled (nearest)
    bool jpeg_as_is = false;            // jpeg type: a JPEG picture file's own stream is sent as it
                                        // is (not fitted, not compressed again), whatever its size
    std::string link;                   // symlink to the PC-side device, made and removed; held
                                        // by a lock (LINK.lock) while the simulator runs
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
    bool babble = false;           // after the echo, every capture is answered with 0x00
                                   // bytes at the line rate, without a start marker, until
                                   // the PC sends its next command or closes the device
    double drip_s = 0;             // > 0: a frame answer leaves one byte every drip_s
                                   // seconds; a command from the PC cuts it
    long hangup_after = -1;        // >= 0: after this many frames, the next command
                                   // received is answered by hanging up the line
    long hangup_mid = -1;          // >= 0: the frame after this many is cut in half,
                                   // and the line hung up half a second later
    double corrupt_rate = 0;       // probability of changing each byte sent
    uint32_t seed = 1;

    // The device unplugged and plugged in again: with replug_after >= 1, at
    // the first command after every replug_after frames since it appeared,
    // that command is not answered; instead the link is removed and the line
    // closed (the PC sees a hang-up and its device node goes away), and
    // replug_s seconds later a new pseudo-terminal is the device, the link
    // made again to point at it. It comes back unconfigured, like a board
    // just powered. on_replug, when set, is called on the serving thread
    // with the device each time it is back.
    long replug_after = -1;
    double replug_s = 1;
    std::function<void(const std::string& device)> on_replug;
};

class BoardSim {
public:
    explicit BoardSim(const SimOptions& options);
    ~BoardSim();  // stops and closes everything, removes the link
    // One owner of the line and the serving thread.
    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    // Reads the pictures, opens the pseudo-terminal pair with the PC side raw,
    // and makes the link (see SimLine::open for how a live link of another
    // simulator is told from a stale one). False with a message in error()
    // on failure, one that names what failed: "cannot read picture 'PATH':
    // why", "the link 'PATH' is in use: ...", "cannot make the link 'PATH':
    // why", "cannot open the simulated line: why".
    bool open();
    // The PC side's device path (or the link, when one was asked for). Safe
    // to call while serving; after a replug it names the new device (a
    // reference taken before still names the old one).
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
    // a hang-up fault, or a failed system call (then error() says which;
    // also when the device could not be plugged in again).
    // The PC may open the device exclusively (flock, TIOCEXCL) and close and
    // reopen it any number of times: at its last close the exclusive flag and
    // every byte not yet read are cleared, as on a serial port, and a command
    // it sent last is not answered.
    void serve();
    void request_stop();

    // Observations, for tests; safe to call while serving. An answer is
    // recorded before its bytes leave, so whatever the PC has received is
    // already here when its read returns.
    std::vector<uint8_t> received() const;              // every byte the PC sent
    std::vector<std::vector<uint8_t>> answers() const;  // every answer as sent on the wire
                                                        // (a cut one as far as it went)
    std::vector<Picture> pictures_sent() const;         // the picture of every whole frame answer (a
                                                        // JPEG file sent as it is: the file's own
                                                        // decode, red, green, blue)
    unsigned long frames_sent() const;                  // whole frame answers sent
    BoardConfig config() const;                         // the last valid configuration
    unsigned long replugs() const;                      // times the device came back

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace vornsim

#endif
