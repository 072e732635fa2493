// vorn_cam_grab: captures frames from the Vorn-CAM board into files, without
// a window, and says in words why a run failed. It drives the board exactly
// as vorn_cam_serial does (same driver, same line settings); only the
// delivery of the frame differs: a PNG of the frame the reader would show,
// or the board's JPEG stream as received.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <glob.h>
#include <grp.h>
#include <limits.h>
#include <png.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "vornCAM.h"
#include "vornProcess.h"

#define PROGRAM_NAME "vorn_cam_grab"

namespace {

// Exit statuses; docs/grab.md has the same table.
enum {
    EXIT_OK = 0,
    EXIT_DAMAGED_JPEG = 1,  // set by the JPEG library's fatal error, not by this code
    EXIT_NO_DEVICE = 2,
    EXIT_PERMISSION = 3,
    EXIT_BUSY = 4,
    EXIT_OPEN = 5,
    EXIT_NO_ECHO = 6,
    EXIT_BAD_ECHO = 7,
    EXIT_TIMEOUT = 8,
    EXIT_READ = 9,
    EXIT_FRAME = 10,
    EXIT_WRITE = 11,
    EXIT_FILE_EXISTS = 12,
    EXIT_FILE = 13,
    EXIT_SHORT_FRAME = 14,
    EXIT_STDOUT = 15,
    EXIT_USAGE = 64
};

const unsigned long kBaud = 38400;
const double kLineBytesPerSecond = kBaud / 10.0;  // 8N1: ten bits a byte
const unsigned kLineTimeoutMs = 10000;            // what the serial layer sets
const unsigned long kMaxCount = 999999999;        // -n; also the widest number of an endless run

const char kUsage[] =
    "Usage: " PROGRAM_NAME " [options] [port]\n"
    "       " PROGRAM_NAME " --list-ports [path...]\n"
    "Captures frames from the Vorn-CAM board into files.\n"
    "\n"
    "  -t TYPE        gray2, gray4, gray8, rgb12, rgb16 or jpeg (default jpeg)\n"
    "  -r RES         small, medium or large (default small)\n"
    "  -n COUNT       frames to capture (default 1; 0: until Ctrl-C)\n"
    "  --video        configure the board for a continuous stream\n"
    "  --snap         configure the board for single snapshots (default)\n"
    "  -o PATTERN     output file names, with one frame-number field such as %04d\n"
    "                 (default frame-%04d.png); a .jpg or .jpeg name with -t jpeg\n"
    "                 keeps the board's JPEG stream as received\n"
    "  --force        overwrite existing files\n"
    "  --list-ports   list the serial ports (and the paths given) and whether\n"
    "                 each can be opened now\n"
    "  --timeout MS   shorten the line's 10000 ms time-outs to about MS ms, for\n"
    "                 diagnosis and tests\n"
    "  -h, --help     print this text\n"
    "\n"
    "port: comN names /dev/ttyS(N-1); anything else is a device path (default com1).\n";

// --- State shared with the signal handler and the exit hook -----------------

VornCAM driver;

// The temporary file of the frame being written. The name is filled in while
// tmp_armed is 0, and the handler reads it only while tmp_armed is 1.
char tmp_name[PATH_MAX];
volatile sig_atomic_t tmp_armed = 0;
volatile sig_atomic_t decoding_frame = 0;  // number of the frame in get_image (JPEG), else 0
volatile sig_atomic_t status_line_open = 0;
volatile sig_atomic_t frames_saved = 0;

void put_fd(int fd, const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= (size_t)n;
    }
}

// Decimal without stdio, for the handler.
void put_number(int fd, unsigned long v)
{
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do
        *--p = (char)('0' + v % 10);
    while ((v /= 10) != 0);
    put_fd(fd, p);
}

// The signals that end a run cleanly: the temporary file goes, the port is
// closed, the status is 128 + the signal's number. Signals of a fault
// (SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE) keep their default action.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

void stop_signal_set(sigset_t* set)
{
    sigemptyset(set);
    for (int signo : kStopSignals)
        sigaddset(set, signo);
}

void drop_temp_file()
{
    if (tmp_armed)
        unlink(tmp_name);
}

