// Benchmark of vorn_cam_serve: a board of our own on a pseudo-terminal that
// notes when the last byte of each frame went onto the line (and writes the
// frame's number into the frame itself, so that a part's frame is known
// whichever server sent it), the real server as a child process and, beside
// it in the same run, the baseline servers of this folder, the same job done
// the simplest fast ways: one thread and epoll for every client (with and
// without a full decode of each frame), and one thread per client. Stream
// clients from many loopback addresses, read by a few threads with epoll,
// note when the last byte of each part arrived. Reports, per line speed and
// number of clients, for every server and as ratios: the server's CPU time
// per part sent, the capture rate against the rate with no client, frame
// latency (line to client), whether every client sees the newest frames,
// memory and threads. Then hostile
// clients: slow requests from one address and from many, GETs with a body
// that never ends, a flood of requests that never read under a low
// descriptor limit, and a flood of wrong passwords; how many new clients
// are served meanwhile, whether a viewer keeps its frames, and the server's
// CPU and memory. Last, wrk's kept connections from one address, as a
// reverse proxy keeps them.
//   vorn_bench_serve SERVER_BINARY BASELINE_BINARY EPOLL_BINARY [seconds-per-phase-at-38400]
//                    [seconds-per-hostile-phase]
// VORN_BENCH_HOSTILE_ONLY=1 runs only the hostile clients and wrk; any
// other value only the hostile loads whose description holds it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "streamviewer.h"
#include "vornClock.h"

namespace {

void sleep_until(double t)
{
    double left = t - vorn_now_s();
    if (left > 0) {
        timespec ts = {(time_t)left, (long)((left - (time_t)left) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

// Offset in every frame of its number on the board (4 bytes, high first),
// the data of a comment segment right after the start marker.
const size_t kTagAt = 6;

// The number a part's body carries at kTagAt, or 0 when it has none.
unsigned long tag_of(const unsigned char* body)
{
    if (body[2] != 0xFF || body[3] != 0xFE)
        return 0;
    return (unsigned long)body[6] << 24 | (unsigned long)body[7] << 16 | (unsigned long)body[8] << 8 | body[9];
}

// The board: answers the configuration command with its echo and every
// capture command with the same small JPEG frame, its number in a comment,
// paced to the line or not. It can be held, so that the servers catch up.
class Board {
public:
    bool open()
    {
        int slave;
        if (openpty(&master_, &slave, name_, nullptr, nullptr) != 0)
            return false;
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);  // the server opens it by name
        vornsim::Picture pic = vornsim::test_pattern(80, 64, 3, 7);
        std::vector<uint8_t> jpeg = vornsim::compress_jpeg(pic, 75);
        const uint8_t comment[8] = {0xFF, 0xFE, 0x00, 0x06, 0, 0, 0, 0};
        frame_.assign(jpeg.begin(), jpeg.begin() + 2);
        frame_.insert(frame_.end(), comment, comment + sizeof comment);
        frame_.insert(frame_.end(), jpeg.begin() + 2, jpeg.end());
        while (frame_.size() % 4)
            frame_.push_back(0);  // fill to a multiple of 4, as the board does
        thread_ = std::thread(&Board::serve, this);
        return true;
    }
    ~Board()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (master_ >= 0)
            close(master_);
    }
    const char* device() const { return name_; }
    void set_baud(unsigned baud) { baud_ = baud; }  // 0: as fast as the pseudo-terminal takes it
    size_t frame_bytes() const { return frame_.size(); }
    // Time the k-th frame's last byte was written (k from 1), or 0.
    double sent_at(unsigned long k)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return k >= 1 && k <= sent_.size() ? sent_[k - 1] : 0;
    }
    unsigned long frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.size();
    }
    // While held, a capture command waits for its answer.
    void hold(bool on) { hold_ = on; }
    // Waits until nothing has gone onto the line for 100 ms, at most
    // timeout_s; false when the line did not fall quiet. A server started
    // after it finds no answer meant for the one before.
    bool settle(double timeout_s = 3)
    {
        double end = vorn_now_s() + timeout_s, quiet_since = vorn_now_s();
        while (vorn_now_s() < end) {
            if (writing_)
                quiet_since = vorn_now_s();
            else if (vorn_now_s() - quiet_since >= 0.1)
                return true;
            usleep(5000);
        }
        return false;
    }

private:
    void write_all(const uint8_t* p, size_t n)
    {
        unsigned baud = baud_;
        double start = vorn_now_s();
        size_t done = 0;
        while (done < n && !stop_) {
            size_t chunk = baud ? std::min<size_t>(16, n - done) : n - done;
            // A chunk is handed over when its last byte would have left a
            // real line, so the last write is when the frame is complete.
            if (baud)
                sleep_until(start + (done + chunk) * 10.0 / baud);
            ssize_t w = write(master_, p + done, chunk);
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    usleep(100);
                    continue;
                }
                return;
            }
            done += (size_t)w;
        }
    }

    void serve()
    {
        uint8_t cmd[4];
        size_t have = 0;
        while (!stop_) {
            pollfd pfd = {master_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            ssize_t n = read(master_, cmd + have, sizeof cmd - have);
            if (n <= 0) {
                usleep(10000);  // the server has the device closed
                continue;
            }
            have += (size_t)n;
            if (have < 4)
                continue;
            have = 0;
            if (cmd[0] == 0xAA && cmd[1] == 0xCC) {
                writing_ = true;
                write_all(cmd + 2, 2);
                writing_ = false;
            } else if (cmd[0] == 0xAA && cmd[1] == 0x01) {
                while (hold_ && !stop_)
                    usleep(1000);
                unsigned long k = frames() + 1;
                for (int i = 0; i < 4; ++i)
                    frame_[kTagAt + i] = (uint8_t)(k >> (24 - 8 * i));
                writing_ = true;
                write_all(frame_.data(), frame_.size());
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sent_.push_back(vorn_now_s());
                }
                writing_ = false;
            }
        }
    }

    int master_ = -1;
    char name_[128] = "";
    std::vector<uint8_t> frame_;
    std::atomic<unsigned> baud_{38400};
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::atomic<bool> writing_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<double> sent_;
};

// The arrival time of each whole part a viewer of /stream got, by frame number.
std::map<unsigned long, double> arrivals(vorntest::StreamViewer& v)
{
    std::map<unsigned long, double> at;
    for (const vorntest::StreamPart& p : v.parts())
        at[p.number] = p.end_s;
    return at;
}

// CPU time of every thread of pid, in seconds (schedstat: time on a CPU).
double cpu_s(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (!f)
            continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1)
            total += ns / 1e9;
        fclose(f);
    }
    closedir(d);
    return total;
}

