// Output names, formats, encoding and safe writes of vorn_cam_grab's frames.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2, O_TMPFILE, AT_EMPTY_PATH
#endif
#include "output.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "caption.h"
#include "console.h"
#include "vornProcess.h"
#include "common/options.h"
#include "vornEncode.h"
#include "vornWire.h"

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

void count_saved()
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    saved = saved + 1;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Every signal waits while this lives: the handler's name, the files on
// disk and the count of saved frames change together.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Twelve letters and digits (60 bits) from the system's random source; false
// (errno set) when it gives none.
bool random_word(std::string& out)
{
    static const char kLetters[] = "0123456789abcdefghijklmnopqrstuv";  // 32: each byte's low 5 bits
    unsigned char bytes[12];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0)
            got += (size_t)r;
    }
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

// Once a run: where others may write and no sticky bit stops them, anyone
// who may write the folder can rename any file in it, the saved ones too.
void warn_if_shared(const std::string& dir)
{
    static bool warned = false;
    struct stat st;
    if (warned || stat(dir.c_str(), &st) != 0)
        return;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        warned = true;
        grab_warn("the folder " + dir +
                  " may be written by other users and has no sticky bit: another user can replace the files saved "
                  "there once they are written");
    }
}

// The conversions strftime knows everywhere (C99 and POSIX), with the E and
// O modifiers; %% is a percent sign. %n and %t (a line end, a tab) have no
// place in a file name.
const char kStrftimeFields[] = "aAbBcCdDeFgGhHIjmMprRSTuUVwWxXyYzZ";

struct Format {
    GrabFormat format;
    const char* word;
    const char* extensions[2];
};

const Format kFormats[] = {
    {GRAB_PNG, "png", {".png", nullptr}},
    {GRAB_JPG, "jpg", {".jpg", ".jpeg"}},
    {GRAB_PGM, "pgm", {".pgm", nullptr}},
    {GRAB_PPM, "ppm", {".ppm", nullptr}},
};

}  // namespace

bool grab_format_by_word(const std::string& word, GrabFormat& out)
{
    for (const Format& f : kFormats)
        if (word == f.word || (f.format == GRAB_JPG && word == "jpeg")) {
            out = f.format;
            return true;
        }
    return false;
}

const char* grab_format_word(GrabFormat f)
{
    for (const Format& k : kFormats)
        if (k.format == f)
            return k.word;
    return "";
}

bool GrabOutputName::parse(const std::string& text, bool strftime_fields, std::string& why)
{
    GrabOutputName p;
    p.text_ = text;
    if (text == "-") {
        p.kind_ = STDOUT;
        *this = p;
        return true;
    }
    if (text.empty()) {
        why = "the output name is empty";
        return false;
    }
    if (strftime_fields) {
        // Every field is checked, so that only known conversions reach strftime.
        bool any = false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%')
                continue;
            size_t j = i + 1;
            if (j < text.size() && text[j] == '%') {
                i = j;
                continue;
            }
            if (j < text.size() && (text[j] == 'E' || text[j] == 'O'))
                ++j;
            if (j >= text.size() || !strchr(kStrftimeFields, text[j])) {
                why = "\"" + text + "\" has a field that strftime does not know";
                return false;
            }
            any = true;
            i = j;
        }
        p.kind_ = any ? TIMED : PLAIN;
        p.prefix_ = text;
        if (!any) {
            // %% alone: a plain name with percent signs.
            p.prefix_.clear();
            for (size_t i = 0; i < text.size(); ++i) {
                p.prefix_ += text[i];
                if (text[i] == '%')
                    ++i;
            }
        }
        *this = p;
        return true;
    }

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
    p.kind_ = fields ? NUMBERED : PLAIN;
    *this = p;
    return true;
}

std::string GrabOutputName::name(unsigned long frame, time_t when) const
{
    switch (kind_) {
    case NUMBERED: {
        // The field is at most 99 wide and the number at most 20 digits.
        char field[128];
        snprintf(field, sizeof field, conversion_.c_str(), frame);
        return prefix_ + field + suffix_;
    }
    case TIMED: {
        struct tm local;
        char out[PATH_MAX];
        if (!localtime_r(&when, &local))
            return "";
        size_t n = strftime(out, sizeof out, prefix_.c_str(), &local);
        return std::string(out, n);
    }
    case STDOUT:
        return "-";
    default:
        return prefix_;
    }
}

bool GrabOutputName::format(GrabFormat& out, std::string& why) const
{
    // The extension of the last component, fields left as written.
    std::string last = text_.substr(text_.rfind('/') == std::string::npos ? 0 : text_.rfind('/') + 1);
    size_t dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? "" : last.substr(dot);
    for (const Format& f : kFormats)
        for (const char* e : f.extensions)
            if (e && strcasecmp(ext.c_str(), e) == 0) {
                out = f.format;
                return true;
            }
    why = "\"" + text_ + "\" " + (ext.empty() ? "has no extension" : "has the extension " + ext) +
          "; the format follows it: .png, .jpg, .jpeg, .pgm or .ppm";
    return false;
}

