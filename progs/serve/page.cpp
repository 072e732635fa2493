#include "page.h"

namespace vornserve {

namespace {

// Escapes text for element content and quoted attribute values. It is one pass over the input, so
// the ampersand of an entity just written is not escaped a second time.
std::string html(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The picture fills what the side bar leaves of the window, kept in
// proportion, every board pixel a sharp square.
const char kHead[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vorn-CAM live</title>
<style>
html, body { margin: 0; height: 100%; background: #000; color: #ddd; font: 14px/1.4 sans-serif; }
body { display: flex; }
#view { flex: 1; min-width: 0; position: relative; }
#live { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: contain;
        image-rendering: pixelated; }
#gone, #waiting { display: none; position: absolute; left: 0; right: 0; top: 45%; text-align: center;
        font-size: 24px; color: #fff; text-shadow: 0 0 6px #000; }
#waiting { padding: 0 1em; font-size: 18px; }
body[data-board="gone"] #live, body[data-board="ended"] #live { opacity: 0.35; }
body[data-board="gone"] #gone, body[data-board="ended"] #gone, body[data-board="connecting"] #waiting { display: block; }
aside { width: 15em; flex: none; padding: 12px 16px; background: #1c1c1c; overflow: auto; }
h1 { font-size: 16px; margin: 0 0 8px; }
dl { margin: 0 0 12px; display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; }
dt { color: #999; }
dd { margin: 0; font-variant-numeric: tabular-nums; }
a { color: #8cf; }
#board { grid-column: 1 / 3; margin-bottom: 6px; }
</style>
</head>
)";

const char kScript[] = R"(<script>
"use strict";
(function () {
  function show(s) {
    document.body.dataset.board = s.board;
    document.getElementById("waiting").textContent = s.problem || s.text.board;
    for (var k in s.text) {
      var e = document.getElementById(k);
      if (e) e.textContent = s.text[k];
    }
    document.body.dataset.updates = String(Number(document.body.dataset.updates || 0) + 1);
  }
  // From the origin: a page opened as http://user:password@host/ has a
  // base with credentials, against which the browser resolves no fetch.
  function poll() {
    fetch(location.origin + "/status.json", { cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(show)
      .catch(function () {
        document.body.dataset.board = "gone";
        document.getElementById("board").textContent = "server not answering";
      })
      .then(function () { setTimeout(poll, 1000); });
  }
  poll();
})();
</script>
)";

}  // namespace

std::string render_page(const Figures& f)
{
    std::string p = kHead;
    p += "<body data-board=\"" + html(board_state_word(f.capture.board)) + "\">\n";
    p += "<div id=\"view\"><img id=\"live\" src=\"/stream\" alt=\"live picture of the board\">"
         "<div id=\"gone\">board gone</div><div id=\"waiting\">" +
         html(f.capture.problem.empty() ? board_text(f) : f.capture.problem) + "</div></div>\n";
    p += "<aside>\n<h1>Vorn-CAM live</h1>\n<dl>\n";
    p += "<dd id=\"board\">" + html(board_text(f)) + "</dd>\n";
    auto row = [&](const char* label, const char* id, const std::string& value) {
        p += "<dt>" + std::string(label) + "</dt><dd id=\"" + id + "\">" + html(value) + "</dd>\n";
    };
    row("frame rate", "fps", fps_text(f));
    row("line used", "line", line_text(f));
    row("type", "type", f.type);
    row("resolution", "size", size_text(f));
    row("frames", "frames", std::to_string(f.capture.frames));
    row("errors", "errors", std::to_string(f.errors()));
    row("viewers", "clients", std::to_string(f.clients));
    p += "</dl>\n";
    p += "<p><a id=\"snapshot\" href=\"/snapshot.png\" download=\"vorn-cam.png\">Save a snapshot</a> "
         "(<a href=\"/snapshot.jpg\" download=\"vorn-cam.jpg\">JPEG</a>)</p>\n";
    p += "</aside>\n";
    p += kScript;
    p += "</body>\n</html>\n";
    return p;
}

}  // namespace vornserve
