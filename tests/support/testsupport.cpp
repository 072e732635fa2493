/*
 * Runs programs and looks at their windows on behalf of the tests. Child forks a program with its
 * standard streams on pipes; pump reads what it prints and notices end of file, and the wait
 * functions call pump in short slices until their deadline. Xvfb starts a display server and puts
 * its number in DISPLAY, which the window functions then open, so a display must be up before they
 * are called. Those functions go through with_window, which searches the window tree by title and
 * retries until the time is up.
 */
#include "testsupport.h"

// gtest first: X11 defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <sstream>

namespace vorntest {

// The caller appends the command to these words. sh -c takes the first word after its script as $0
// and the rest as $@, so target must stay last: with /dev/pts/5 and then "prog -x", the shell
// binds /dev/pts/5 and runs "prog -x". The exec lets the command replace the shell, so its exit
// status comes through unchanged.
std::vector<std::string> with_com1_as(const std::string& device)
{
    char real[PATH_MAX];
    // A symbolic link is followed to the device it names; a path that does not resolve is passed
    // on as given.
    std::string target = realpath(device.c_str(), real) ? real : device;
    // unshare's mount namespace is private: the bind is seen by the command only.
    return {"/usr/bin/unshare",
            "--mount",
            "/bin/sh",
            "-c",
            "{ [ -e /dev/ttyS0 ] || mknod -m 600 /dev/ttyS0 c 4 64; } && mount --bind \"$0\" /dev/ttyS0 2>/dev/null "
            "|| exit 77; exec \"$@\"",
            target};
}

Child::~Child()
{
    // SIGKILL cannot be caught, so the blocking waitpid after it ends. A child already reaped by
    // wait_exit is left alone, since its pid may belong to another process by then.
    if (pid_ > 0 && !done_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_fd_, err_fd_})
        if (fd >= 0)
            ::close(fd);
}

// argv, behind the wrapper of VORN_TEST_WRAP when argv[0] is named in
// VORN_TEST_WRAP_ONLY.
static std::vector<std::string> wrapped(const std::vector<std::string>& argv)
{
    const char* wrap = getenv("VORN_TEST_WRAP");
    const char* only = getenv("VORN_TEST_WRAP_ONLY");
    if (argv.empty() || !wrap || !only)
        return argv;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "/opt/bin/prog" gives "prog".
    const std::string base = argv[0].substr(argv[0].rfind('/') + 1);
    std::istringstream names(only);
    bool named = false;
    for (std::string name; names >> name;)
        named = named || name == base;
    if (!named)
        return argv;
    std::vector<std::string> line;
    std::istringstream words(wrap);
    for (std::string w; words >> w;)
        line.push_back(w);
    // The whole of argv follows the wrapper's words, program path included, so the wrapper gets
    // the command as its last arguments.
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

bool Child::start(const std::vector<std::string>& argv_asked, Stdin in)
{
    int pin[2], pout[2], perr[2];
    // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
    // back end of file. The copies that dup2 makes below do not carry the flag, so the program
    // keeps its streams.
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC))
        return false;
    const std::vector<std::string> argv = wrapped(argv_asked);
    std::vector<char*> args;
    // args points into the strings of argv, which therefore has to live, unchanged, until the
    // exec.
    for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        if (in == STDIN_PIPE) {
            dup2(pin[0], 0);
        } else {
            int fd = ::open("/dev/null", O_RDONLY);
            dup2(fd, 0);
        }
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // The default action, whatever the test runner set.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        // A blocked signal mask survives exec, so it is emptied here; otherwise a signal sent by
        // Child::signal could stay pending.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execv does not search PATH. When it fails, the child ends with status 127, while start
        // has already returned true in the parent.
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    in_ = pin[1];
    out_fd_ = pout[0];
    err_fd_ = perr[0];
    if (in != STDIN_PIPE)
        close_stdin();
    return true;
}

void Child::write_stdin(const std::string& text)
{
    if (in_ < 0)
        return;
    const char* p = text.data();
    size_t left = text.size();
    // A pipe may take less than was offered, so the loop goes on from where the last write
    // stopped. An interrupted write is repeated; another error drops the rest without telling the
    // caller.
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= (size_t)n;
    }
}

void Child::close_stdin()
{
    if (in_ >= 0)
        ::close(in_);
    // The -1 makes a second call, a later write_stdin and the destructor pass over the closed
    // descriptor.
    in_ = -1;
}

// Waits once for output and takes at most one buffer from each ready stream, so callers loop. Both
// streams are served together, so a child that fills stderr is not stuck while the caller waits
// for stdout.
void Child::pump(double timeout_s)
{
    struct pollfd fds[2];
    int nfds = 0;
    if (out_fd_ >= 0)
        fds[nfds++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0)
        fds[nfds++] = {err_fd_, POLLIN, 0};
    if (nfds == 0) {
        // With both streams closed there is nothing to poll; a sleep of at most 10 ms keeps
        // wait_exit from spinning until the child is reaped.
        if (timeout_s > 0)
            usleep((useconds_t)(timeout_s * 1e6 < 10000 ? timeout_s * 1e6 : 10000));
        return;
    }
    int ms = (int)(timeout_s * 1000);
    if (poll(fds, nfds, ms < 0 ? 0 : ms) <= 0)
        return;
    for (int i = 0; i < nfds; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // A stream closed earlier in this loop has -1 in its field, which matches no polled
        // descriptor, so the other stream is still told apart correctly.
        bool is_out = fds[i].fd == out_fd_;
        if (n > 0) {
            (is_out ? out_ : err_).append(buf, (size_t)n);
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
        }
    }
}