void on_signal(int signo)
{
    drop_temp_file();
    driver.close();
    if (status_line_open)
        put_fd(STDOUT_FILENO, "\n");
    put_fd(STDERR_FILENO, PROGRAM_NAME ": interrupted; ");
    put_number(STDERR_FILENO, (unsigned long)frames_saved);
    put_fd(STDERR_FILENO, " frame(s) saved\n");
    _exit(128 + signo);
}

// The JPEG library ends the process with exit(1) from inside get_image after
// printing its message; this names the frame under it.
void at_exit()
{
    drop_temp_file();
    if (decoding_frame == 0)
        return;
    if (status_line_open)
        put_fd(STDOUT_FILENO, "\n");
    put_fd(STDERR_FILENO, PROGRAM_NAME ": damaged JPEG frame ");
    put_number(STDERR_FILENO, (unsigned long)decoding_frame);
    put_fd(STDERR_FILENO, ": the JPEG library's message is above\n");
}

// --- Messages --------------------------------------------------------------

int stdout_errno = 0;  // why the first write to standard output failed

// Flushes standard output. Its first failure is reported at once; the run
// goes on (the frames are what counts) and ends with EXIT_STDOUT.
void flush_stdout()
{
    int r = fflush(stdout);
    if ((r != 0 || ferror(stdout)) && stdout_errno == 0) {
        stdout_errno = r != 0 && errno != 0 ? errno : EIO;
        fprintf(stderr, "%s: cannot write to standard output: %s\n", PROGRAM_NAME, strerror(stdout_errno));
    }
}

// The status to end with, once everything is written: a failed standard
// output fails a run that was otherwise fine.
int stdout_status(int status)
{
    flush_stdout();
    return stdout_errno != 0 && status == EXIT_OK ? EXIT_STDOUT : status;
}

void end_status_line()
{
    if (status_line_open) {
        fputs("\n", stdout);
        flush_stdout();
        status_line_open = 0;
    }
}

int fail(int status, const std::string& message)
{
    end_status_line();
    fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str());
    return status;
}

int usage_error(const std::string& message)
{
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM_NAME, message.c_str(), PROGRAM_NAME);
    return EXIT_USAGE;
}

// --- Ports -----------------------------------------------------------------

// The device a port name opens, as the serial layer maps it.
std::string port_path(const std::string& name)
{
    if ((name.compare(0, 3, "com") == 0 || name.compare(0, 3, "COM") == 0) && name.size() > 3 &&
        name.size() <= 9 && name[3] >= '1' && name[3] <= '9' &&
        name.find_first_not_of("0123456789", 3) == std::string::npos)
        return "/dev/ttyS" + std::to_string(strtoul(name.c_str() + 3, nullptr, 10) - 1);
    return name;
}

std::string port_label(const std::string& name)
{
    std::string path = port_path(name);
    return path == name ? name : path + " (" + name + ")";
}

