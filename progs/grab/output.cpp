// File-name patterns and safe writes of vorn_cam_grab's frames.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2
#endif
#include "output.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>

#include "console.h"

namespace {

// The temporary file of the frame in progress, for the signal handler. The
// name is filled in while tmp_armed is 0, and the handler reads it only
// while tmp_armed is 1.
char tmp_name[PATH_MAX];
volatile sig_atomic_t tmp_armed = 0;
volatile sig_atomic_t saved = 0;

void publish_temp(const std::string& tmp)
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

bool write_all(int fd, const unsigned char* data, size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, data, n);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += k;
        n -= (size_t)k;
    }
    return true;
}

}  // namespace

bool GrabPattern::parse(const std::string& text, std::string& why)
{
    GrabPattern p;
    p.text_ = text;
    int fields = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string& into = fields ? p.suffix_ : p.prefix_;
        if (text[i] != '%') {
            into += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            into += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        std::string flags;
        while (j < text.size() && strchr("0-", text[j]))
            flags += text[j++];
        size_t w = j;
        while (j < text.size() && isdigit((unsigned char)text[j]))
            ++j;
        std::string width = text.substr(w, j - w);
        if (j >= text.size() || !strchr("diu", text[j]) || width.size() > 2) {
            why = "\"" + text + "\" has a field other than one integer field like %04d";
            return false;
        }
        if (++fields > 1) {
            why = "\"" + text + "\" has more than one frame-number field";
            return false;
        }
        p.conversion_ = "%" + flags + width + "lu";
        i = j;
    }
    if (fields == 0) {
        why = "\"" + text + "\" has no frame-number field like %04d";
        return false;
    }
    size_t dot = p.suffix_.rfind('.');
    if (dot != std::string::npos && p.suffix_.find('/', dot) == std::string::npos) {
        std::string ext = p.suffix_.substr(dot);
        p.jpeg_ = strcasecmp(ext.c_str(), ".jpg") == 0 || strcasecmp(ext.c_str(), ".jpeg") == 0;
    }
    *this = p;
    return true;
}

std::string GrabPattern::name(unsigned long frame) const
{
    // The field is at most 99 wide and the number at most 20 digits.
    char field[128];
    snprintf(field, sizeof field, conversion_.c_str(), frame);
    return prefix_ + field + suffix_;
}

bool grab_name_fits(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash - start > NAME_MAX)
            return false;
        start = slash + 1;
    }
    return true;
}

int GrabOutputFile::begin(const std::string& path)
{
    drop();
    path_ = path;
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary name is longer than the file's; a long name is cut so
    // that it still fits into a directory entry (the pid keeps it unique).
    std::string tail = "." + std::to_string(getpid()) + ".tmp";
    tmp_ = dir_of(path) + "/." + base.substr(0, NAME_MAX - 1 - tail.size()) + tail;
    if (tmp_.size() >= sizeof tmp_name)
        return grab_fail(GRAB_FILE, path + ": name too long");

    // Published to the handler before it exists, so that no moment is left
    // in which it exists unknown to the handler.
    publish_temp(tmp_);
    do
        fd_ = open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        int err = errno;
        tmp_armed = 0;  // not ours
        return grab_fail(GRAB_FILE, "cannot create " + tmp_ + ": " + strerror(err));
    }
    return GRAB_OK;
}

void GrabOutputFile::drop()
{
    if (fd_ < 0)
        return;
    close(fd_);
    fd_ = -1;
    unlink(tmp_.c_str());
    tmp_armed = 0;
}

int GrabOutputFile::finish(const unsigned char* data, size_t n, bool force)
{
    // 1. Contents, on disk before the name appears.
    int err = 0;
    if (!write_all(fd_, data, n))
        err = errno;
    else if (fsync(fd_) != 0)
        err = errno;
    if (close(fd_) != 0 && err == 0 && errno != EINTR)
        err = errno;
    fd_ = -1;
    if (err != 0) {
        unlink(tmp_.c_str());
        tmp_armed = 0;
        return grab_fail(GRAB_FILE, "cannot write " + path_ + ": " + strerror(err));
    }

    // 2. The name. Without force an existing file stays, decided by the
    // kernel in the same step (no check-then-act). Signals wait until the
    // file and the count of saved files agree.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    int r;
    if (force) {
        r = rename(tmp_.c_str(), path_.c_str());
    } else {
        r = renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
            r = link(tmp_.c_str(), path_.c_str());
            if (r == 0)
                unlink(tmp_.c_str());
        }
    }
    if (r != 0) {
        err = errno;
        unlink(tmp_.c_str());
        tmp_armed = 0;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (err == EEXIST)
            return grab_fail(GRAB_FILE_EXISTS, path_ + " exists; not overwritten (use --force)");
        return grab_fail(GRAB_FILE, "cannot rename " + tmp_ + " to " + path_ + ": " + strerror(err));
    }
    tmp_armed = 0;
    saved = saved + 1;
    sigprocmask(SIG_SETMASK, &old, nullptr);

    // 3. The directory entry itself, so a crash keeps the file.
    int dfd = open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return GRAB_OK;
}

void grab_output_drop_signal_safe()
{
    if (tmp_armed)
        unlink(tmp_name);
}

unsigned long grab_output_saved()
{
    return (unsigned long)saved;
}
