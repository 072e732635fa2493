// The figures the page shows and /status.json carries, gathered at one
// moment, and their two renderings.
#ifndef VORN_SERVE_FIGURES_H
#define VORN_SERVE_FIGURES_H

#include <string>

#include "capture.h"

namespace vornserve {

struct Figures {
    // The capture's own record: the board's state and why it is not up,
    // the counts and the rates.
    CaptureStatus capture;
    std::string port;                // as messages name it
    std::string type;                // "gray2" ... "jpeg"
    std::string resolution;          // "small", "medium", "large"
    unsigned width = 0, height = 0;  // of the newest frame, else of the settings
    unsigned long baud = 0;
    unsigned long frame = 0;                // number of the newest frame, 0 before the first
    unsigned clients = 0, max_clients = 0;  // viewers of the stream
    double uptime_s = 0;

    unsigned long errors() const { return capture.damaged + capture.lost; }
};

// One JSON object, keys as in the struct and the capture's record's (its
// board as board_state_word says it, without bytes_per_s), with errors();
// a value not known yet (the time since the newest frame, before the
// first) is null.
std::string figures_json(const Figures& f);

// Text for people: "1.93 fps", "96%", "jpeg", "80 x 64 (small)", ...
std::string fps_text(const Figures& f);
std::string line_text(const Figures& f);
std::string size_text(const Figures& f);
std::string board_text(const Figures& f);

// A failure's text without the programs and pids that hold a busy port
// ("...: busy, held by another program"); any other text as it is.
std::string without_holders(const std::string& problem);

}  // namespace vornserve

#endif