std::string process_name(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = '\0';
    fclose(f);
    std::string name = buf;
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Who holds the device: the owner of a lock on it (/proc/locks), else every
// other process with it open (/proc/*/fd). Best effort: other users'
// processes are invisible without privilege. Empty when nobody is found.
std::string port_holders(const std::string& path)
{
    struct stat dev;
    if (stat(path.c_str(), &dev) != 0)
        return "";
    std::vector<pid_t> pids;

    FILE* locks = fopen("/proc/locks", "re");
    if (locks) {
        char line[256];
        while (fgets(line, sizeof line, locks)) {
            long pid;
            unsigned maj, min;
            unsigned long ino;
            // "1: FLOCK  ADVISORY  WRITE 7686 00:1b:3 0 EOF"; waiters start with "->".
            if (strstr(line, "->"))
                continue;
            if (sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%lu", &pid, &maj, &min, &ino) == 4 &&
                makedev(maj, min) == dev.st_dev && ino == dev.st_ino && pid != getpid())
                pids.push_back((pid_t)pid);
        }
        fclose(locks);
    }

    if (pids.empty()) {
        DIR* proc = opendir("/proc");
        if (proc) {
            struct dirent* e;
            while ((e = readdir(proc)) != nullptr) {
                char* end;
                long pid = strtol(e->d_name, &end, 10);
                if (*end != '\0' || pid <= 0 || pid == getpid())
                    continue;
                std::string fds = std::string("/proc/") + e->d_name + "/fd";
                DIR* d = opendir(fds.c_str());
                if (!d)
                    continue;
                struct dirent* f;
                while ((f = readdir(d)) != nullptr) {
                    struct stat st;
                    if (f->d_name[0] != '.' && stat((fds + "/" + f->d_name).c_str(), &st) == 0 &&
                        S_ISCHR(st.st_mode) && st.st_rdev == dev.st_rdev) {
                        pids.push_back((pid_t)pid);
                        break;
                    }
                }
                closedir(d);
            }
            closedir(proc);
        }
    }

    std::string text;
    for (pid_t pid : pids) {
        if (!text.empty())
            text += ", ";
        std::string name = process_name(pid);
        text += (name.empty() ? "pid " : name + " (pid ") + std::to_string(pid) + (name.empty() ? "" : ")");
    }
    return text;
}

// Why the device refuses this user, with the group that would grant access.
std::string permission_advice(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    struct group* g = getgrgid(st.st_gid);
    std::string group = g ? g->gr_name : std::to_string(st.st_gid);
    if ((st.st_mode & 0060) == 0060)
        return "add yourself to the group " + group + " (sudo usermod -aG " + group +
               " $USER, then log in again)";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    return "mode " + std::string(mode) + " grants no group access; ask the administrator to allow it";
}

std::string busy_text(const std::string& path)
{
    std::string who = port_holders(path);
    return "busy, held by another program" + (who.empty() ? std::string(" (could not tell which)") : ": " + who);
}

// The diagnosis of a failed open of path, from its errno.
int open_failure(const std::string& name, int err)
{
    std::string path = port_path(name), label = port_label(name);
    switch (err) {
    case ENOENT:
        return fail(EXIT_NO_DEVICE, label + ": no such device (is it plugged in? see --list-ports)");
    case EACCES:
    case EPERM:
        return fail(EXIT_PERMISSION, label + ": permission denied; " + permission_advice(path));
    case EBUSY:
    case EWOULDBLOCK:
        return fail(EXIT_BUSY, label + ": " + busy_text(path));
    default:
        return fail(EXIT_OPEN, label + ": cannot open or set up the port: " + strerror(err));
    }
}

// What opening path now would give, without changing the line's settings
// and without keeping any lock.
std::string port_state(const std::string& path)
{
    int fd;
    do
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        switch (errno) {
        case ENOENT: return "missing";
        case EACCES:
        case EPERM: return "permission denied; " + permission_advice(path);
        case EBUSY: return busy_text(path);
        case EIO:
        case ENXIO:
        case ENODEV: return "no hardware";
        default: return std::string("cannot open: ") + strerror(errno);
        }
    }
    std::string state = "available";
    int lines;
    if (ioctl(fd, TIOCMGET, &lines) != 0 && errno == EIO)
        state = "no hardware";
    else if (!isatty(fd))
        state = "not a terminal";
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        state = errno == EWOULDBLOCK ? busy_text(path) : "available";
    else
        flock(fd, LOCK_UN);
    close(fd);
    return state;
}