// A number field of /proc/PID/status ("VmRSS", "VmHWM", "Threads"), or 0.
long status_field(pid_t pid, const char* name)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    long v = 0;
    size_t len = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, len) == 0 && line[len] == ':') {
            v = atol(line + len + 1);
            break;
        }
    fclose(f);
    return v;
}

long rss_kb(pid_t pid)
{
    return status_field(pid, "VmRSS");
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// --- Servers -----------------------------------------------------------------

struct Server {
    pid_t pid = -1;
    int port = 0;
    int out = -1;      // its standard output (and error, unless dropped)
    std::string said;  // what it printed
    int status = -1;   // how it ended, as waitpid tells
};

// Reads what s has printed so far, waiting up to timeout_s for more.
void drain(Server& s, double timeout_s)
{
    double end = vorn_now_s() + timeout_s;
    char buf[4096];
    for (;;) {
        double left = end - vorn_now_s();
        pollfd p = {s.out, POLLIN, 0};
        if (s.out < 0 || poll(&p, 1, left > 0 ? (int)(left * 1000) : 0) != 1)
            return;
        ssize_t n = read(s.out, buf, sizeof buf);
        if (n <= 0)
            return;
        s.said.append(buf, (size_t)n);
        if (left <= 0)
            continue;  // take what is there without waiting
        if (s.said.find("/\n") != std::string::npos)
            return;
    }
}

// Ends s: SIGTERM, then SIGKILL when it has not ended within 10 s.
void stop_server(Server& s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        double end = vorn_now_s() + 10;
        while (waitpid(s.pid, &s.status, WNOHANG) == 0) {
            if (vorn_now_s() > end) {
                kill(s.pid, SIGKILL);
                waitpid(s.pid, &s.status, 0);
                break;
            }
            drain(s, 0.05);
        }
    }
    drain(s, 0);
    if (s.out >= 0)
        close(s.out);
    s.pid = -1;
    s.out = -1;
}

// Starts argv (with at most `files` descriptors, 0 for the machine's; its
// standard error to /dev/null when drop_errors, else beside its standard
// output) and waits up to wait_s for the address it prints. False, the child
// ended and what it said kept in s.said, when none came.
bool launch(const std::vector<std::string>& argv, rlim_t files, bool drop_errors, Server& s, double wait_s = 10)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    s = Server();
    s.pid = fork();
    if (s.pid == 0) {
        if (files) {
            rlimit r = {files, files};  // as ulimit -n does: soft and hard
            setrlimit(RLIMIT_NOFILE, &r);
        }
        dup2(out[1], 1);
        if (drop_errors) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
        } else {
            dup2(out[1], 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    s.out = out[0];
    if (s.pid < 0) {
        close(s.out);
        s.out = -1;
        return false;
    }
    drain(s, wait_s);
    size_t slash = s.said.find("/\n"), colon = s.said.rfind(':', slash);
    s.port = slash == std::string::npos || colon == std::string::npos ? 0 : atoi(s.said.c_str() + colon + 1);
    if (s.port == 0) {
        stop_server(s);
        return false;
    }
    return true;
}

// Starts the server under test for a hostile phase (-v, its log dropped);
// the server's pid, or -1.
pid_t start_server(const char* binary, const char* device, const char* max_clients, rlim_t files,
                   const std::string& auth_file, int& port)
{
    Server s;
    std::vector<std::string> argv = {binary, "-v", "--listen", "127.0.0.1:0", "--max-clients", max_clients, device};
    if (!auth_file.empty())
        argv.insert(argv.end() - 1, {"--auth-file", auth_file});
    // The server checks every user's hash before it listens: a fifth of a
    // second each at bcrypt-12.
    if (!launch(argv, files, true, s, auth_file.empty() ? 10 : 60))
        return -1;
    close(s.out);
    port = s.port;
    return s.pid;
}

// --- Hostile clients ---------------------------------------------------------

// An Authorization header line of the Basic scheme.
std::string basic(const std::string& user_password)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const std::string& in = user_password;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        v |= i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0;
        v |= i + 2 < in.size() ? (unsigned char)in[i + 2] : 0;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}