bool Child::wait_stdout(const std::string& text, double timeout_s)
{
    double end = now_s() + timeout_s;
    while (out_.find(text) == std::string::npos) {
        double left = end - now_s();
        if (left <= 0 || (out_fd_ < 0 && err_fd_ < 0))
            return out_.find(text) != std::string::npos;
        pump(left < 0.05 ? left : 0.05);
    }
    return true;
}

bool Child::wait_exit(double timeout_s)
{
    double end = now_s() + timeout_s;
    for (;;) {
        if (!done_) {
            int st;
            // WNOHANG lets the loop go on reading; a child blocked on a full pipe could not exit
            // otherwise. done_ then keeps the pid from being waited for again.
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                done_ = true;
                signalled_ = WIFSIGNALED(st);
                // SIGKILL, number 9, gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        // An early return needs the exit and the end of both streams, so output still in the pipes
        // is collected. If a grandchild holds a pipe open, the loop runs to the deadline and then
        // returns done_.
        if (done_ && out_fd_ < 0 && err_fd_ < 0)
            return true;
        double left = end - now_s();
        if (left <= 0)
            return done_;
        pump(left < 0.02 ? left : 0.02);
    }
}

void Child::signal(int signo)
{
    if (pid_ > 0 && !done_)
        kill(pid_, signo);
}

Result run(const std::vector<std::string>& argv, double timeout_s, const std::string& input, bool input_eof)
{
    Result r;
    Child c;
    // A failed start is told by the Result's initial status of -1 and empty output.
    if (!c.start(argv, Child::STDIN_PIPE))
        return r;
    c.write_stdin(input);
    if (input_eof)
        c.close_stdin();
    // On a time-out the child is killed, and the second wait reaps it and gathers what it had
    // printed.
    if (!c.wait_exit(timeout_s))
        c.signal(SIGKILL), c.wait_exit(5);
    r.status = c.status();
    r.out = c.out();
    r.err = c.err();
    return r;
}

Xvfb::~Xvfb()
{
    stop();
}

bool Xvfb::start()
{
    int p[2];
    // Made without close-on-exec, because the server inherits the write end across exec and
    // reports its display number there.
    if (pipe(p))
        return false;
    pid_ = fork();
    if (pid_ == 0) {
        ::close(p[0]);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(p[1]);
        // With -displayfd the server picks a free display and writes its number and a newline once
        // it is ready. -noreset keeps it from resetting when the last client leaves, which happens
        // between calls of with_window.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
               (char*)nullptr);
        _exit(127);
    }
    ::close(p[1]);
    std::string num;
    char ch;
    struct pollfd pfd = {p[0], POLLIN, 0};
    double end = now_s() + 20;
    // Looks in slices of 200 ms for up to 20 s. The parent's write end is closed by now, so a
    // server that fails to start shows as end of file and leaves num empty.
    while (now_s() < end && poll(&pfd, 1, 200) >= 0) {
        if (!(pfd.revents & (POLLIN | POLLHUP)))
            continue;
        ssize_t n = ::read(p[0], &ch, 1);
        if (n <= 0 || ch == '\n')
            break;
        num += ch;
    }
    ::close(p[0]);
    if (num.empty())
        return false;
    display_ = ":" + num;
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
}

void Xvfb::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // Forgetting the pid makes the later stop from the destructor do nothing after TearDown's.
        pid_ = -1;
    }
}

namespace {
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(server.start()) << "Xvfb did not start (is it installed?)"; }
    void TearDown() override { server.stop(); }
    Xvfb server;
};
}  // namespace

// Must be called before RUN_ALL_TESTS, which runs SetUp ahead of the tests. gtest owns the
// registered environment and deletes it; the static flag keeps a repeated call from adding a
// second server.
void use_private_display()
{
    static bool done = false;
    if (!done)
        ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);
    done = true;
}