bool GrabOutputName::highest_existing(unsigned long& number) const
{
    if (kind_ != NUMBERED || number_in_folder_name())
        return false;
    const std::string dir = dir_of(prefix_ + "0");
    const size_t slash = prefix_.rfind('/');
    const std::string head = slash == std::string::npos ? prefix_ : prefix_.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= head.size() + suffix_.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
            continue;
        // A field like %4d pads with blanks, %04d with zeros.
        std::string digits = name.substr(head.size(), name.size() - head.size() - suffix_.size());
        digits.erase(0, digits.find_first_not_of(' '));
        while (!digits.empty() && digits.back() == ' ')
            digits.pop_back();
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        unsigned long n;
        if (!vorn_number_arg(digits.c_str(), 0, ULONG_MAX / 2, n))
            continue;
        if (!found || n > number)
            number = n;
        found = true;
    }
    closedir(d);
    return found;
}

bool grab_name_fits(const std::string& path)
{
    if (path.empty() || path.size() >= PATH_MAX)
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

bool grab_folder_writable(const std::string& path, std::string& why)
{
    std::string dir = dir_of(path);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        why = "cannot write " + path + ": the folder " + dir + " does not exist";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "cannot write " + path + ": " + dir + " is not a folder";
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        why = "cannot write " + path + ": no permission to write in the folder " + dir + " (" + strerror(errno) + ")";
        return false;
    }
    return true;
}

bool grab_encode(GrabFormat format, const GrabLook& look, const GrabFrame& f, std::vector<unsigned char>& out,
                 bool& reencoded)
{
    reencoded = false;
    const int quality = look.quality;
    const bool caption = !look.title.empty() || !look.stamp.empty();
    // The board's stream keeps its blocks where it can.
    if (format == GRAB_JPG && f.type == COLOR_JPEG && !caption)
        return vorn_turn_jpeg(look.turn, f.stream, f.stream_size, quality, out, reencoded);
    if (look.turn != VORN_TURN_NONE || caption) {
        // Everything else is turned and captioned as pixels, then encoded
        // as it would have been; a caption on the board's JPEG means a new
        // encoding of its decoded picture.
        std::vector<unsigned char> pixels;
        GrabFrame g = f;
        if (!vorn_turn_pixels(look.turn, f.image, f.frame_width, f.width, f.height, f.channels, pixels, g.width,
                              g.height))
            return false;
        g.image = pixels.data();
        g.frame_width = g.width;
        if (caption && !grab_draw_caption(pixels.data(), g.width, g.height, g.channels, look.title, look.stamp))
            return false;
        if (format == GRAB_JPG && f.type == COLOR_JPEG)
            return vorn_encode_jpeg(g.image, g.width, g.width, g.height, g.channels, quality, out);
        GrabLook plain;
        plain.quality = quality;
        return grab_encode(format, plain, g, out, reencoded);
    }
    switch (format) {
    case GRAB_PNG:
        return vorn_encode_png(f.type, f.image, f.frame_width, f.width, f.height, out);
    case GRAB_JPG:
        return vorn_encode_frame_jpeg(f.type, f.image, f.frame_width, f.width, f.height, f.stream, f.stream_size,
                                      quality, out);
    case GRAB_PGM:
    case GRAB_PPM:
        return vorn_encode_pnm(f.type, f.image, f.frame_width, f.width, f.height, out);
    }
    return false;
}

int GrabOutputFile::begin(const std::string& path, bool force)
{
    drop();
    path_ = path;
    force_ = force;
    tmp_.clear();
    const std::string dir = dir_of(path);
    warn_if_shared(dir);

    // Without force, a file without a name: there is nothing in the
    // folder to plant or swap, and nothing for a crash to leave behind.
    // Linking it later needs /proc where the process lacks the capability.
    if (!force && access("/proc/self/fd", X_OK) == 0) {
        do
            fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return grab_fail(VORN_EXIT_FILE, "cannot write " + path + ": " + strerror(errno));
    }

    // Else a hidden file beside it, under a name nobody can foresee;
    // O_EXCL refuses whatever is there already (a link is not followed).
    // The temporary name is longer than the file's; a long name is cut so
    // that it still fits into a directory entry.
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int tries = 0; fd_ < 0 && tries < 100; ++tries) {
        std::string word;
        if (!random_word(word))
            return grab_fail(VORN_EXIT_FILE, "cannot write " + path + ": no random name for its temporary file (" +
                                                 strerror(errno) + ")");
        std::string tail = "." + std::to_string(getpid()) + "." + word + ".tmp";
        std::string tmp = dir + "/." + base.substr(0, NAME_MAX - 1 - tail.size()) + tail;
        if (tmp.size() >= sizeof tmp_name)
            return grab_fail(VORN_EXIT_FILE, "cannot write " + path + ": the name is too long");
        // Armed for the handler and made while signals wait: the handler
        // neither misses the file nor removes one that this run did not make.
        SignalsHeld held;
        publish_temp(tmp);
        do
            fd_ = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0) {
            tmp_ = tmp;
            break;
        }
        int err = errno;
        tmp_armed = 0;  // not ours
        if (err != EEXIST)
            return grab_fail(VORN_EXIT_FILE, "cannot write " + path + ": " + strerror(err));
    }
    if (fd_ < 0)
        return grab_fail(VORN_EXIT_FILE, "cannot write " + path + ": every temporary name drawn for it exists");

    struct stat st;
    if (fstat(fd_, &st) != 0) {
        int err = errno;
        drop();
        return grab_fail(VORN_EXIT_FILE, "cannot write " + path + ": " + strerror(err));
    }
    dev_ = (unsigned long long)st.st_dev;
    ino_ = (unsigned long long)st.st_ino;
    return VORN_EXIT_OK;
}

