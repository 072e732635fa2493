// vorn_cam_serve --hash-password: the line of a password file, made from a
// pipe and on a terminal, that htpasswd and the server accept.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "boardsim.h"
#include "servetest.h"
#include "simrig.h"
#include "testsupport.h"

using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace servetest;
using vorntest::Sim;

// --- Making a password file's line ------------------------------------------

// What --hash-password printed and said, through a pipe.
Result hash_password(const std::string& user, const std::string& input)
{
    return vorntest::run({kServe, "--hash-password", user}, 60, input);
}

// True when htpasswd itself finds password right for user in line.
bool htpasswd_accepts(const TempDir& dir, const std::string& line, const std::string& user, const std::string& password)
{
    std::string path = dir.path() + "/check";
    std::ofstream(path, std::ios::trunc) << line;
    return vorntest::run({"/usr/bin/htpasswd", "-vb", path, user, password}).status == 0;
}

// The password with its last byte changed: within the 72 that bcrypt reads.
std::string wrong(std::string password)
{
    password.back() ^= 1;
    return password;
}

// Read once from a pipe: the line is the user's and a bcrypt hash of cost 12
// of the first line alone, which htpasswd accepts and the server lets in;
// what the file could not hold, an empty or missing password, and one
// longer than bcrypt reads are refused with the usage status.
TEST(ServeHashPassword, FromAPipeMakesALineHtpasswdAndTheServerAccept)
{
    TempDir dir;
    struct Made {
        std::string user, input, password;
    } made[] = {
        {"alice", "apple pie\n", "apple pie"},
        {"carol", "c0rn:flakes", "c0rn:flakes"},  // a colon, no line end
        {"dave", "first\r\nsecond\n", "first"},   // a CR LF line, and the first only
        {"erin", std::string(72, 'x') + "\n", std::string(72, 'x')},
    };
    std::string file;
    for (const Made& m : made) {
        SCOPED_TRACE(m.user);
        Result r = hash_password(m.user, m.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string head = m.user + ":$2y$12$";
        ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        EXPECT_EQ(r.out.size(), m.user.size() + 1 + 60 + 1) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_TRUE(htpasswd_accepts(dir, r.out, m.user, m.password)) << r.out;
        EXPECT_FALSE(htpasswd_accepts(dir, r.out, m.user, wrong(m.password))) << r.out;
        file += r.out;
    }
    // A new salt each time.
    EXPECT_NE(hash_password("alice", "apple pie\n").out, hash_password("alice", "apple pie\n").out);

    const std::string path = dir.path() + "/users";
    std::ofstream(path) << file;
    Sim sim(paced(460800));
    ASSERT_TRUE(sim.up());
    Server s;
    ASSERT_TRUE(s.start_on_loopback({"--auth-file", path, sim.dev()})) << s.child.err();
    EXPECT_EQ(curl({}, s("/status.json")).status, 401);
    for (const Made& m : made) {
        SCOPED_TRACE(m.user);
        EXPECT_EQ(curl({"--user", m.user + ":" + m.password}, s("/status.json")).status, 200);
        EXPECT_EQ(curl({"--user", m.user + ":" + wrong(m.password)}, s("/status.json")).status, 401);
    }

    struct Refused {
        std::string user, input, message;
    } refused[] = {
        {"a:b", "pw\n", "bad user name \"a:b\": a password file's user name"},
        {"a\nb", "pw\n", "bad user name \"a\nb\""},
        {"a\rb", "pw\n", "bad user name \"a\rb\""},
        {"", "pw\n", "bad user name \"\""},
        {"#admin", "pw\n", "bad user name \"#admin\""},
        {"alice", "", "no password given: standard input ended; nothing was written\n"},
        {"alice", "\n", "the password is empty; nothing was written\n"},
        {"alice", std::string(73, 'x') + "\n", "the password is longer than 72 bytes"},
        {"alice", std::string(5000, 'x'), "the password is longer than 72 bytes"},
    };
    for (const Refused& k : refused) {
        SCOPED_TRACE(k.user + " " + k.input.substr(0, 10));
        Result r = hash_password(k.user, k.input);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.out, "");
        const std::string want = "vorn_cam_serve: " + k.message;
        EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
    }
    Result port = vorntest::run({kServe, "--hash-password", "alice", "com1"}, 30, "pw\n");
    EXPECT_EQ(port.status, 64);
    EXPECT_EQ(port.err, "vorn_cam_serve: --hash-password takes no port\nTry 'vorn_cam_serve --help'.\n");
}

