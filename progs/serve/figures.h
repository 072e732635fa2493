// The figures the page shows and /status.json carries, gathered at one
// moment, and their two renderings.
#ifndef VORN_SERVE_FIGURES_H
#define VORN_SERVE_FIGURES_H

#include <string>

namespace vornserve {

struct Figures {
    std::string board;               // "connecting", "up", "gone" or "ended"
    std::string problem;             // why the board is not up; empty when it is
    std::string port;                // as messages name it
    std::string type;                // "gray2" ... "jpeg"
    std::string resolution;          // "small", "medium", "large"
    unsigned width = 0, height = 0;  // of the newest frame, else of the settings
    unsigned long baud = 0;
    double fps = 0;
    double line_share = 0;  // 1.0: the whole line
    unsigned long frames = 0, errors = 0, damaged = 0, lost = 0, warned = 0;
    unsigned long frame = 0;                // number of the newest frame, 0 before the first
    unsigned clients = 0, max_clients = 0;  // viewers of the stream
    double uptime_s = 0;
    double since_frame_s = -1;  // -1 before the first frame
};

// One JSON object, keys as in the struct; a value not known yet (the time
// since the newest frame, before the first) is null.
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
