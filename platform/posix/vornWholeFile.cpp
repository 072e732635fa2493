// Files written whole or not at all, on POSIX (Linux: O_TMPFILE, linkat,
// renameat2).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2, O_TMPFILE, AT_EMPTY_PATH
#endif
#include "vornWholeFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "vornProcess.h"
#include "vornStop.h"

namespace {

// The temporary file of the file in progress, for the stop handler. The
// name is filled in while tmp_armed is 0, and the handler reads it only
// while tmp_armed is 1.
char tmp_name[PATH_MAX];
volatile sig_atomic_t tmp_armed = 0;
volatile sig_atomic_t published = 0;

void arm_temp(const std::string& tmp)
{
    tmp_armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(tmp_name, tmp.c_str(), tmp.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tmp_armed = 1;
}

std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Twelve letters and digits (60 bits) from the system's random source; false
// (errno set) when it gives none.
bool random_word(std::string& out)
{
    static const char kLetters[] = "0123456789abcdefghijklmnopqrstuv";  // 32: each byte's low 5 bits
    unsigned char bytes[12];
    if (!vorn_random_bytes(bytes, sizeof bytes))
        return false;
    out.clear();
    for (unsigned char b : bytes)
        out += kLetters[b & 31];
    return true;
}

// Whether name itself (a link is not followed) is the file dev/ino. The
// file is held open meanwhile, so its inode number cannot pass to another.
bool names_file(const std::string& name, unsigned long long dev, unsigned long long ino)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && (unsigned long long)st.st_dev == dev &&
           (unsigned long long)st.st_ino == ino;
}

// Gives the open file fd the name to, which must not exist (linkat never
// replaces). -1 with errno on failure, EEXIST when to exists.
int link_descriptor(int fd, const std::string& to)
{
    if (linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)
        return -1;
    // AT_EMPTY_PATH wants CAP_DAC_READ_SEARCH; the descriptor's entry in
    // /proc does the same for anyone.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

VornFileResult failed(std::string& why, const std::string& words)
{
    why = words;
    return VornFileResult::failed;
}

VornFileResult failed_errno(std::string& why, int err)
{
    return failed(why, strerror(err));
}

}  // namespace

VornFileResult VornWholeFile::begin(const std::string& path, bool replace, std::string& why)
{
    drop();
    path_ = path;
    replace_ = replace;
    tmp_.clear();
    why.clear();
    const std::string dir = dir_of(path);
    int fd = -1;

    // Without replacing, a file without a name: there is nothing in the
    // folder to plant or swap, and nothing for a crash to leave behind.
    // Linking it later needs /proc where the process lacks the capability.
    if (!replace && access("/proc/self/fd", X_OK) == 0) {
        do
            fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return failed_errno(why, errno);
    }

    // Else a hidden file beside it, under a name nobody can foresee;
    // O_EXCL refuses whatever is there already (a link is not followed).
    // The temporary name is longer than the file's; a long name is cut so
    // that it still fits into a directory entry.
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        std::string word;
        if (!random_word(word))
            return failed(why, std::string("no random name for its temporary file (") + strerror(errno) + ")");
        std::string tail = "." + std::to_string(getpid()) + "." + word + ".tmp";
        std::string tmp = dir + "/." + base.substr(0, NAME_MAX - 1 - tail.size()) + tail;
        if (tmp.size() >= sizeof tmp_name)
            return failed(why, "the name is too long");
        // Armed for the handler and made while it waits: the handler
        // neither misses the file nor removes one that this run did not make.
        VornStopHeld held;
        arm_temp(tmp);
        do
            fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            tmp_ = tmp;
            break;
        }
        int err = errno;
        tmp_armed = 0;  // not ours
        if (err != EEXIST)
            return failed_errno(why, err);
    }
    if (fd < 0)
        return failed(why, "every temporary name drawn for it exists");
    fd_ = fd;

    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        drop();
        return failed_errno(why, err);
    }
    dev_ = (unsigned long long)st.st_dev;
    ino_ = (unsigned long long)st.st_ino;
    return VornFileResult::ok;
}

void VornWholeFile::drop()
{
    if (fd_ < 0)
        return;
    if (!tmp_.empty()) {
        VornStopHeld held;
        if (names_file(tmp_, dev_, ino_))
            unlink(tmp_.c_str());
        tmp_armed = 0;
        tmp_.clear();
    }
    close((int)fd_);
    fd_ = -1;
}

