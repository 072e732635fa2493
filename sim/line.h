// The simulated serial line: the master side of a pseudo-terminal pair whose
// slave is the PC's device, and the symbolic link that names it. It paces
// what it sends to the line rate, tells when the PC opens and closes the
// device, can be unplugged and plugged in again, and writes the simulator's
// log lines. Every wait also watches a wake-up pipe, so request_stop() ends
// any of them at once.
#ifndef VORN_SIM_LINE_H
#define VORN_SIM_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "vornClock.h"

namespace vornsim {

// How a wait or a transfer on the line ended.
enum class LineStatus {
    up,         // done; the line is as it was
    pc_closed,  // the PC closed its device meanwhile (what it sent was discarded)
    stopping,   // request_stop() was called
    hung_up,    // the line is gone (hang_up())
    failed,     // a system call failed: error() names it
};

struct LineOptions {
    bool pace = true;  // bytes leave at baud / 10 a second (8N1) unless off
    unsigned baud = 38400;
    std::string link;    // a symbolic link to the PC's device, made and removed; empty: none
    bool quiet = false;  // no log lines
};

class SimLine {
public:
    explicit SimLine(const LineOptions& options);
    ~SimLine();  // close()
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    // Opens the pair with the PC's side raw, the wake-up pipe and the watch
    // on the PC's opens and closes, and makes the link. The link is this
    // line's while it holds an exclusive flock on LINK.lock (created next to
    // it, with its process id in it); a lock another process holds refuses
    // the link, so one running simulator never loses its link to another. A
    // symbolic link that nobody holds is stale and replaced; anything else
    // at the link's path is refused. False with the reason in error();
    // everything taken is released again.
    bool open();
    // The PC's device: the link when there is one, else the slave's path.
    // Safe while another thread replugs the line: the reference stays valid
    // (it then names the device as it was) until the line is destroyed.
    const std::string& device() const;
    // Why open() or a transfer failed.
    const std::string& error() const;

    // Waits for bytes from the PC and appends them to in (and to *record
    // under *mu when record is not null). The PC may open the device
    // exclusively (flock, TIOCEXCL) and close and reopen it any number of
    // times: at its last close the exclusive flag and every byte not yet read
    // are cleared, as on a serial port, and pc_closed is returned.
    LineStatus receive(std::vector<uint8_t>& in, std::vector<uint8_t>* record, std::mutex* mu);
    // What has arrived from the PC, appended as receive() does, without
    // waiting for more: up also when nothing came.
    LineStatus take_input(std::vector<uint8_t>& in, std::vector<uint8_t>* record, std::mutex* mu);
    // Writes count bytes. Paced, the bytes due by each deadline leave at it:
    // a deadline every millisecond, or when the next byte is due if that is
    // later, all counted from the start of the transfer so they never drift.
    // Each piece is appended to *record under *mu just before it leaves, and
    // taken back if it did not leave, so an observer never sees less than the
    // PC may have read. pc_closed when nobody has the device open to read.
    LineStatus send(const uint8_t* bytes, size_t count, std::vector<uint8_t>* record, std::mutex* mu);
    // Sleeps; a stop or the PC's close ends it early.
    LineStatus sleep_for(double seconds);
    // Closes the pair: the PC sees a hang-up. Returns hung_up.
    LineStatus hang_up();
    // The device is unplugged: the link removed, the pair closed (the PC sees
    // a hang-up, its device node goes away), and after absent_s seconds it is
    // plugged in again as a new pair, the link made again to point at it. up
    // once it is back; stopping when a stop came meanwhile (nothing is made
    // again), failed when the new pair could not be made.
    LineStatus replug(double absent_s);

    // Async-signal-safe: every wait, now or later, ends with stopping.
    void request_stop();
    // Removes the link (if it still names this line's device) and its lock
    // file, and closes everything. Safe to call more than once.
    void close();

    // One line "vorn_board_sim: MSG" on standard error, unless quiet.
    void log(const std::string& msg) const;

private:
    using Clock = VornClock;
    bool fail(const std::string& msg);
    bool close_after(const std::string& msg);
    bool lock_link();
    bool plug();
    void unplug();
    void set_device(const std::string& name);
    void track_pc();
    LineStatus read_input(short revents, std::vector<uint8_t>& in, std::vector<uint8_t>* record, std::mutex* mu);
    LineStatus wait(short events, const Clock::time_point* deadline, short* revents);  // revents may be null
    LineStatus sleep_until(Clock::time_point deadline);

    LineOptions opt_;
    std::string slave_, err_, link_made_;
    std::list<std::string> devices_;  // every name device() gave out; the last is current
    std::atomic<const std::string*> current_{nullptr};
    int master_ = -1, keep_ = -1, wake_[2] = {-1, -1}, notify_ = -1, lock_ = -1;
    int pc_opens_ = 0;  // open descriptions of the device other than keep
    std::atomic<bool> stopping_{false};
};

}  // namespace vornsim

#endif