namespace {

// Xlib's default handler ends the process on an error. A window can vanish between being listed
// and being queried, and with this handler the query just fails. It is set for the whole process
// and stays in place.
int ignore_x_errors(Display*, XErrorEvent*)
{
    return 0;
}

// Depth-first search for a viewable window with that WM_NAME.
Window find_titled(Display* d, Window w, const std::string& title)
{
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool same = title == name;
        XFree(name);
        XWindowAttributes a;
        // A window with the right title that is not viewable does not end the search; its children
        // are still looked at.
        if (same && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
            return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; i++)
        found = find_titled(d, kids[i], title);
    if (kids)
        XFree(kids);
    return found;
}

// Looks at least once, even with timeout_s 0. When f returns false the search starts anew after 20
// ms, so f may run several times and must bear that.
bool with_window(const std::string& title, double timeout_s, const std::function<bool(Display*, Window)>& f)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    XSetErrorHandler(ignore_x_errors);
    bool ok = false;
    double end = now_s() + timeout_s;
    for (;;) {
        Window w = find_titled(d, DefaultRootWindow(d), title);
        if (w && f(d, w)) {
            ok = true;
            break;
        }
        if (now_s() >= end)
            break;
        usleep(20000);
    }
    XCloseDisplay(d);
    return ok;
}

// The number of zero bits below a colour mask: 0xFF0000 gives 16. The test for 0 keeps an empty
// mask from looping forever.
int shift_of(unsigned long mask)
{
    int s = 0;
    while (mask && !(mask & 1))
        mask >>= 1, s++;
    return s;
}

}  // namespace

bool grab_window(const std::string& title, Shot& shot, double timeout_s)
{
    return with_window(title, timeout_s, [&](Display* d, Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a))
            return false;
        // A failure here, as for a window partly off the screen, returns false and makes
        // with_window try again.
        XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img)
            return false;
        shot.width = a.width;
        shot.height = a.height;
        shot.rgb.assign((size_t)a.width * a.height * 3, 0);
        int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
        for (int y = 0; y < a.height; y++)
            for (int x = 0; x < a.width; x++) {
                unsigned long px = XGetPixel(img, x, y);
                unsigned char* o = &shot.rgb[((size_t)y * a.width + x) * 3];
                // Channels are shifted down but not scaled, which suits 8-bit masks: with
                // 0xFF0000, 0xFF00 and 0xFF the pixel 0x123456 gives 0x12, 0x34, 0x56.
                o[0] = (unsigned char)((px & img->red_mask) >> rs);
                o[1] = (unsigned char)((px & img->green_mask) >> gs);
                o[2] = (unsigned char)((px & img->blue_mask) >> bs);
            }
        XDestroyImage(img);
        return true;
    });
}

bool wait_window(const std::string& title, const std::function<bool(const Shot&)>& pred, double timeout_s, Shot* last)
{
    Shot shot;
    double end = now_s() + timeout_s;
    for (;;) {
        // Time-out 0 means one look a round, so the deadline is kept here. last is filled before
        // pred is asked, which leaves the caller the failing picture.
        bool got = grab_window(title, shot, 0);
        if (got && last)
            *last = shot;
        if (got && pred(shot))
            return true;
        if (now_s() >= end)
            return false;
        usleep(20000);
    }
}

bool unmap_and_map_window(const std::string& title)
{
    return with_window(title, 5, [](Display* d, Window w) {
        XUnmapWindow(d, w);
        XSync(d, False);
        XWindowAttributes a;
        // Waits up to 250 x 20 ms = 5 s for the window to be gone from view before it is mapped
        // again.
        for (int i = 0; i < 250 && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable; i++)
            usleep(20000);
        // The server keeps no copy of an unmapped window's content: once
        // mapped again, the window shows only what its program repaints.
        XMapWindow(d, w);
        XSync(d, False);
        return true;
    });
}

bool window_mapped(const std::string& title)
{
    return with_window(title, 0, [](Display*, Window) { return true; });
}

bool close_window(const std::string& title)
{
    return with_window(title, 2, [](Display* d, Window w) {
        XEvent e;
        memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window. The
        // result tells that the request was sent, not that the window closed.
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
        return true;
    });
}

bool write_png(const std::string& path, const Shot& shot)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so this branch releases everything opened so
    // far.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, shot.width, shot.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < shot.height; y++)
        png_write_row(png, const_cast<unsigned char*>(shot.at(0, y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose writes out what is still buffered, so a full disk can show up here first.
    return fclose(f) == 0;
}

TempDir::TempDir()
{
    // mkdtemp writes the name into this array. If it fails, path_ stays empty and the destructor
    // removes nothing.
    char tmpl[] = "/tmp/vorntest-XXXXXX";
    if (mkdtemp(tmpl))
        path_ = tmpl;
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

}  // namespace vorntest

namespace vorntest {

pid_t this_thread_id()
{
    return (pid_t)syscall(SYS_gettid);
}

bool wait_thread_polling(pid_t tid, double timeout_s)
{
    const double end = now_s() + timeout_s;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (;;) {
        FILE* f = fopen(path.c_str(), "r");
        long call = -1;
        if (f) {
            // The file starts with the number of the system call the thread is blocked in, or the
            // word "running", which does not parse and counts as -1. So does a thread that has
            // ended, which is then waited for until the deadline.
            if (fscanf(f, "%ld", &call) != 1)
                call = -1;
            fclose(f);
        }
        if (call == SYS_ppoll || call == SYS_poll)
            return true;
        if (now_s() >= end)
            return false;
        usleep(1000);
    }
}

}  // namespace vorntest