// A password file of bcrypt-12 users, made by htpasswd (8 at a time): admin,
// viewer and new1 to new<logins>, each with the password "pw"; "" when it
// could not be made.
std::string password_file(unsigned logins)
{
    char path[] = "/tmp/vorn_bench_users.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    std::string cmd = "{ echo admin; echo viewer; seq -f 'new%g' 1 " + std::to_string(logins) +
                      "; } | xargs -P 8 -I@ htpasswd -nbB -C 12 @ pw | grep : > " + path;
    if (system(cmd.c_str()) != 0) {
        unlink(path);
        return "";
    }
    return path;
}

// A new client: GET /status.json from `from`, with more header lines;
// seconds to the whole answer's status line, or -1 when none came within
// 1 s.
double newcomer(const std::string& from, int port, const std::string& headers = "")
{
    double t0 = vorn_now_s();
    int fd = vorntest::connect_from(from, (unsigned)port);
    if (fd < 0)
        return -1;
    const std::string req = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    bool sent = false;
    std::string got;
    while (vorn_now_s() < t0 + 1) {
        pollfd p = {fd, (short)(sent ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        if (!sent) {
            if (p.revents & (POLLERR | POLLHUP))
                break;
            sent = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size();
            continue;
        }
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
        if (got.size() >= 12)
            break;
    }
    close(fd);
    return got.compare(0, 12, "HTTP/1.1 200") == 0 ? vorn_now_s() - t0 : -1;
}

// The n-th address of 127.0.0.0/8: 127.0.0.2 for 2, 127.0.8.152 for 2200.
std::string loopback(unsigned n)
{
    return "127." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
}

struct Hostile {
    const char* load = "";         // what the hostile clients do, for the table
    unsigned first = 0, last = 0;  // their source addresses, loopback(first) to loopback(last)
    unsigned each = 0;             // connections kept open (re-opened when closed) from each
    std::string request;           // sent in full at once, or a byte every 4 s when slow
    bool slow = false;
    size_t at_once = 0;  // when slow, the bytes sent at once first (a body's head)
    const char* max_clients = "16";
    rlim_t files = 0;  // the server's descriptor limit, 0 for the machine's
    const char* newcomer = "127.0.0.1";
    // With a password file: each hostile connection sends a wrong password
    // of admin (its own), reads its answer and is opened again once
    // closed; the viewer watches as the user viewer, and each newcomer
    // logs in for the first time, as new1, new2 ...
    std::string auth_file;
    // Results.
    unsigned asked = 0, served = 0;
    std::vector<double> answer_ms;
    double viewer_fps = 0, capture_fps = 0, max_gap_s = 0;
    double cpu_share = 0;
    long rss_first = 0, rss_max = 0;
    bool started = false;
};

Hostile hostile_load(const char* load, unsigned first, unsigned last, unsigned each, const std::string& request,
                     bool slow, const char* max_clients, rlim_t files, const char* newcomer)
{
    Hostile h;
    h.load = load;
    h.first = first;
    h.last = last;
    h.each = each;
    h.request = request;
    h.slow = slow;
    h.max_clients = max_clients;
    h.files = files;
    h.newcomer = newcomer;
    return h;
}

void run_hostile(const char* binary, Board& board, Hostile& h, double seconds)
{
    board.set_baud(38400);
    board.settle();
    int port;
    pid_t server = start_server(binary, board.device(), h.max_clients, h.files, h.auth_file, port);
    if (server < 0)
        return;
    h.started = true;
    usleep(500000);
    const bool guesses = !h.auth_file.empty();
    vorntest::ViewerOptions seen;
    if (guesses)
        seen.headers = basic("viewer:pw");
    vorntest::StreamViewer viewer(port, vorn_now_s, seen);
    unsigned long f0 = board.frames();
    while (board.frames() < f0 + 2)
        usleep(1000);

    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        struct Slot {
            std::string from;
            int fd = -1;
            size_t sent = 0;
            double next = 0;
        };
        std::vector<Slot> slots;
        for (unsigned a = h.first; a <= h.last; ++a)
            for (unsigned k = 0; k < h.each; ++k)
                slots.push_back(Slot{loopback(a)});
        std::string req = h.request;
        while (!stop) {
            double now = vorn_now_s();
            for (Slot& s : slots) {
                if (stop)
                    break;
                if (guesses) {
                    req = h.request + basic("admin:guess" + std::to_string(&s - slots.data())) + "\r\n";
                    char answer[4096];
                    ssize_t n = s.fd >= 0 ? recv(s.fd, answer, sizeof answer, MSG_DONTWAIT) : -1;
                    if (s.fd >= 0 && (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
                        close(s.fd);
                        s.fd = -1;
                    }
                } else if (s.fd >= 0) {
                    char c;
                    ssize_t n = recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                    bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
                    if ((closed || n > 0) && h.slow) {  // the slow ones never read: a byte means an answer or the end
                        close(s.fd);
                        s.fd = -1;
                    } else if (n == 0) {
                        close(s.fd);
                        s.fd = -1;
                    }
                }
                if (s.fd < 0) {
                    s.fd = vorntest::connect_from(s.from, (unsigned)port);
                    if (s.fd >= 0 && !h.slow) {
                        int small = 1024;
                        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                    }
                    s.sent = 0;
                    s.next = now;
                }
                if (s.fd >= 0 && s.sent < req.size() && now >= s.next) {
                    size_t n = !h.slow ? req.size() - s.sent : s.sent < h.at_once ? h.at_once - s.sent : 1;
                    ssize_t w = send(s.fd, req.data() + s.sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) {
                        s.sent += (size_t)w;
                        s.next = now + 4;
                    }
                }
            }
            usleep(20000);
        }
        for (Slot& s : slots)
            if (s.fd >= 0)
                close(s.fd);
    });

    usleep(1000000);  // the load in place
    unsigned long v0 = arrivals(viewer).size();
    f0 = board.frames();
    double c0 = cpu_s(server), t0 = vorn_now_s();
    h.rss_first = rss_kb(server);
    while (vorn_now_s() < t0 + seconds) {
        double a = newcomer(h.newcomer, port, guesses ? basic("new" + std::to_string(h.asked + 1) + ":pw") : "");
        ++h.asked;
        if (a >= 0) {
            ++h.served;
            h.answer_ms.push_back(a * 1000);
        }
        h.rss_max = std::max(h.rss_max, rss_kb(server));
        usleep(250000);
    }
    double t1 = vorn_now_s();
    h.cpu_share = (cpu_s(server) - c0) / (t1 - t0);
    h.capture_fps = (board.frames() - f0) / (t1 - t0);
    auto parts = arrivals(viewer);
    h.viewer_fps = (parts.size() - v0) / (t1 - t0);
    double last = t0;
    for (auto& p : parts)
        if (p.second >= t0 && p.second <= t1) {
            h.max_gap_s = std::max(h.max_gap_s, p.second - last);
            last = p.second;
        }
    h.max_gap_s = std::max(h.max_gap_s, t1 - last);
    stop = true;
    attacker.join();
    kill(server, SIGTERM);
    int st;
    waitpid(server, &st, 0);
}

// wrk's kept connections from 127.0.0.1 to one path, as a reverse proxy
// or a load tester keeps them.
struct Kept {
    const char* path = "";
    unsigned connections = 0;
    bool ran = false;
    std::string requests = "-", rate = "-", errors = "none";  // as wrk says them
    double cpu_share = 0;
    long rss_first = 0, rss_max = 0;
};

// The text after label in wrk's report, up to the line's end; "" if none.
std::string wrk_says(const std::string& report, const char* label)
{
    size_t at = report.find(label);
    if (at == std::string::npos)
        return "";
    at += strlen(label);
    return report.substr(at, report.find('\n', at) - at);
}

void run_kept(const char* binary, Board& board, Kept& k, double seconds)
{
    board.set_baud(38400);
    board.settle();
    int port;
    pid_t server = start_server(binary, board.device(), "16", 0, "", port);
    if (server < 0)
        return;
    usleep(500000);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + k.path;
    const std::string connections = std::to_string(k.connections), duration = std::to_string((int)seconds) + "s";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    double c0 = cpu_s(server), t0 = vorn_now_s();
    k.rss_first = rss_kb(server);
    pid_t wrk = fork();
    if (wrk == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execl("/usr/bin/wrk", "wrk", "-t", "2", "-c", connections.c_str(), "-d", duration.c_str(), url.c_str(),
              (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string report;
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 250) == 1) {
            char buf[4096];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            report.append(buf, (size_t)n);
        }
        k.rss_max = std::max(k.rss_max, rss_kb(server));
    }
    close(out[0]);
    int st;
    waitpid(wrk, &st, 0);
    k.cpu_share = (cpu_s(server) - c0) / (vorn_now_s() - t0);
    k.ran = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (k.ran) {
        size_t at = report.find(" requests in ");
        if (at != std::string::npos)
            k.requests = report.substr(report.rfind(' ', at - 1) + 1, at - report.rfind(' ', at - 1) - 1);
        k.rate = wrk_says(report, "Requests/sec:");
        k.rate.erase(0, k.rate.find_first_not_of(' '));
        std::string errors = wrk_says(report, "Socket errors: ");
        std::string other = wrk_says(report, "Non-2xx or 3xx responses: ");
        if (!errors.empty() || !other.empty())
            k.errors =
                errors + (errors.empty() || other.empty() ? "" : "; ") + (other.empty() ? "" : other + " not 2xx");
    }
    kill(server, SIGTERM);
    waitpid(server, &st, 0);
}

void print_kept(const std::vector<Kept>& ks, double seconds)
{
    printf(
        "\nKept connections: wrk -t 2 from 127.0.0.1 for %.0f s against a fresh server (-v, --max-clients 16) on "
        "the 38400 bit/s board. Errors: wrk's socket errors (connections that ended under it) and answers but 2xx "
        "and 3xx.\n\n",
        seconds);
    printf("| connections | path | requests | a second | errors | server CPU | RSS at start, highest |\n");
    printf("|---:|---|---:|---:|---|---:|---:|\n");
    for (const Kept& k : ks) {
        if (!k.ran) {
            printf("| %u | %s | wrk did not run (is it installed?) | | | | |\n", k.connections, k.path);
            continue;
        }
        printf("| %u | %s | %s | %s | %s | %.0f %% | %ld, %ld kB |\n", k.connections, k.path, k.requests.c_str(),
               k.rate.c_str(), k.errors.c_str(), k.cpu_share * 100, k.rss_first, k.rss_max);
    }
}

void print_hostile(std::vector<Hostile>& hs, double seconds)
{
    printf(
        "\nHostile clients, each for %.0f s against a fresh server on the 38400 bit/s board "
        "(-v, standard error to /dev/null), with one viewer watching from 127.0.0.1: a new "
        "client asks for /status.json every 250 ms and counts as served when its answer "
        "begins within 1 s. Server CPU as a share of one core; memory as RSS.\n\n",
        seconds);
    printf(
        "| load | server | new clients served | answer median | answer max | viewer | longest gap | "
        "server CPU | RSS at start, highest |\n");
    printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (Hostile& h : hs) {
        if (!h.started) {
            printf("| %s | --max-clients %s%s | refused to start (the descriptor limit) | | | | | | |\n", h.load,
                   h.max_clients, h.files ? (", ulimit -n " + std::to_string(h.files)).c_str() : "");
            continue;
        }
        char median[32] = "-", most[32] = "-";
        if (!h.answer_ms.empty()) {
            snprintf(median, sizeof median, "%.1f ms", percentile(h.answer_ms, 0.5));
            snprintf(most, sizeof most, "%.1f ms", percentile(h.answer_ms, 1));
        }
        printf(
            "| %s | --max-clients %s%s%s | %u of %u | %s | %s | %.1f of %.1f fps | %.1f s | %.0f %% | %ld, %ld kB |\n",
            h.load, h.max_clients, h.files ? (", ulimit -n " + std::to_string(h.files)).c_str() : "",
            h.auth_file.empty() ? "" : ", --auth-file (bcrypt-12)", h.served, h.asked, median, most, h.viewer_fps,
            h.capture_fps, h.max_gap_s, h.cpu_share * 100, h.rss_first, h.rss_max);
    }
}

// --- Many stream clients -------------------------------------------------------

struct Arrival {
    unsigned long number;  // the board's number of the part's frame, 0 if untold
    double t;              // when its last byte was in
};

// One stream client, read by a swarm thread; its counts are read by others.
struct Client {
    int fd = -1;
    int state = 0;  // 0 connecting, 1 response head, 2 part head, 3 body and its CRLF, 4 refused or gone
    std::string head;
    size_t body_left = 0, body_at = 0;
    unsigned char body[10] = {};
    std::atomic<unsigned long> parts{0};
    std::atomic<unsigned long> last{0};  // the newest part's frame
    std::atomic<bool> refused{false};    // answered other than 200, or could not connect
};

// Clients of /stream from 127.0.0.2 to .250 in turn, so that no address
// holds many, read by a few threads with epoll.
class Swarm {
public:
    Swarm(int port, int n, int threads) : clients_((size_t)n), got_((size_t)threads)
    {
        for (int k = 0; k < threads; ++k)
            epolls_.push_back(epoll_create1(EPOLL_CLOEXEC));
        for (int i = 0; i < n; ++i) {
            Client& c = clients_[(size_t)i];
            c.fd = vorntest::connect_from("127.0.0." + std::to_string(2 + i % 249), (unsigned)port);
            if (c.fd < 0) {
                c.refused = true;
                c.state = 4;
                continue;
            }
            epoll_event e = {};
            e.events = EPOLLOUT | EPOLLIN;
            e.data.ptr = &c;
            epoll_ctl(epolls_[(size_t)(i % threads)], EPOLL_CTL_ADD, c.fd, &e);
        }
        for (int k = 0; k < threads; ++k)
            threads_.emplace_back(&Swarm::run, this, k);
    }
    ~Swarm() { stop(); }
    void stop()
    {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
        for (Client& c : clients_)
            if (c.fd >= 0) {
                close(c.fd);
                c.fd = -1;
            }
        for (int e : epolls_)
            close(e);
        epolls_.clear();
    }
    size_t size() const { return clients_.size(); }
    Client& at(size_t i) { return clients_[i]; }
    // Clients that have had a part.
    size_t served() const
    {
        size_t k = 0;
        for (const Client& c : clients_)
            k += c.parts > 0;
        return k;
    }
    // Every part's arrival; once stopped.
    std::vector<Arrival> arrivals() const
    {
        std::vector<Arrival> all;
        for (const auto& g : got_)
            all.insert(all.end(), g.begin(), g.end());
        return all;
    }

private:
    void run(int k)
    {
        static const char request[] = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<char> buf(65536);
        epoll_event ev[64];
        while (!stop_) {
            int n = epoll_wait(epolls_[(size_t)k], ev, 64, 100);
            double t = vorn_now_s();
            for (int i = 0; i < n; ++i) {
                Client& c = *(Client*)ev[i].data.ptr;
                if (c.state == 0) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err || send(c.fd, request, sizeof request - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof request - 1)) {
                        gone(k, c, true);
                        continue;
                    }
                    epoll_event e = {};
                    e.events = EPOLLIN;
                    e.data.ptr = &c;
                    epoll_ctl(epolls_[(size_t)k], EPOLL_CTL_MOD, c.fd, &e);
                    c.state = 1;
                    continue;
                }
                ssize_t got = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                    gone(k, c, false);
                else if (got > 0)
                    take(k, c, buf.data(), (size_t)got, t);
            }
        }
    }

    void gone(int k, Client& c, bool refused)
    {
        epoll_ctl(epolls_[(size_t)k], EPOLL_CTL_DEL, c.fd, nullptr);
        c.state = 4;
        if (refused)
            c.refused = true;
    }

    // The response head, then parts: a head up to its blank line, a body of
    // its Content-Length and the CRLF after it, which counts as the part's end.
    void take(int k, Client& c, const char* p, size_t n, double t)
    {
        for (size_t i = 0; i < n && c.state != 4;) {
            if (c.state == 3) {
                size_t step = std::min(c.body_left, n - i);
                if (c.body_at < sizeof c.body)
                    memcpy(c.body + c.body_at, p + i, std::min(step, sizeof c.body - c.body_at));
                c.body_at += step;
                c.body_left -= step;
                i += step;
                if (c.body_left == 0) {
                    unsigned long number = c.body_at >= sizeof c.body + 2 ? tag_of(c.body) : 0;
                    got_[(size_t)k].push_back({number, t});
                    c.last = number;
                    ++c.parts;
                    c.state = 2;
                }
                continue;
            }
            c.head += p[i++];
            size_t hs = c.head.size();
            if (hs < 4 || c.head.compare(hs - 4, 4, "\r\n\r\n") != 0)
                continue;
            if (c.state == 1) {
                if (c.head.compare(0, 9, "HTTP/1.1 ") != 0 && c.head.compare(0, 9, "HTTP/1.0 ") != 0)
                    c.state = 4;
                else if (c.head.compare(9, 3, "200") != 0)
                    c.state = 4;
                else
                    c.state = 2;
                if (c.state == 4) {
                    c.refused = true;
                    epoll_ctl(epolls_[(size_t)k], EPOLL_CTL_DEL, c.fd, nullptr);
                }
            } else {
                size_t l = c.head.find("Content-Length: ");
                c.body_left = (l == std::string::npos ? 0 : strtoul(c.head.c_str() + l + 16, nullptr, 10)) + 2;
                c.body_at = 0;
                c.state = 3;
            }
            c.head.clear();
        }
    }

    std::vector<Client> clients_;
    std::vector<int> epolls_;
    std::vector<std::vector<Arrival>> got_;  // each thread's own
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

// --- Phases: N stream clients on one server -----------------------------------

// The one-thread baseline (EPOLL) is the stronger: ratios against it come first.
enum Kind { OURS, EPOLL, EPOLL_DECODE, BASELINE };
const int kKinds = 4;
const char* const kKindName[] = {"ours", "one-thread", "one-thread + decode", "thread-per-client"};

struct Binaries {
    const char* ours;
    const char* baseline;  // thread per client
    const char* epoll;     // one thread; --decode for EPOLL_DECODE
};

struct Phase {
    Kind kind;
    const char* line;  // "38400 bit/s" or "unpaced"
    unsigned baud;     // the board's pace, 0 for none
    int clients;
    double seconds;
    // Results.
    std::string problem;  // why the figures are missing or partial
    bool measured = false;
    size_t served = 0, newest = 0;  // clients with a part; whose last part was of the last 2 frames
    unsigned long frames = 0;       // captured in the measured time
    double fps = 0;
    double elapsed = 0;              // the measured time, s
    double cpu = 0;                  // server's CPU seconds in the measured time
    unsigned long parts = 0;         // parts delivered to all clients in it
    unsigned long fewest_parts = 0;  // to the client that got fewest
    std::vector<double> latency_ms;
    long rss_peak_kb = 0, threads_peak = 0;
};

void run_phase(const Binaries& bin, Board& board, Phase& ph)
{
    board.set_baud(ph.baud);
    board.hold(false);
    if (!board.settle())
        ph.problem = "the line did not fall quiet; ";
    std::vector<std::string> argv;
    if (ph.kind == OURS)
        argv = {bin.ours, "-q", "--listen", "127.0.0.1:0", "--max-clients", "1000", board.device()};
    else if (ph.kind == EPOLL)
        argv = {bin.epoll, board.device()};
    else if (ph.kind == EPOLL_DECODE)
        argv = {bin.epoll, board.device(), "--decode"};
    else
        argv = {bin.baseline, board.device()};
    Server s;
    if (!launch(argv, 0, false, s)) {
        std::string first = s.said.substr(0, s.said.find('\n'));
        if (first.empty())
            first = WIFEXITED(s.status) ? "ended with status " + std::to_string(WEXITSTATUS(s.status))
                                        : std::string("no address printed");
        ph.problem += "did not start: " + first;
        return;
    }
    // Its first frames, then the clients, each with a first part.
    unsigned long f0 = board.frames();
    double deadline = vorn_now_s() + 10;
    while (board.frames() < f0 + 2 && vorn_now_s() < deadline)
        usleep(1000);
    if (board.frames() < f0 + 2) {
        ph.problem += "no frames captured";
        stop_server(s);
        return;
    }
    std::unique_ptr<Swarm> swarm;
    if (ph.clients) {
        swarm.reset(new Swarm(s.port, ph.clients, std::min(ph.clients, 4)));
        deadline = vorn_now_s() + 5 + ph.clients * 0.01;
        while (swarm->served() < swarm->size() && vorn_now_s() < deadline)
            usleep(10000);
    }
    auto counts = [&] {
        std::vector<unsigned long> k;
        for (size_t i = 0; swarm && i < swarm->size(); ++i)
            k.push_back(swarm->at(i).parts);
        return k;
    };
    std::vector<unsigned long> p0 = counts();
    f0 = board.frames();
    double c0 = cpu_s(s.pid), t0 = vorn_now_s();
    while (vorn_now_s() < t0 + ph.seconds) {
        usleep(200000);
        ph.rss_peak_kb = std::max(ph.rss_peak_kb, rss_kb(s.pid));
        ph.threads_peak = std::max(ph.threads_peak, status_field(s.pid, "Threads"));
    }
    unsigned long f1 = board.frames();
    std::vector<unsigned long> p1 = counts();
    double c1 = cpu_s(s.pid), t1 = vorn_now_s();
    ph.rss_peak_kb = std::max(ph.rss_peak_kb, status_field(s.pid, "VmHWM"));
    ph.measured = true;
    ph.frames = f1 - f0;
    ph.elapsed = t1 - t0;
    ph.fps = ph.frames / ph.elapsed;
    ph.cpu = c1 - c0;
    for (size_t i = 0; i < p1.size(); ++i) {
        ph.parts += p1[i] - p0[i];
        ph.fewest_parts = i == 0 ? p1[i] - p0[i] : std::min(ph.fewest_parts, p1[i] - p0[i]);
    }
    if (swarm) {
        ph.served = swarm->served();
        // The board holds its next frame: each client should then get the
        // last one sent (or the one before, if it came in during the hold).
        board.hold(true);
        board.settle();
        unsigned long last = board.frames();
        auto up_to_date = [&] {
            size_t k = 0;
            for (size_t i = 0; i < swarm->size(); ++i)
                k += swarm->at(i).last + 1 >= last;
            return k;
        };
        deadline = vorn_now_s() + 2;
        while (up_to_date() < ph.served && vorn_now_s() < deadline)
            usleep(10000);
        ph.newest = up_to_date();
        board.hold(false);
        swarm->stop();
        for (const Arrival& a : swarm->arrivals())
            if (a.number > f0 && a.number <= f1 && board.sent_at(a.number) > 0)
                ph.latency_ms.push_back((a.t - board.sent_at(a.number)) * 1000);
        size_t refused = 0;
        for (size_t i = 0; i < swarm->size(); ++i)
            refused += swarm->at(i).refused;
        if (refused)
            ph.problem += std::to_string(refused) + " refused or not connected";
        swarm.reset();
    }
    stop_server(s);
}

// --- The report ------------------------------------------------------------------

const double kNone = -1e300;  // a figure that could not be had

const Phase* find_phase(const std::vector<Phase>& phases, Kind kind, const std::string& line, int clients)
{
    for (const Phase& ph : phases)
        if (ph.kind == kind && ph.line == line && ph.clients == clients)
            return &ph;
    return nullptr;
}

// Server CPU per part sent, above what the same server spends with no
// client over the same time, in microseconds.
double per_part_us(const std::vector<Phase>& phases, const Phase* ph)
{
    const Phase* zero = ph ? find_phase(phases, ph->kind, ph->line, 0) : nullptr;
    if (!ph || !zero || !ph->measured || !zero->measured || ph->parts == 0 || zero->elapsed <= 0)
        return kNone;
    return (ph->cpu - zero->cpu / zero->elapsed * ph->elapsed) / ph->parts * 1e6;
}

// The capture rate against the same server's with no client.
double kept(const std::vector<Phase>& phases, const Phase* ph)
{
    const Phase* zero = ph ? find_phase(phases, ph->kind, ph->line, 0) : nullptr;
    if (!ph || !zero || !ph->measured || !zero->measured || zero->fps <= 0)
        return kNone;
    return ph->fps / zero->fps;
}

double latency(const Phase* ph, double p)
{
    return ph && !ph->latency_ms.empty() ? percentile(ph->latency_ms, p) : kNone;
}

double ratio(double a, double b)
{
    return a == kNone || b == kNone || b <= 0 ? kNone : a / b;
}

std::string fmt(double v, const char* format)
{
    if (v == kNone)
        return "-";
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

// "ours; one-thread; one-thread + decode; thread-per-client"
std::string all_of(const double (&v)[kKinds], const char* format)
{
    std::string out;
    for (int k = 0; k < kKinds; ++k)
        out += (k ? "; " : "") + fmt(v[k], format);
    return out;
}

std::string load_average()
{
    char buf[128] = "";
    FILE* f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(buf, sizeof buf, f))
            buf[0] = 0;
        fclose(f);
    }
    std::string s = buf;
    size_t cut = 0;
    for (int k = 0; k < 3 && cut != std::string::npos; ++k)
        cut = s.find(' ', cut + 1);
    return cut == std::string::npos ? s : s.substr(0, cut);
}