void GrabOutputFile::drop()
{
    if (fd_ < 0)
        return;
    if (!tmp_.empty()) {
        SignalsHeld held;
        if (names_file(tmp_, dev_, ino_))
            unlink(tmp_.c_str());
        tmp_armed = 0;
        tmp_.clear();
    }
    close(fd_);
    fd_ = -1;
}

int GrabOutputFile::finish(const unsigned char* data, size_t n)
{
    // Contents, on disk before the name appears.
    int err = 0;
    if (!vorn_write_all(fd_, data, n))
        err = errno;  // NOLINT(bugprone-branch-clone): two steps, one report
    else if (fsync(fd_) != 0)
        err = errno;
    if (err != 0) {
        drop();
        return grab_fail(VORN_EXIT_FILE, "cannot write " + path_ + ": " + strerror(err));
    }

    // The name, in one step, while the file is held open. fsync has
    // reported any write error, so the close after it has none to tell.
    int status = tmp_.empty() ? publish_unnamed() : publish_named();
    close(fd_);
    fd_ = -1;
    if (status != VORN_EXIT_OK)
        return status;

    // The directory entry itself, so a crash keeps the file.
    int dfd = open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return VORN_EXIT_OK;
}

// The file without a name gets path: the kernel refuses an existing one.
int GrabOutputFile::publish_unnamed()
{
    SignalsHeld held;
    if (link_descriptor(fd_, path_) != 0) {
        int err = errno;
        if (err == EEXIST)
            return grab_fail(VORN_EXIT_FILE_EXISTS, path_ + " exists; not overwritten (use --force)");
        return grab_fail(VORN_EXIT_FILE, "cannot write " + path_ + ": " + strerror(err));
    }
    saved = saved + 1;
    return VORN_EXIT_OK;
}

// The hidden file is renamed to path: with force over an existing file, so
// a reader sees the old file or the new one; without it an existing file
// stays, decided by the kernel (no check-then-act).
int GrabOutputFile::publish_named()
{
    SignalsHeld held;
    const std::string tmp = tmp_;
    tmp_armed = 0;
    tmp_.clear();
    // Where others may write the folder, they can rename the hidden file
    // away and put their own under its name: that one is not published.
    if (!names_file(tmp, dev_, ino_))
        return grab_fail(VORN_EXIT_FILE, "cannot write " + path_ + ": its temporary file " + tmp +
                                             " was replaced by another process; nothing was published");
    int r;
    if (force_) {
        r = rename(tmp.c_str(), path_.c_str());
    } else {
        r = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: linkat refuses an existing name too.
            r = link_descriptor(fd_, path_);
            if (r == 0 && names_file(tmp, dev_, ino_))
                unlink(tmp.c_str());
        }
    }
    if (r != 0) {
        int err = errno;
        if (names_file(tmp, dev_, ino_))
            unlink(tmp.c_str());
        if (err == EEXIST)
            return grab_fail(VORN_EXIT_FILE_EXISTS, path_ + " exists; not overwritten (use --force)");
        return grab_fail(VORN_EXIT_FILE, "cannot write " + path_ + ": " + strerror(err));
    }
    // The name can still be swapped between the check and the rename: what
    // the rename put at path must be this file.
    if (!names_file(path_, dev_, ino_))
        return grab_fail(VORN_EXIT_FILE, "cannot write " + path_ + ": its temporary file " + tmp +
                                             " was replaced by another process as it was renamed; " + path_ +
                                             " holds that process's file");
    saved = saved + 1;
    return VORN_EXIT_OK;
}

int grab_output_to_stdout(const unsigned char* data, size_t n)
{
    // Straight to the descriptor: nothing else goes to standard output then.
    if (!grab_stdout_ok())
        return VORN_EXIT_STDOUT;
    if (!vorn_write_all(STDOUT_FILENO, data, n)) {
        grab_warn(std::string("cannot write to standard output: ") + strerror(errno));
        return VORN_EXIT_STDOUT;
    }
    count_saved();
    return VORN_EXIT_OK;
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
