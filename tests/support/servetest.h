// What the tests of vorn_cam_serve share (tests/test_serve_*.cpp, which
// each take the namespace whole): the server as a child, started on
// loopback with its URL read from its listening line; requests with curl;
// the figures of /status.json; the parts of the stream; viewers from an
// address of their own; the password files htpasswd makes.
#ifndef VORN_SERVETEST_H
#define VORN_SERVETEST_H

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim.h"
#include "streamviewer.h"
#include "testsupport.h"

#ifndef VORN_CAM_SERVE_BIN
#error "VORN_CAM_SERVE_BIN is defined once progs/vorn_cam_serve.cpp exists (re-run cmake)"
#endif

namespace servetest {

inline const std::string kServe = VORN_CAM_SERVE_BIN;
inline const std::string kCurl = "/usr/bin/curl";

// The simulator paced at the line rate, as a board sends.
vornsim::SimOptions paced(unsigned baud = 38400);

std::string read_file(const std::string& path);

// A running server; its URL once it said where it listens.
struct Server {
    vorntest::Child child;
    std::string url;
    std::vector<std::string> launcher;  // a command that runs the server, such as a shell with a ulimit
    // Starts the server with args; false when it ended, or said nothing of
    // where it listens, within timeout_s.
    bool start(std::vector<std::string> args, double timeout_s = 30);
    // The same on 127.0.0.1:0, a port the system picks: args are the rest,
    // the board's port among them.
    bool start_on_loopback(std::vector<std::string> args, double timeout_s = 30);
    // The port of url, 0 before the server listens.
    unsigned port() const;
    std::string operator()(const std::string& path) const { return url + path.substr(1); }
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string err;
};

// One request with curl; headers and body as received.
Reply curl(const std::vector<std::string>& extra, const std::string& url, double timeout_s = 30);
Reply get(const std::string& url);

// A number field of the flat status object, -1 when absent.
double json_number(const std::string& json, const std::string& key);
std::string json_text(const std::string& json, const std::string& key);

// Polls /status.json until pred holds; the last body.
template <typename Pred> std::string wait_status(const Server& s, Pred pred, double timeout_s = 30)
{
    double end = vorntest::now_s() + timeout_s;
    std::string body;
    while (vorntest::now_s() < end) {
        Reply r = get(s("/status.json"));
        body = r.body;
        if (r.status == 200 && pred(body))
            return body;
        usleep(100000);
    }
    ADD_FAILURE() << "status never matched; last: " << body;
    return body;
}

// The parts of a multipart stream as received: frame number and body.
struct Part {
    unsigned long number = 0;
    std::string content_type;
    std::string body;
};
std::vector<Part> parse_parts(const std::string& data, const std::string& boundary);

// The picture types as the server's snapshots hold them.
struct TypeCase {
    const char* type;
    unsigned width, height, channels;
    uint8_t mask[3];  // the bits of each sample that survive the type
};

inline const TypeCase TYPE_CASES[] = {
    {"jpeg", 80, 64, 3, {}},
    {"gray2", 80, 60, 1, {0xC0}},
    {"gray8", 80, 60, 1, {0xFF}},
    {"rgb16", 80, 60, 3, {0xF8, 0xFC, 0xF8}},
};

inline void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.type;
}

// The reader's frame for picture pic of the simulator: what the PNG holds.
std::vector<uint8_t> expected_frame(const TypeCase& c, const vornsim::Picture& pic);

// A viewer of /stream from its own address, asking at once or when ask()
// is called.
std::unique_ptr<vorntest::StreamViewer> watcher(const std::string& from, unsigned port, bool ask_now = true);

// The viewer's parts between t0 and t1 rise, and none comes more than 3 s
// after the one before (or after t0).
void expect_frames_flowed(const std::vector<vorntest::StreamPart>& parts, double t0, double t1);

// Connections from one address that may go on sending their request.
const unsigned kShare = 8;

// Lets this test program hold thousands of sockets.
void raise_descriptor_limit();

// True while the server has neither closed nor reset the connection.
bool still_open(int fd);

// Sockets a process holds open (its descriptors that name one).
size_t sockets_of(pid_t pid);
// Connections a process has taken (accepted and holds open) from the IPv4
// address from.
size_t connections_from(pid_t pid, const std::string& from);

// A password file made with htpasswd itself, the client apache2-utils ships.
std::string htpasswd_file(const vorntest::TempDir& dir, const std::string& name,
                          const std::vector<std::string>& options, const std::string& user,
                          const std::string& password);

}  // namespace servetest

#endif
