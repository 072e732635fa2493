// The board's side of the line for benchmarks: a pseudo-terminal master
// that answers the configuration command with its echo and each capture
// command with the next of a set of frames rendered before the run, so the
// only work left while the reader is measured is handing bytes over.
//
// Pacing: a paced answer leaves as a UART at baud / 10 bytes per second would
// hand it over. The sender wakes every tick (1 ms by default) at absolute
// deadlines counted from the command's arrival and writes the bytes whose
// last bit would have left by then, the answer's last byte exactly at its
// line time. Unpaced, it writes as fast as the pseudo-terminal takes it.
#ifndef VORN_BENCH_SENDER_H
#define VORN_BENCH_SENDER_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornbench {

// The frame answers for one image type and resolution code (the driver's
// COLOR_* and RES_* values): count frames of the simulator's moving test
// pattern, packed (raw types) or compressed at the simulator's quality with
// the fill bytes that make each a multiple of 4 (jpeg).
struct Answers {
    unsigned type = 0, resolution = 0;
    unsigned width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames;
    double mean_bytes() const;
};
Answers prepare_answers(unsigned type, unsigned resolution, unsigned count);

struct SenderOptions {
    unsigned baud = 38400;  // bit/s; 10 bits a byte on the line
    bool paced = true;
    long long tick_ns = 1000000;
};

// One capture command as the sender saw it.
struct Request {
    long long at_ns = 0;    // arrival (monotonic clock)
    long long done_ns = 0;  // the answer's last byte handed over; 0 while sending
    size_t bytes = 0;       // answer size
};

class Sender {
public:
    Sender(const Answers& answers, const SenderOptions& options);
    ~Sender();  // stops and closes
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Opens the pseudo-terminal pair (the PC side raw) and starts answering
    // on a thread of its own. False with error() set on failure.
    bool start();
    void stop();
    // The PC side's device path.
    const std::string& device() const { return device_; }
    // Why start failed, or what went wrong while serving (a configuration
    // word for another type or size, a failed write); empty when all is well.
    std::string error() const;

    // Capture commands seen so far, in order.
    std::vector<Request> requests() const;
    // Waits until at least n capture commands have arrived; false on time-out.
    bool wait_requests(size_t n, double timeout_s) const;

private:
    void serve();
    bool send(const std::vector<uint8_t>& bytes, long long t0);
    bool write_all(const uint8_t* p, size_t n);
    void fail(const std::string& why);

    Answers answers_;
    SenderOptions opt_;
    std::string device_;
    int master_ = -1, keep_ = -1, wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::string error_;
    size_t next_frame_ = 0;
};

}  // namespace vornbench

#endif
