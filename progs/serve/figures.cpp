/*
 * Turns one set of figures into the JSON answer and into short texts for people. figures_json
 * calls the text functions for its nested "text" object, so those words cannot differ from what
 * the same functions return elsewhere. No state is kept: each result depends on the argument
 * alone.
 */
#include "figures.h"

#include <stdio.h>

namespace vornserve {

namespace {

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string number(double v, int decimals)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

std::string figures_json(const Figures& f)
{
    std::string j = "{";
    // Only the opening brace is there before the first key, hence the size test for the comma.
    // Keys are not escaped, so they must be plain words.
    auto key = [&](const char* k) {
        if (j.size() > 1)
            j += ",";
        j += "\"";
        j += k;
        j += "\":";
    };
    const CaptureStatus& s = f.capture;
    key("board"), j += json_string(board_state_word(s.board));
    key("problem"), j += json_string(s.problem);
    key("port"), j += json_string(f.port);
    key("type"), j += json_string(f.type);
    key("resolution"), j += json_string(f.resolution);
    key("width"), j += std::to_string(f.width);
    key("height"), j += std::to_string(f.height);
    key("baud"), j += std::to_string(f.baud);
    key("fps"), j += number(s.fps, 3);
    key("line_share"), j += number(s.line_share, 3);
    key("frames"), j += std::to_string(s.frames);
    key("errors"), j += std::to_string(f.errors());
    key("damaged"), j += std::to_string(s.damaged);
    key("lost"), j += std::to_string(s.lost);
    key("warned"), j += std::to_string(s.warned);
    key("frame"), j += std::to_string(f.frame);
    key("clients"), j += std::to_string(f.clients);
    key("max_clients"), j += std::to_string(f.max_clients);
    key("uptime_s"), j += number(f.uptime_s, 1);
    // Negative before the first frame, and again once the board is gone, since that empties the
    // capture's window.
    key("since_frame_s"), j += s.since_frame_s < 0 ? "null" : number(s.since_frame_s, 1);
    // The page's words, keyed by the element that shows each.
    key("text");
    j += "{\"board\":" + json_string(board_text(f)) + ",\"fps\":" + json_string(fps_text(f)) +
         ",\"line\":" + json_string(line_text(f)) + ",\"type\":" + json_string(f.type) +
         ",\"size\":" + json_string(size_text(f)) + ",\"frames\":\"" + std::to_string(s.frames) + "\",\"errors\":\"" +
         std::to_string(f.errors()) + "\",\"clients\":\"" + std::to_string(f.clients) + "\"}";
    return j + "}\n";
}

std::string fps_text(const Figures& f)
{
    return number(f.capture.fps, 2) + " fps";
}

// A share of 0.956 gives "96%".
std::string line_text(const Figures& f)
{
    return number(f.capture.line_share * 100, 0) + "%";
}

std::string size_text(const Figures& f)
{
    return std::to_string(f.width) + " x " + std::to_string(f.height) + " (" + f.resolution + ")";
}

std::string board_text(const Figures& f)
{
    switch (f.capture.board) {
    case BoardState::up:
        return "live on " + f.port;
    case BoardState::connecting:
        return "connecting to " + f.port;
    case BoardState::gone:
        return "board gone, waiting for it: " + f.capture.problem;
    case BoardState::ended:
        break;
    }
    return "capture ended: " + f.capture.problem;
}

// Cuts right after the first match, so the phrase must stay the same as in the failure's message,
// or the holders remain. figures_json writes the problem as given: trim it beforehand.
std::string without_holders(const std::string& problem)
{
    const std::string busy = "busy, held by another program";
    size_t at = problem.find(busy);
    return at == std::string::npos ? problem : problem.substr(0, at + busy.size());
}

}  // namespace vornserve
