// Files that are written whole or not at all, and the looks at names and
// folders that go with them. A file in progress is one the process made
// itself: no other process can plant a file under its name beforehand or
// swap its own in afterwards without that being noticed and reported, and
// what finish() publishes is exactly the bytes that were written.
#ifndef VORN_WHOLE_FILE_H
#define VORN_WHOLE_FILE_H

#include <stddef.h>

#include <string>
#include <vector>

enum class VornFileResult {
    ok,
    exists,  // the name exists and replacing was not asked for; nothing was published
    failed   // anything else: the words say what
};

// One file, written whole or not at all, at a time per process (a stop
// handler removes the one in progress with vorn_whole_file_drop_signal_safe).
//
// begin() makes the file before its contents are known; write() adds to it;
// finish() puts it on disk and gives it its name in one step, so that a
// reader of the name sees the old file or the new one, never a part (and a
// crash leaves the name as it was); drop() removes it unpublished.
//
// POSIX: without replace the file has no name until finish() links it
// (O_TMPFILE and linkat, which refuses an existing name). With replace, or
// where the file system cannot make a file without a name, it is a hidden
// file beside the name, ".NAME.PID.RANDOM.tmp", made with O_EXCL under a
// name drawn from the system's random source (a clash draws again); finish()
// renames it into place only while that name still refers to the file
// written, and checks afterwards that the name does. Windows: the same
// hidden file, opened without sharing, and MoveFileEx.
//
// Each failure gives its words in why, to follow "cannot write NAME: " (for
// exists, why is empty); the temporary file is named where that is what
// failed or was replaced.
class VornWholeFile {
public:
    VornWholeFile() = default;
    VornWholeFile(const VornWholeFile&) = delete;
    VornWholeFile& operator=(const VornWholeFile&) = delete;
    ~VornWholeFile() { drop(); }

    // Makes the file that will become path (drops one in progress first).
    VornFileResult begin(const std::string& path, bool replace, std::string& why);
    // Adds n bytes; a failure drops the file.
    VornFileResult write(const void* data, size_t n, std::string& why);
    // Flushes the file to disk and publishes it under path: exists when path
    // exists and replace is off. The file is closed whatever the result.
    VornFileResult finish(std::string& why);
    // Removes the file in progress, if any; nothing is published.
    void drop();
    bool active() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    VornFileResult publish_unnamed(std::string& why);
    VornFileResult publish_named(std::string& why);
    std::string path_, tmp_;  // tmp_ is empty for a file without a name
    long long fd_ = -1;       // the system's descriptor or handle
    bool replace_ = false;
    unsigned long long dev_ = 0, ino_ = 0;  // the file's identity, for the checks
};

// Removes the file in progress of this process, if any. Async-signal-safe
// (on Windows, safe in the console-control handler).
void vorn_whole_file_drop_signal_safe();
// Files published by finish() so far. The count and the file's name change
// together for a stop handler: it sees both or neither. Async-signal-safe.
unsigned long vorn_whole_files_published();

// Why a file cannot be made in folder dir.
enum class VornFolderState {
    ok,
    missing,      // it does not exist
    not_folder,   // it is something else
    not_writable  // no permission to make a file there: error holds the system's words
};
VornFolderState vorn_folder_state(const std::string& dir, std::string& error);

// Whether users other than the owner may write dir and nothing (a sticky
// bit) stops them from renaming the files of others: then anyone who may
// write it can replace a file once it is published. False when dir cannot
// be looked at, and on systems without such a bit.
bool vorn_folder_shared(const std::string& dir);

// Whether users other than the owner (its group or anyone) may read the
// file path by its mode bits. False when it cannot be looked at, and on
// systems without such bits.
bool vorn_file_readable_by_others(const std::string& path);

// The first character of the file name of path (what follows its last
// folder separator, and on Windows its drive) that this system's file names
// cannot hold, or '\0' when there is none: on Windows < > : " | ? * and the
// control characters (a ':' would name a stream of the file instead); on
// POSIX none.
char vorn_name_refused_char(const std::string& path);

// Whether ch separates folders in a path: '/', and on Windows '\' too.
bool vorn_is_folder_separator(char ch);

// Where the file name of path begins: after its last folder separator, and
// on Windows after a drive ("C:f.png"); 0 when path has neither.
size_t vorn_file_name_at(const std::string& path);

// The folder that holds path, as a name that opens it: "." when path names
// none, "/" for a name at the root; on Windows a drive keeps its root
// ("C:\f.png" is in "C:\", "C:f.png" in "C:", the drive's current folder).
std::string vorn_folder_of(const std::string& path);

// The names in folder dir, without "." and "..", in no particular order
// (on Windows every name, in UTF-8). False, names empty, when dir cannot be
// read.
bool vorn_folder_names(const std::string& dir, std::vector<std::string>& names);

// Whether anything (a link too, dangling or not) has the name path.
bool vorn_name_exists(const std::string& path);

// Whether path is a symbolic link; when it is, target is where it leads in
// full (false in resolved when it leads nowhere).
bool vorn_name_is_link(const std::string& path, std::string& target, bool& resolved);

#endif
