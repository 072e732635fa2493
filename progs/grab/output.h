// Where vorn_cam_grab's frames go: the file-name pattern, and each file
// written completely or not at all. This module owns the temporary file of
// the frame in progress; a signal handler asks it to drop the file through
// grab_output_drop_signal_safe().
#ifndef GRAB_OUTPUT_H
#define GRAB_OUTPUT_H

#include <stddef.h>

#include <string>

// A file-name pattern: literal text around exactly one integer field.
class GrabPattern {
public:
    // Only %% and one %[0-][width]d, i or u (width up to two digits) are
    // accepted, and the field is rebuilt from its parts, so the user's text
    // never reaches printf as a format. False with the reason in why.
    bool parse(const std::string& text, std::string& why);
    // The name of that frame, in full.
    std::string name(unsigned long frame) const;
    // The names end in .jpg or .jpeg (any case).
    bool jpeg() const { return jpeg_; }
    const std::string& text() const { return text_; }

private:
    std::string text_, prefix_, suffix_, conversion_;
    bool jpeg_ = false;
};

// Whether the system can take path as a file name: no component over
// NAME_MAX bytes, the whole under PATH_MAX with its terminating null.
bool grab_name_fits(const std::string& path);

// One output file. begin() creates a hidden temporary file beside path
// (".NAME.PID.tmp", the name cut to fit), finish() writes data into it,
// flushes it to disk and renames it into place (refusing to replace an
// existing file unless force), drop() removes it. One file at a time. Each
// returns an exit status; the message is printed here and names path.
class GrabOutputFile {
public:
    ~GrabOutputFile() { drop(); }
    int begin(const std::string& path);
    int finish(const unsigned char* data, size_t n, bool force);
    void drop();
    const std::string& path() const { return path_; }

private:
    std::string path_, tmp_;
    int fd_ = -1;
};

// Removes the temporary file of the frame in progress, if any.
// Async-signal-safe.
void grab_output_drop_signal_safe();
// Files saved so far. Async-signal-safe.
unsigned long grab_output_saved();

#endif