// --hash-password with its standard input and error on a pseudo-terminal,
// its standard output a pipe: the terminal as a user's, the program in its
// foreground, so that Ctrl-C typed there is SIGINT.
class HashOnTerminal {
public:
    ~HashOnTerminal()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, out_})
            if (fd >= 0)
                close(fd);
    }
    bool start(const std::string& user)
    {
        int p[2];
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || pipe(p) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(p[1], 1);
            dup2(slave_, 2);
            for (int fd : {master_, slave_, p[0], p[1]})
                if (fd > 2)
                    close(fd);
            signal(SIGINT, SIG_DFL);
            execl(kServe.c_str(), kServe.c_str(), "--hash-password", user.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        return pid_ > 0;
    }
    // Reads the terminal until text was shown or timeout_s passed.
    bool wait_shown(const std::string& text, double timeout_s)
    {
        for (double end = vorntest::now_s() + timeout_s; shown_.find(text) == std::string::npos;) {
            if (vorntest::now_s() > end)
                return false;
            pump();
        }
        return true;
    }
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Waits for the end, reading both sides; true when it came.
    bool wait_exit(double timeout_s)
    {
        for (double end = vorntest::now_s() + timeout_s; !done_ && vorntest::now_s() < end;)
            pump();
        return done_;
    }
    // Whether the terminal echoes what is typed.
    bool echoes() const
    {
        termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    const std::string& shown() const { return shown_; }
    const std::string& out() const { return outs_; }
    int status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int signal_ended() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

private:
    void pump()
    {
        pollfd fds[2] = {{master_, POLLIN, 0}, {out_, POLLIN, 0}};
        if (poll(fds, 2, 100) > 0) {
            char buf[512];
            ssize_t n;
            if ((fds[0].revents & POLLIN) && (n = read(master_, buf, sizeof buf)) > 0)
                shown_.append(buf, (size_t)n);
            if ((fds[1].revents & POLLIN) && (n = read(out_, buf, sizeof buf)) > 0)
                outs_.append(buf, (size_t)n);
        }
        if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
            done_ = true;
            char buf[512];
            ssize_t n;
            while ((n = read(out_, buf, sizeof buf)) > 0)
                outs_.append(buf, (size_t)n);
        }
    }
    int master_ = -1, slave_ = -1, out_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
    std::string shown_, outs_;
};

// On a terminal the password is asked for twice and never shown; the echo
// is back on after, also when the passwords differ and when Ctrl-C ends
// the program at a prompt.
TEST(ServeHashPassword, OnATerminalAsksTwiceWithoutEcho)
{
    TempDir dir;
    const std::string first = "Password for alice: ", again = "The same again: ";
    struct Case {
        const char* name;
        std::string second;  // typed at the second prompt
        int status, signal;
        std::string err;  // shown after the second prompt's line end
    } cases[] = {
        {"same", "apple pie\n", 0, 0, ""},
        {"differ", "apple pies\n", 64, 0, "vorn_cam_serve: the passwords differ; nothing was written\r\n"},
        {"ctrl-c", "apple\x03", -1, SIGINT, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HashOnTerminal t;
        ASSERT_TRUE(t.start("alice"));
        ASSERT_TRUE(t.wait_shown(first, 30)) << t.shown();
        EXPECT_FALSE(t.echoes());
        t.type("apple pie\n");
        ASSERT_TRUE(t.wait_shown(again, 30)) << t.shown();
        t.type(k.second);
        ASSERT_TRUE(t.wait_exit(60)) << t.shown();
        EXPECT_EQ(t.status(), k.status) << t.shown();
        EXPECT_EQ(t.signal_ended(), k.signal) << t.shown();
        EXPECT_TRUE(t.echoes()) << "the terminal's echo was left off";
        // The typed line ends show (ECHONL), never the characters.
        EXPECT_EQ(t.shown().find("apple"), std::string::npos) << t.shown();
        if (k.signal == 0) {
            EXPECT_EQ(t.shown(), first + "\r\n" + again + "\r\n" + k.err);
        }
        if (k.status == 0) {
            EXPECT_TRUE(htpasswd_accepts(dir, t.out(), "alice", "apple pie")) << t.out();
        } else {
            EXPECT_EQ(t.out(), "");
        }
    }
}

}  // namespace
