// vorn_cam_serve's command line: its options and its port, read and checked
// as far as they can be before the port opens, and --hash-password, which
// ends the program with the password file's line. The rows it shares with
// grab are common/options.h's.
#ifndef VORN_SERVE_OPTIONS_H
#define VORN_SERVE_OPTIONS_H

#include <string>

#include "auth.h"
#include "capture.h"
#include "http.h"

#define SERVE_PROGRAM "vorn_cam_serve"

namespace vornserve {

// What the server runs with.
struct ServeOptions {
    CaptureSettings capture;  // the shared rows' values and the port among them
    ServerSettings server;    // passwords: set by serve_read_passwords
    std::string auth_file;    // --auth-file; empty: anyone who reaches the address may watch
};

// Reads the command line into o: true when the server is to run. False
// when the program ends here with status: after --help, --version or
// --hash-password (their text written), or a usage error (its message
// written). Reads no file; serve_read_passwords does.
bool serve_parse_options(int argc, char* argv[], ServeOptions& o, int& status);

// The --auth-file read into passwords, and o.server pointed at them; read
// once before anything starts: a file that cannot be used ends the run,
// rather than a server that lets no one in. VORN_EXIT_OK (also without
// --auth-file), or VORN_EXIT_USAGE with the reason written.
int serve_read_passwords(ServeOptions& o, Passwords& passwords);

}  // namespace vornserve

#endif