void print_line_table(const std::vector<Phase>& phases, const std::string& line, const std::string& load,
                      const std::vector<int>& counts)
{
    const Phase* any = find_phase(phases, OURS, line, 0);
    printf("\n### %s, %.0f s a phase; load average at the start %s (1, 5, 15 min)\n\n", line.c_str(),
           any ? any->seconds : 0, load.c_str());
    printf(
        "| clients | CPU per client per frame, ours / one-thread | capture rate kept, ours / one-thread | latency "
        "median, ours / one-thread | latency p99, ours / one-thread | capture rate, ours / one-thread + decode | "
        "latency median, ours / one-thread + decode | CPU per client per frame, ours / thread-per-client | capture "
        "rate kept, ours / thread-per-client | latency median, ours / thread-per-client | latency p99, ours / "
        "thread-per-client | CPU per client per frame | capture rate (kept) | latency median | latency p99 | clients "
        "served | last part of the last 2 frames | parts per client per second (fewest) | server CPU, share of a "
        "core | RSS peak | threads | notes |\n");
    printf(
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
        "\n");
    for (int n : counts) {
        const Phase* p[kKinds];
        bool all = true;
        for (int k = 0; k < kKinds; ++k)
            all = (p[k] = find_phase(phases, (Kind)k, line, n)) != nullptr && all;
        if (!all)
            continue;
        double cpu[kKinds], kept_[kKinds], med[kKinds], p99[kKinds], fps[kKinds], newest[kKinds], share[kKinds],
            rss[kKinds], threads[kKinds];
        std::string served, rate, capture, notes;
        for (int k = 0; k < kKinds; ++k) {
            const Phase* q = p[k];
            cpu[k] = n ? per_part_us(phases, q) : kNone;
            kept_[k] = kept(phases, q);
            med[k] = latency(q, 0.5);
            p99[k] = latency(q, 0.99);
            fps[k] = q->measured ? q->fps : kNone;
            newest[k] = q->measured && n ? (double)q->newest / n * 100 : kNone;
            share[k] = q->measured ? q->cpu / q->elapsed * 100 : kNone;
            rss[k] = q->measured ? q->rss_peak_kb / 1024.0 : kNone;
            threads[k] = q->measured ? (double)q->threads_peak : kNone;
            const char* sep = k ? "; " : "";
            served +=
                sep + (q->measured && n ? std::to_string(q->served) + " of " + std::to_string(n) : std::string("-"));
            char buf[64] = "-";
            if (q->measured && n)
                snprintf(buf, sizeof buf, "%.1f (%.1f)", q->parts / (double)n / q->elapsed,
                         q->fewest_parts / q->elapsed);
            rate += sep + std::string(buf);
            capture += sep + fmt(fps[k], "%.1f") + " (" + fmt(kept_[k], "%.3f") + ")";
            if (!q->problem.empty())
                notes += std::string(notes.empty() ? "" : "; ") + kKindName[k] + ": " + q->problem;
        }
        auto r = [&](const double(&v)[kKinds], Kind against, const char* format) {
            return fmt(ratio(v[OURS], v[against]), format);
        };
        printf(
            "| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s us | %s fps | %s ms | %s ms | %s | %s %% | %s "
            "| %s %% | %s MB | %s | %s |\n",
            n, n ? r(cpu, EPOLL, "%.2f").c_str() : "-", n ? r(kept_, EPOLL, "%.3f").c_str() : "-",
            r(med, EPOLL, "%.2f").c_str(), r(p99, EPOLL, "%.2f").c_str(), r(fps, EPOLL_DECODE, "%.3f").c_str(),
            r(med, EPOLL_DECODE, "%.2f").c_str(), n ? r(cpu, BASELINE, "%.2f").c_str() : "-",
            n ? r(kept_, BASELINE, "%.3f").c_str() : "-", r(med, BASELINE, "%.2f").c_str(),
            r(p99, BASELINE, "%.2f").c_str(), n ? all_of(cpu, "%.1f").c_str() : "-", capture.c_str(),
            all_of(med, "%.2f").c_str(), all_of(p99, "%.2f").c_str(), served.c_str(), all_of(newest, "%.0f").c_str(),
            rate.c_str(), all_of(share, "%.1f").c_str(), all_of(rss, "%.1f").c_str(), all_of(threads, "%.0f").c_str(),
            notes.c_str());
    }
}

