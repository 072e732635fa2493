// The simulator as most tests run it: unpaced and silent.
#ifndef VORN_SIMRIG_H
#define VORN_SIMRIG_H

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim.h"

namespace vorntest {

inline vornsim::SimOptions quick_sim()
{
    vornsim::SimOptions o;
    o.pace = false;
    o.quiet = true;
    return o;
}

// A simulator on a thread of this process; up() starts it, or adds a test
// failure that says why.
struct Sim {
    vornsim::BoardSim sim;
    explicit Sim(const vornsim::SimOptions& o) : sim(o) {}
    bool up()
    {
        if (!sim.open() || !sim.start()) {
            ADD_FAILURE() << "simulator: " << sim.error();
            return false;
        }
        return true;
    }
    const std::string& dev() const { return sim.device(); }
};

// The JPEG stream of a frame answer, from its start marker through its end
// marker (fill bytes left out); empty when the answer holds none. Written
// here apart from the reader's framer, as the expectation to hold it to.
inline std::vector<uint8_t> framed_stream(const std::vector<uint8_t>& answer)
{
    for (size_t i = 0; i + 1 < answer.size(); ++i) {
        if (answer[i] == 0xFF && answer[i + 1] == 0xD8) {
            for (size_t j = i + 3; j < answer.size(); ++j)
                if (answer[j - 1] == 0xFF && answer[j] == 0xD9)
                    return std::vector<uint8_t>(answer.begin() + i, answer.begin() + j + 1);
            return {};
        }
    }
    return {};
}

// The streams of every JPEG frame answer the simulator sent, in order.
inline std::vector<std::vector<uint8_t>> jpeg_streams(const vornsim::BoardSim& sim)
{
    std::vector<std::vector<uint8_t>> out;
    for (auto& a : sim.answers()) {
        auto s = framed_stream(a);
        if (!s.empty())
            out.push_back(s);
    }
    return out;
}

}  // namespace vorntest

#endif