int list_ports(const std::vector<std::string>& extra)
{
    std::vector<std::string> paths;
    for (const char* pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/serial/by-id/*"}) {
        glob_t g;
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i)
                paths.push_back(g.gl_pathv[i]);
        globfree(&g);
    }
    // /dev/ttyS10 after /dev/ttyS9.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        size_t i = a.find_first_of("0123456789"), j = b.find_first_of("0123456789");
        if (i != std::string::npos && i == j && a.compare(0, i, b, 0, j) == 0 &&
            a.find_first_not_of("0123456789", i) == std::string::npos &&
            b.find_first_not_of("0123456789", j) == std::string::npos)
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        return a < b;
    });
    for (const std::string& e : extra)
        paths.push_back(port_path(e));

    for (const std::string& path : paths) {
        std::string shown = path;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            shown += realpath(path.c_str(), real) ? std::string(" -> ") + real : std::string(" -> (dangling)");
        }
        printf("%-32s %s\n", shown.c_str(), port_state(path).c_str());
    }
    if (paths.empty())
        printf("no serial ports found\n");
    return EXIT_OK;
}

// --- Output names ----------------------------------------------------------

// A file-name pattern: literal text around exactly one integer field.
struct Pattern {
    std::string prefix, suffix, conversion;  // a %d conversion built from the user's flags and width
    bool jpeg = false;                 // .jpg/.jpeg: keep the stream
    // The name in full: the field is at most 99 wide and the number 20 digits.
    std::string name(unsigned long frame) const
    {
        char field[128];
        snprintf(field, sizeof field, conversion.c_str(), frame);
        return prefix + field + suffix;
    }
};

// Whether the system can take path as a file name: no component over
// NAME_MAX bytes, the whole under PATH_MAX with its terminating null.
bool name_fits(const std::string& path)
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

// Parses text; false with a reason. Only %% and one %[flags][width]d, i or u
// are accepted, and the field is rebuilt from its parts, so the user's text
// never reaches printf as a format.
bool parse_pattern(const std::string& text, Pattern& out, std::string& why)
{
    Pattern p;
    int fields = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string& into = fields ? p.suffix : p.prefix;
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
        p.conversion = "%" + flags + width + "lu";
        i = j;
    }
    if (fields == 0) {
        why = "\"" + text + "\" has no frame-number field like %04d";
        return false;
    }
    size_t dot = p.suffix.rfind('.');
    if (dot != std::string::npos && p.suffix.find('/', dot) == std::string::npos) {
        std::string ext = p.suffix.substr(dot);
        p.jpeg = strcasecmp(ext.c_str(), ".jpg") == 0 || strcasecmp(ext.c_str(), ".jpeg") == 0;
    }
    out = p;
    return true;
}

// --- Writing files ---------------------------------------------------------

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

struct PngSink {
    int fd;
    int err;
};

void png_write_cb(png_structp png, png_bytep data, png_size_t n)
{
    PngSink* sink = (PngSink*)png_get_io_ptr(png);
    if (!write_all(sink->fd, data, n)) {
        sink->err = errno;
        png_error(png, "write failed");
    }
}

void png_flush_cb(png_structp) {}

// The top left width x height pixels of a frame whose rows are frame_width
// pixels long, as an 8-bit gray or RGB PNG on fd; false with errno set.
bool write_png(int fd, const unsigned char* frame, unsigned frame_width, unsigned width, unsigned height,
               unsigned channel)
{
    PngSink sink = {fd, 0};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        errno = ENOMEM;
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        errno = sink.err ? sink.err : EIO;
        return false;
    }
    png_set_write_fn(png, &sink, png_write_cb, png_flush_cb);
    png_set_IHDR(png, info, width, height, 8, channel == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < height; ++y)
        png_write_row(png, (png_const_bytep)(frame + (size_t)y * frame_width * channel));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// One output file, written completely or not at all: begin() creates a
// temporary file beside it before the frame is asked for, finish() fills it,
// flushes it to disk and renames it into place (refusing to replace unless
// force), drop() removes it. The handler removes it too, whenever a signal
// lands between begin() and the rename. Each returns an exit status; the
// message is printed here.
struct OutputFile {
    std::string path, tmp;
    int fd = -1;
};

std::string dir_of_path(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void drop_file(OutputFile& f)
{
    if (f.fd < 0)
        return;
    close(f.fd);
    f.fd = -1;
    unlink(f.tmp.c_str());
    tmp_armed = 0;
}

int begin_file(OutputFile& f, const std::string& path)
{
    f.path = path;
    std::string dir = dir_of_path(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary name is longer than the file's; a long name is cut so
    // that it still fits into a directory entry (the pid keeps it unique).
    std::string tail = "." + std::to_string(getpid()) + ".tmp";
    f.tmp = dir + "/." + base.substr(0, NAME_MAX - 1 - tail.size()) + tail;
    if (f.tmp.size() >= sizeof tmp_name)
        return fail(EXIT_FILE, path + ": name too long");

    // Publish the name to the handler, then create the file.
    tmp_armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(tmp_name, f.tmp.c_str(), f.tmp.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tmp_armed = 1;
    do
        f.fd = open(f.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) {
        int err = errno;
        tmp_armed = 0;  // not ours
        return fail(EXIT_FILE, "cannot create " + f.tmp + ": " + strerror(err));
    }
    return EXIT_OK;
}

template <typename Fill>
int finish_file(OutputFile& f, unsigned long frame, bool force, Fill fill)
{
    const std::string& path = f.path;
    const std::string& tmp = f.tmp;

    // 1. Contents, on disk before the name appears.
    int err = 0;
    if (!fill(f.fd))
        err = errno;
    else if (fsync(f.fd) != 0)
        err = errno;
    if (close(f.fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    f.fd = -1;
    if (err != 0) {
        unlink(tmp.c_str());
        tmp_armed = 0;
        return fail(EXIT_FILE, "cannot write " + path + ": " + strerror(err));
    }

    // 2. The name. Without --force an existing file stays, decided by the
    // kernel in the same step (no check-then-act). Signals wait until the
    // file and the count of saved frames agree.
    sigset_t stop, old;
    stop_signal_set(&stop);
    sigprocmask(SIG_BLOCK, &stop, &old);
    int r;
    if (force) {
        r = rename(tmp.c_str(), path.c_str());
    } else {
        r = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
            r = link(tmp.c_str(), path.c_str());
            if (r == 0)
                unlink(tmp.c_str());
        }
    }
    if (r != 0) {
        err = errno;
        unlink(tmp.c_str());
        tmp_armed = 0;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (err == EEXIST)
            return fail(EXIT_FILE_EXISTS, path + " exists; not overwritten (use --force)");
        return fail(EXIT_FILE, "cannot rename " + tmp + " to " + path + ": " + strerror(err));
    }
    tmp_armed = 0;
    frames_saved = (sig_atomic_t)frame;
    sigprocmask(SIG_SETMASK, &old, nullptr);

    // 3. The directory entry itself, so a crash keeps the file.
    int dfd = open(dir_of_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return EXIT_OK;
}

// The stream from its start marker through its end marker: the driver keeps
// the fill bytes after it, the file does not. The end is found as the driver
// found it: the first 0xD9 after a 0xFF, past the start marker.
size_t jpeg_length(const unsigned char* s, size_t n)
{
    for (size_t i = 3; i < n; ++i)
        if (s[i - 1] == 0xFF && s[i] == 0xD9)
            return i + 1;
    return n;
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// --- Capture ---------------------------------------------------------------

struct Options {
    unsigned char type = COLOR_JPEG;
    unsigned char res = RES_SMALL;
    unsigned long count = 1;
    bool video = false;
    bool force = false;
    unsigned timeout_ms = 0;
    Pattern pattern;
    std::string port = "com1";
};

int capture_failure(const Options& o, unsigned long frame, uint32_t code)
{
    std::string label = port_label(o.port);
    std::string which = "frame " + std::to_string(frame);
    switch (code) {
    case ERR_NO_DATA:
        return fail(EXIT_TIMEOUT, "time-out while receiving " + which + " on " + label +
                                      ": the board stopped sending");
    case ERR_READ:
        return fail(EXIT_READ, "read failed while receiving " + which + " on " + label +
                                   ": the line hung up or reported an error");
    case ERR_WRITE:
        return fail(EXIT_WRITE, "cannot send the capture command for " + which + " on " + label);
    case ERR_JPEG:
        return fail(EXIT_FRAME, which + " does not fit the frame or did not decode");
    default:
        return fail(EXIT_FRAME, which + ": capture failed with driver code " + std::to_string(code));
    }
}

void show_progress(bool tty, const Options& o, unsigned long frame, const std::string& file, double elapsed,
                   unsigned long long bytes)
{
    double fps = elapsed > 0 ? frame / elapsed : 0;
    double bps = elapsed > 0 ? bytes / elapsed : 0;
    double share = 100.0 * bps / kLineBytesPerSecond;
    std::string of = o.count ? "/" + std::to_string(o.count) : "";
    if (tty) {
        printf("\rframe %lu%s  %.2f fps  %.0f B/s  %.0f%% of the line  %s\033[K", frame, of.c_str(), fps, bps,
               share, file.c_str());
        status_line_open = 1;
    } else {
        printf("frame %lu%s %s: %.2f fps, %.0f B/s, %.0f%% of the line\n", frame, of.c_str(), file.c_str(), fps,
               bps, share);
    }
    flush_stdout();
}

int grab(const Options& o)
{
    // 1. Settings, then the line's time-outs, which the open applies.
    if (!driver.set_image_type(o.type, o.res, o.video))
        return fail(EXIT_USAGE, "bad image settings, driver code " + std::to_string(driver.get_error()));
    driver.set_baud_rate_pc(kBaud);
    if (o.timeout_ms)
        vorn_platform_set_timeout_divisor(kLineTimeoutMs / o.timeout_ms);
    unsigned w = driver.get_width(), h = driver.get_height(), c = driver.get_channel();

    // 2. Fail before touching the board when a finite run would hit an
    // existing file; the rename decides in any case.
    if (!o.force && o.count && o.count <= 100000) {
        for (unsigned long k = 1; k <= o.count; ++k) {
            std::string name = o.pattern.name(k);
            struct stat st;
            if (lstat(name.c_str(), &st) == 0)
                return fail(EXIT_FILE_EXISTS, name + " exists; not overwritten (use --force)");
        }
    }

    bool tty = isatty(STDOUT_FILENO);
    printf("%s %ux%u %s on %s\n", o.type == COLOR_JPEG ? "jpeg" : o.type <= COLOR_GRAY8 ? "gray" : "rgb", w, h,
           o.video ? "video" : "snap", port_label(o.port).c_str());
    flush_stdout();

    // 3. Connect; the open's errno tells the cause.
    errno = 0;
    if (!driver.connect(o.port.c_str())) {
        int err = errno;
        if (driver.get_error() != ERR_OPEN_PORT)
            return fail(EXIT_OPEN, "cannot connect, driver code " + std::to_string(driver.get_error()));
        return open_failure(o.port, err);
    }

    // 4. Configure (the driver writes "Loading image settings ... ").
    if (!driver.configure(o.port.c_str())) {
        fputs("failed\n", stdout);
        flush_stdout();
        switch (driver.get_error()) {
        case ERR_NO_DATA:
            return fail(EXIT_NO_ECHO, "no echo from the board on " + port_label(o.port) +
                                          " (check the cable, the board's power and the port)");
        case ERR_BAD_ACK:
            return fail(EXIT_BAD_ECHO, "wrong echo from the board on " + port_label(o.port) +
                                           " (is another program talking to the board?)");
        case ERR_READ:
            return fail(EXIT_READ, "read failed while waiting for the board's echo on " + port_label(o.port) +
                                       ": the line hung up or reported an error");
        case ERR_WRITE:
            return fail(EXIT_WRITE, "cannot send the configuration command on " + port_label(o.port));
        default:
            return fail(EXIT_OPEN, "configuration failed, driver code " + std::to_string(driver.get_error()));
        }
    }
    fputs("done\n", stdout);
    flush_stdout();

    // 5. Frames.
    unsigned long long bytes = 0;
    double t0 = now_s();
    for (unsigned long frame = 1; o.count == 0 || frame <= o.count; ++frame) {
        // The file exists, hidden, before the frame is asked for: a folder
        // that cannot take it stops the run before the board sends.
        std::string name = o.pattern.name(frame);
        OutputFile file;
        int status = begin_file(file, name);
        if (status != EXIT_OK)
            return status;

        unsigned char* image = nullptr;
        decoding_frame = o.type == COLOR_JPEG ? (sig_atomic_t)frame : 0;
        bool ok = driver.get_image(image);
        decoding_frame = 0;
        if (!ok) {
            drop_file(file);
            return capture_failure(o, frame, driver.get_error());
        }

        // A raw frame that stopped short would be saved black past its end.
        unsigned long received = driver.get_received();
        unsigned long packed = vorn_wire_packed_size(o.type, w, h);
        if (o.type != COLOR_JPEG && received < packed) {
            drop_file(file);
            return fail(EXIT_SHORT_FRAME, "short frame " + std::to_string(frame) + " on " + port_label(o.port) +
                                              ": " + std::to_string(received) + " of " + std::to_string(packed) +
                                              " bytes arrived, then the board stopped sending");
        }
        bytes += received;

        unsigned long stream_size = 0;
        const unsigned char* stream = driver.get_stream(stream_size);

        if (o.pattern.jpeg) {
            size_t n = jpeg_length(stream, stream_size);
            status = finish_file(file, frame, o.force, [&](int fd) { return write_all(fd, stream, n); });
        } else {
            // A JPEG picture may be smaller than the frame; the file holds
            // the picture alone, as decoded (top left, rows at the frame's width).
            unsigned pw, ph;
            driver.get_picture_size(pw, ph);
            status = finish_file(file, frame, o.force, [&](int fd) { return write_png(fd, image, w, pw, ph, c); });
        }
        if (status != EXIT_OK)
            return status;
        show_progress(tty, o, frame, name, now_s() - t0, bytes);
    }
    end_status_line();
    return EXIT_OK;
}

bool parse_count(const char* s, unsigned long max, unsigned long& out)
{
    char* end;
    errno = 0;
    if (!isdigit((unsigned char)*s))
        return false;
    unsigned long v = strtoul(s, &end, 10);
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything opens a file: a closed standard stream must not become
    // the serial port or an output file.
    if (!vorn_guard_std_streams())
        return EXIT_STDOUT;
    enum { O_VIDEO = 256, O_SNAP, O_FORCE, O_LIST, O_TIMEOUT };
    static const option longopts[] = {{"video", no_argument, nullptr, O_VIDEO},
                                      {"snap", no_argument, nullptr, O_SNAP},
                                      {"force", no_argument, nullptr, O_FORCE},
                                      {"list-ports", no_argument, nullptr, O_LIST},
                                      {"timeout", required_argument, nullptr, O_TIMEOUT},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    Options o;
    std::string pattern = "frame-%04d.png";
    bool list = false;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":t:r:n:o:h", longopts, nullptr)) != -1) {
        switch (c) {
        case 't': {
            static const struct {
                const char* word;
                unsigned char code;
            } types[] = {{"gray2", COLOR_GRAY2}, {"gray4", COLOR_GRAY4}, {"gray8", COLOR_GRAY8},
                         {"rgb12", COLOR_RGB12}, {"rgb16", COLOR_RGB16}, {"jpeg", COLOR_JPEG}};
            o.type = 0;
            for (auto& t : types)
                if (strcmp(optarg, t.word) == 0)
                    o.type = t.code;
            if (!o.type)
                return usage_error(std::string("unknown image type \"") + optarg +
                                   "\" (gray2, gray4, gray8, rgb12, rgb16 or jpeg)");
            break;
        }
        case 'r':
            if (strcmp(optarg, "small") == 0)
                o.res = RES_SMALL;
            else if (strcmp(optarg, "medium") == 0)
                o.res = RES_MEDIUM;
            else if (strcmp(optarg, "large") == 0)
                o.res = RES_LARGE;
            else
                return usage_error(std::string("unknown resolution \"") + optarg + "\" (small, medium or large)");
            break;
        case 'n':
            if (!parse_count(optarg, kMaxCount, o.count))
                return usage_error(std::string("bad frame count \"") + optarg + "\"");
            break;
        case 'o': pattern = optarg; break;
        case O_VIDEO: o.video = true; break;
        case O_SNAP: o.video = false; break;
        case O_FORCE: o.force = true; break;
        case O_LIST: list = true; break;
        case O_TIMEOUT: {
            unsigned long ms;
            if (!parse_count(optarg, kLineTimeoutMs, ms) || ms == 0)
                return usage_error(std::string("bad time-out \"") + optarg + "\" (1 to 10000 ms)");
            o.timeout_ms = (unsigned)ms;
            break;
        }
        case 'h': fputs(kUsage, stdout); return stdout_status(EXIT_OK);
        case ':': return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
        default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    std::vector<std::string> rest(argv + optind, argv + argc);
    if (list)
        return stdout_status(list_ports(rest));
    if (rest.size() > 1)
        return usage_error("more than one port given");
    if (rest.size() == 1)
        o.port = rest[0];

    std::string why;
    if (!parse_pattern(pattern, o.pattern, why))
        return usage_error(why);
    // Every name of the run, up to its widest frame number, must be taken
    // in full: a cut name would put every frame into one file.
    if (!name_fits(o.pattern.name(o.count ? o.count : kMaxCount)))
        return usage_error("\"" + pattern + "\" makes file names longer than the system takes (" +
                           std::to_string(NAME_MAX) + " bytes a name, " + std::to_string(PATH_MAX - 1) +
                           " a path)");
    if (o.pattern.jpeg && o.type != COLOR_JPEG)
        return usage_error("\"" + pattern + "\" names JPEG files, which only -t jpeg delivers; raw frames are "
                           "saved as PNG");

    // A signal ignored at the start stays ignored (nohup's SIGHUP).
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    stop_signal_set(&sa.sa_mask);
    for (int signo : kStopSignals) {
        struct sigaction was;
        if (sigaction(signo, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signo, &sa, nullptr) != 0) {
            perror(PROGRAM_NAME ": sigaction");
            return EXIT_OPEN;
        }
    }
    atexit(at_exit);
    return stdout_status(grab(o));
}