void print_goals(const std::vector<Phase>& phases, const std::vector<std::string>& lines)
{
    printf("\n### Goals\n\n| goal | line | figure | |\n|---|---|---:|---|\n");
    auto row = [](const std::string& goal, const std::string& line, const std::string& figure, bool met) {
        printf("| %s | %s | %s | %s |\n", goal.c_str(), line.c_str(), figure.c_str(), met ? "met" : "not met");
    };
    for (const std::string& line : lines) {
        for (int n : {50, 200}) {
            const double ours = per_part_us(phases, find_phase(phases, OURS, line, n));
            const double base = per_part_us(phases, find_phase(phases, BASELINE, line, n));
            const std::string goal = "CPU per client per frame within 1.5 times the thread-per-client baseline's, " +
                                     std::to_string(n) + " clients";
            // At a few frames a second a difference of CPU times can come
            // out at or below zero: the clients' share is then below the
            // spread of the server's own cost, and there is nothing to judge.
            if (ours != kNone && base != kNone && (ours <= 0 || base <= 0)) {
                printf("| %s | %s | %.1f us against %.1f us | below the noise |\n", goal.c_str(), line.c_str(), ours,
                       base);
                continue;
            }
            double r = ratio(ours, base);
            row(goal, line, fmt(r, "%.2f times"), r != kNone && r <= 1.5);
        }
        double k = kept(phases, find_phase(phases, OURS, line, 200));
        row("capture rate with 200 clients at least 0.95 of the rate with none", line, fmt(k, "%.3f"),
            k != kNone && k >= 0.95);
        const Phase* big = find_phase(phases, OURS, line, 1000);
        if (big) {
            bool met = big->measured && big->served == 1000 && big->newest == 1000 && big->rss_peak_kb <= 64 * 1024;
            std::string figure = big->measured
                                     ? std::to_string(big->served) + " served, " + std::to_string(big->newest) +
                                           " with the newest frames, " + fmt(big->rss_peak_kb / 1024.0, "%.1f MB")
                                     : "not measured: " + big->problem;
            row("1,000 clients served, each seeing the newest frames, within 64 MB of RSS", line, figure, met);
        }
        for (int n : {1, 50}) {
            double r = ratio(latency(find_phase(phases, OURS, line, n), 0.5),
                             latency(find_phase(phases, BASELINE, line, n), 0.5));
            row("latency median within 1.5 times the thread-per-client baseline's, " + std::to_string(n) +
                    (n == 1 ? " client" : " clients"),
                line, fmt(r, "%.2f times"), r != kNone && r <= 1.5);
        }
        // Against the stronger baseline.
        double r =
            ratio(latency(find_phase(phases, OURS, line, 1), 0.5), latency(find_phase(phases, EPOLL, line, 1), 0.5));
        row("latency median within 1.5 times the one-thread baseline's, 1 client", line, fmt(r, "%.2f times"),
            r != kNone && r <= 1.5);
        if (line == "unpaced") {
            const Phase* o = find_phase(phases, OURS, line, 0);
            const Phase* d = find_phase(phases, EPOLL_DECODE, line, 0);
            double c = o && d && o->measured && d->measured ? ratio(o->fps, d->fps) : kNone;
            row("capture rate with no client at least 0.8 of the one-thread baseline's with a full decode", line,
                fmt(c, "%.3f"), c != kNone && c >= 0.8);
        } else if (big) {
            double k = kept(phases, big);
            bool met = big->measured && k != kNone && k >= 0.9995 && big->served == 1000 && big->newest == 1000 &&
                       big->rss_peak_kb <= 32 * 1024;
            std::string figure = big->measured ? "capture rate kept " + fmt(k, "%.3f") + ", " +
                                                     std::to_string(big->newest) + " of 1000 with the newest frames, " +
                                                     fmt(big->rss_peak_kb / 1024.0, "%.1f MB")
                                               : "not measured: " + big->problem;
            row("nothing lost with 1,000 clients: capture rate kept 1.000, every client with the newest frames, "
                "within 32 MB",
                line, figure, met);
        }
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fprintf(stderr,
                "usage: %s SERVER_BINARY BASELINE_BINARY EPOLL_BINARY [seconds-per-phase-at-38400] "
                "[seconds-per-hostile-phase]\n",
                argv[0]);
        return 64;
    }
    double started = vorn_now_s();
    const Binaries bin = {argv[1], argv[2], argv[3]};
    double slow_s = argc > 4 ? atof(argv[4]) : 10;
    double hostile_s = argc > 5 ? atof(argv[5]) : 20;
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;  // a thousand clients, thousands of hostile sockets
    setrlimit(RLIMIT_NOFILE, &files);
    signal(SIGPIPE, SIG_IGN);
    Board board;
    if (!board.open()) {
        perror("openpty");
        return 1;
    }

    // Every server takes each load in turn, the first of each round turning
    // from load to load, so that the machine's drifts in load hit all alike.
    // VORN_BENCH_CLIENTS=0,1,50 runs only those loads, without the hostile
    // phases: a quick look while working on the server.
    std::vector<int> counts = {0, 1, 10, 50, 200, 1000};
    const char* only = getenv("VORN_BENCH_CLIENTS");
    const char* hostile_only = getenv("VORN_BENCH_HOSTILE_ONLY");
    if (hostile_only && *hostile_only)
        counts.clear();
    if (only && *only) {
        counts.clear();
        for (const char* p = only; *p;) {
            char* end = nullptr;
            counts.push_back((int)strtol(p, &end, 10));
            p = *end == ',' ? end + 1 : end + strlen(end);
        }
    }
    std::vector<std::string> lines = {"38400 bit/s", "unpaced"};
    if (counts.empty())
        lines.clear();
    std::vector<Phase> phases;
    std::vector<std::string> loads;
    for (const std::string& line : lines) {
        loads.push_back(load_average());
        bool paced = line != "unpaced";
        for (size_t i = 0; i < counts.size(); ++i)
            for (int k = 0; k < kKinds; ++k) {
                Phase ph;
                ph.kind = (Kind)((k + i) % kKinds);
                ph.line = line == "unpaced" ? "unpaced" : "38400 bit/s";
                ph.baud = paced ? 38400 : 0;
                ph.clients = counts[i];
                ph.seconds = paced ? slow_s : std::max(2.0, slow_s / 3);
                run_phase(bin, board, ph);
                fprintf(stderr, "bench: %s, %s, %d clients: %lu frames, %zu served%s%s\n", kKindName[ph.kind], ph.line,
                        ph.clients, ph.frames, ph.served, ph.problem.empty() ? "" : ": ", ph.problem.c_str());
                phases.push_back(std::move(ph));
            }
    }

    const char slow_get[] = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const char flood_get[] = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Hostile> hostile = {
        hostile_load("500 slow requests from 127.0.0.2 (a byte every 4 s)", 2, 2, 500, slow_get, true, "16", 0,
                     "127.0.0.3"),
        hostile_load("slow requests from 127.0.0.2 to .250, 8 from each (a byte every 4 s)", 2, 250, 8, slow_get, true,
                     "16", 0, "127.0.0.1"),
        hostile_load("183 GETs of /stream that never read, from 127.0.0.2", 2, 2, 183, flood_get, false, "16", 64,
                     "127.0.0.3"),
        hostile_load("183 GETs of /stream that never read, from 127.0.0.2", 2, 2, 183, flood_get, false, "1000", 64,
                     "127.0.0.3"),
    };
    // A GET whose body never ends: its head at once, then a body byte every 4 s.
    const std::string endless_get = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999\r\n\r\n";
    const std::string chunked_get =
        "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string chunks;
    for (int i = 0; i < 1000; ++i)
        chunks += "1\r\nx\r\n";
    const std::string endless_body = endless_get + std::string(1000, 'x'), chunked_body = chunked_get + chunks;
    hostile.push_back(
        hostile_load("16,500 GETs from 127.0.0.2 with a body that never ends (Content-Length: "
                     "999999999, a byte every 4 s)",
                     2, 2, 16500, endless_body, true, "16", 0, "127.0.0.3"));
    hostile.back().at_once = endless_get.size();
    hostile.push_back(
        hostile_load("300 GETs from 127.0.0.2 with a body that never ends (Content-Length: "
                     "999999999, a byte every 4 s)",
                     2, 2, 300, endless_body, true, "16", 300, "127.0.0.3"));
    hostile.back().at_once = endless_get.size();
    hostile.push_back(hostile_load("300 GETs from 127.0.0.2 with a chunked body that never ends (a byte every 4 s)", 2,
                                   2, 300, chunked_body, true, "16", 300, "127.0.0.3"));
    hostile.back().at_once = chunked_get.size();
    // More slow connections than the server has places, each address
    // within its share.
    hostile.push_back(
        hostile_load("slow requests from 2,200 addresses (127.0.0.2 to 127.0.8.153), 8 from each (a byte "
                     "every 4 s)",
                     2, 2201, 8, slow_get, true, "16", 0, "127.0.0.1"));
    hostile.push_back(hostile_load("slow requests from 60 addresses (127.0.0.2 to .61), 7 from each (a byte every 4 s)",
                                   2, 61, 7, slow_get, true, "16", 300, "127.0.0.1"));
    const bool some = hostile_only && *hostile_only && strcmp(hostile_only, "1") != 0;
    // A first login for each newcomer: one every 250 ms at most.
    // Its header lines end with the password's.
    const char guess_get[] = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string users = only && *only ? "" : password_file((unsigned)(hostile_s * 4) + 8);
    if (!users.empty()) {
        hostile.push_back(
            hostile_load("200 wrong passwords at once from 127.0.0.2, each sent again once answered; "
                         "each new client a first login",
                         2, 2, 200, guess_get, false, "16", 0, "127.0.0.3"));
        hostile.back().auth_file = users;
    } else if (!(only && *only)) {
        fprintf(stderr, "bench: no password file (htpasswd, of apache2-utils): the flood of passwords is not run\n");
    }
    for (Hostile& h : hostile) {
        if (only && *only)
            break;
        if (some && !strstr(h.load, hostile_only))
            continue;
        run_hostile(argv[1], board, h, hostile_s);
        fprintf(stderr, "bench: %s: %u of %u served\n", h.load, h.served, h.asked);
    }
    std::vector<Kept> kept = {{"/status.json", 64}, {"/status.json", 100}, {"/snapshot.jpg", 200}};
    for (Kept& k : kept) {
        if ((only && *only) || some)
            break;
        run_kept(argv[1], board, k, hostile_s / 2);
        fprintf(stderr, "bench: wrk -c %u %s: %s requests, errors %s\n", k.connections, k.path, k.requests.c_str(),
                k.errors.c_str());
    }
    if (!users.empty())
        unlink(users.c_str());

    printf(
        "Frame of %zu bytes (80 x 64 JPEG, its number on the board in a comment). Each phase starts a fresh "
        "server on one pseudo-terminal: ours with -q --max-clients 1000, the baselines as they are; the stream "
        "clients connect from 127.0.0.2 to .250 in turn and are read by up to 4 threads with epoll.\n",
        board.frame_bytes());
    printf(
        "\nCPU per client per frame: the server's CPU in the phase less the same server's with no client over "
        "the same time, divided by the parts sent to all clients. Capture rate kept: the rate with the "
        "clients over the same server's with none. Latency: from the board's last byte of a frame on the line "
        "to the last byte of that frame's part at a client. Last part of the last 2 frames: at the phase's "
        "end the board holds its next frame; the share of clients whose last part (up to 2 s later) is of one "
        "of the last 2 frames sent. Parts per client per second: over all clients, and (in brackets) of the client "
        "that got fewest. RSS: the highest of the phase (VmHWM); threads: the most seen "
        "(/proc/PID/status). Ratios are ours over a baseline's, the one-thread baseline's first; lists are ours; "
        "one-thread; one-thread + decode; thread-per-client.\n");
    for (size_t i = 0; i < lines.size(); ++i)
        print_line_table(phases, lines[i], loads[i], counts);
    print_goals(phases, lines);
    print_hostile(hostile, hostile_s);
    print_kept(kept, hostile_s / 2);
    printf("\nThe whole run took %.0f s.\n", vorn_now_s() - started);
    return 0;
}