VornFileResult VornWholeFile::write(const void* data, size_t n, std::string& why)
{
    if (fd_ < 0)
        return failed_errno(why, EBADF);
    if (!vorn_write_all((int)fd_, data, n)) {
        int err = errno;
        drop();
        return failed_errno(why, err);
    }
    return VornFileResult::ok;
}

VornFileResult VornWholeFile::finish(std::string& why)
{
    why.clear();
    if (fd_ < 0)
        return failed_errno(why, EBADF);
    // Contents on disk before the name appears.
    if (fsync((int)fd_) != 0) {
        int err = errno;
        drop();
        return failed_errno(why, err);
    }

    // The name, in one step, while the file is held open. fsync has
    // reported any write error, so the close after it has none to tell.
    VornFileResult result = tmp_.empty() ? publish_unnamed(why) : publish_named(why);
    close((int)fd_);
    fd_ = -1;
    if (result != VornFileResult::ok)
        return result;

    // The directory entry itself, so a crash keeps the file.
    int dfd = open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return VornFileResult::ok;
}

// The file without a name gets path: the kernel refuses an existing one.
VornFileResult VornWholeFile::publish_unnamed(std::string& why)
{
    VornStopHeld held;
    if (link_descriptor((int)fd_, path_) != 0) {
        int err = errno;
        if (err == EEXIST)
            return VornFileResult::exists;
        return failed_errno(why, err);
    }
    published = published + 1;
    return VornFileResult::ok;
}

// The hidden file is renamed to path: when replacing, over an existing
// file, so a reader sees the old file or the new one; else an existing file
// stays, decided by the kernel (no check-then-act).
VornFileResult VornWholeFile::publish_named(std::string& why)
{
    VornStopHeld held;
    const std::string tmp = tmp_;
    tmp_armed = 0;
    tmp_.clear();
    // Where others may write the folder, they can rename the hidden file
    // away and put their own under its name: that one is not published.
    if (!names_file(tmp, dev_, ino_))
        return failed(why, "its temporary file " + tmp + " was replaced by another process; nothing was published");
    int r;
    if (replace_) {
        r = rename(tmp.c_str(), path_.c_str());
    } else {
        r = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: linkat refuses an existing name too.
            r = link_descriptor((int)fd_, path_);
            if (r == 0 && names_file(tmp, dev_, ino_))
                unlink(tmp.c_str());
        }
    }
    if (r != 0) {
        int err = errno;
        if (names_file(tmp, dev_, ino_))
            unlink(tmp.c_str());
        if (err == EEXIST)
            return VornFileResult::exists;
        return failed_errno(why, err);
    }
    // The name can still be swapped between the check and the rename: what
    // the rename put at path must be this file.
    if (!names_file(path_, dev_, ino_))
        return failed(why, "its temporary file " + tmp + " was replaced by another process as it was renamed; " +
                               path_ + " holds that process's file");
    published = published + 1;
    return VornFileResult::ok;
}

void vorn_whole_file_drop_signal_safe()
{
    if (tmp_armed)
        unlink(tmp_name);
}

unsigned long vorn_whole_files_published()
{
    return (unsigned long)published;
}

VornFolderState vorn_folder_state(const std::string& dir, std::string& error)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return VornFolderState::missing;
    if (!S_ISDIR(st.st_mode))
        return VornFolderState::not_folder;
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = strerror(errno);
        return VornFolderState::not_writable;
    }
    return VornFolderState::ok;
}

bool vorn_folder_shared(const std::string& dir)
{
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
}

bool vorn_file_readable_by_others(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH));
}

bool vorn_is_folder_separator(char ch)
{
    return ch == '/';
}

size_t vorn_file_name_at(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string vorn_folder_of(const std::string& path)
{
    return dir_of(path);
}

char vorn_name_refused_char(const std::string& path)
{
    (void)path;
    return '\0';  // every byte but '/', which ends the name
}

bool vorn_folder_names(const std::string& dir, std::vector<std::string>& names)
{
    names.clear();
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    // readdir gives no error but by errno, and ends the same way otherwise.
    errno = 0;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
        errno = 0;
    }
    const bool whole = errno == 0;
    closedir(d);
    if (!whole)
        names.clear();
    return whole;
}

bool vorn_name_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool vorn_name_is_link(const std::string& path, std::string& target, bool& resolved)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    char real[PATH_MAX];
    resolved = realpath(path.c_str(), real) != nullptr;
    target = resolved ? real : "";
    return true;
}
