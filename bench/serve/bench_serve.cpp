// Benchmark of vorn_cam_serve: a board of our own on a pseudo-terminal that
// notes when the last byte of each frame went onto the line, the real
// server as a child process, and stream clients on threads that note when
// the last byte of each part arrived. Reports, per line speed and number of
// clients: frame latency (line to client), the server's CPU time per client
// per frame, the capture rate, and the server's memory over the run. Then
// hostile clients: slow requests from one address and from many, and a
// flood of requests that never read under a low descriptor limit; how many
// new clients are served meanwhile, whether a viewer keeps its frames, and
// the server's CPU and memory.
//   vorn_bench_serve SERVER_BINARY [seconds-per-phase-at-38400] [seconds-per-hostile-phase]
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

// The board: answers the configuration command with its echo and every
// capture command with the same small JPEG frame, paced to the line or not.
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
        frame_ = vornsim::compress_jpeg(pic, 75);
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
                write_all(cmd + 2, 2);
            } else if (cmd[0] == 0xAA && cmd[1] == 0x01) {
                write_all(frame_.data(), frame_.size());
                std::lock_guard<std::mutex> lock(mutex_);
                sent_.push_back(vorn_now_s());
            }
        }
    }

    int master_ = -1;
    char name_[128] = "";
    std::vector<uint8_t> frame_;
    std::atomic<unsigned> baud_{38400};
    std::atomic<bool> stop_{false};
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

long rss_kb(pid_t pid)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Phase {
    std::string line;
    int clients;
    double seconds;
    unsigned long frames = 0;
    double fps = 0;
    double cpu_per_frame_ms = 0;
    std::vector<double> latency_ms;
};

std::vector<std::pair<double, long>> rss_samples;
double t_start;

void run_phase(Board& board, pid_t server, int port, Phase& ph)
{
    std::vector<std::unique_ptr<vorntest::StreamViewer>> clients;
    for (int i = 0; i < ph.clients; ++i) {
        clients.emplace_back(new vorntest::StreamViewer(port, vorn_now_s));
        if (!clients.back()->ok())
            fprintf(stderr, "bench: client %d could not connect\n", i);
    }
    // Warm up: two frames, so every client has its first part.
    unsigned long f0 = board.frames();
    while (board.frames() < f0 + 2)
        usleep(1000);
    f0 = board.frames();
    double c0 = cpu_s(server), t0 = vorn_now_s();
    double end = t0 + ph.seconds;
    while (vorn_now_s() < end) {
        usleep(200000);
        rss_samples.push_back({vorn_now_s() - t_start, rss_kb(server)});
    }
    unsigned long f1 = board.frames();
    double c1 = cpu_s(server), t1 = vorn_now_s();
    usleep(100000);  // the last parts in flight
    ph.frames = f1 - f0;
    ph.fps = ph.frames / (t1 - t0);
    ph.cpu_per_frame_ms = ph.frames ? (c1 - c0) * 1000 / ph.frames : 0;
    for (auto& c : clients)
        for (auto& a : arrivals(*c))
            if (a.first > f0 && a.first <= f1 && board.sent_at(a.first) > 0)
                ph.latency_ms.push_back((a.second - board.sent_at(a.first)) * 1000);
    clients.clear();
    usleep(300000);  // threads of the closed connections gone
}

// --- Hostile clients ---------------------------------------------------------

// Starts the server (with at most `files` descriptors, 0 for as it is) and
// reads the port it prints; the server's pid, or -1.
pid_t start_server(const char* binary, const char* device, const char* max_clients, rlim_t files, int& port)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (files) {
            rlimit r = {files, files};  // as ulimit -n does: soft and hard
            setrlimit(RLIMIT_NOFILE, &r);
        }
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);  // -v, for the log's share of the CPU
        execl(binary, binary, "-v", "--listen", "127.0.0.1:0", "--max-clients", max_clients, device, (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char c;
    while (said.find("/\n") == std::string::npos && read(out[0], &c, 1) == 1)
        said += c;
    close(out[0]);
    size_t colon = said.rfind(':');
    port = colon == std::string::npos ? 0 : atoi(said.c_str() + colon + 1);
    return port ? pid : -1;
}

// A new client: GET /status.json from `from`; seconds to the whole answer's
// status line, or -1 when none came within 1 s.
double newcomer(const std::string& from, int port)
{
    double t0 = vorn_now_s();
    int fd = vorntest::connect_from(from, (unsigned)port);
    if (fd < 0)
        return -1;
    const char req[] = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    bool sent = false;
    std::string got;
    while (vorn_now_s() < t0 + 1) {
        pollfd p = {fd, (short)(sent ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        if (!sent) {
            if (p.revents & (POLLERR | POLLHUP))
                break;
            sent = send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof req - 1);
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

struct Hostile {
    const char* load = "";         // what the hostile clients do, for the table
    unsigned first = 0, last = 0;  // their source addresses, 127.0.0.first to .last
    unsigned each = 0;             // connections kept open (re-opened when closed) from each
    const char* request = "";      // sent in full at once, or a byte every 4 s when slow
    bool slow = false;
    const char* max_clients = "16";
    rlim_t files = 0;  // the server's descriptor limit, 0 for the machine's
    const char* newcomer = "127.0.0.1";
    // Results.
    unsigned asked = 0, served = 0;
    std::vector<double> answer_ms;
    double viewer_fps = 0, capture_fps = 0, max_gap_s = 0;
    double cpu_share = 0;
    long rss_first = 0, rss_max = 0;
    bool started = false;
};

Hostile hostile_load(const char* load, unsigned first, unsigned last, unsigned each, const char* request, bool slow,
                     const char* max_clients, rlim_t files, const char* newcomer)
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
    int port;
    pid_t server = start_server(binary, board.device(), h.max_clients, h.files, port);
    if (server < 0)
        return;
    h.started = true;
    usleep(500000);
    vorntest::StreamViewer viewer(port, vorn_now_s);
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
                slots.push_back(Slot{"127.0.0." + std::to_string(a)});
        std::string req = h.request;
        while (!stop) {
            double now = vorn_now_s();
            for (Slot& s : slots) {
                if (stop)
                    break;
                if (s.fd >= 0) {
                    char c;
                    ssize_t n = recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                    bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
                    if (closed && h.slow) {  // the slow ones never read: a byte means an answer or the end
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
                    size_t n = h.slow ? 1 : req.size() - s.sent;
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
        double a = newcomer(h.newcomer, port);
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
        printf("| %s | --max-clients %s%s | %u of %u | %s | %s | %.1f of %.1f fps | %.1f s | %.0f %% | %ld, %ld kB |\n",
               h.load, h.max_clients, h.files ? (", ulimit -n " + std::to_string(h.files)).c_str() : "", h.served,
               h.asked, median, most, h.viewer_fps, h.capture_fps, h.max_gap_s, h.cpu_share * 100, h.rss_first,
               h.rss_max);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s SERVER_BINARY [seconds]\n", argv[0]);
        return 64;
    }
    double slow_s = argc > 2 ? atof(argv[2]) : 20;
    double hostile_s = argc > 3 ? atof(argv[3]) : 20;
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;  // thousands of hostile sockets
    setrlimit(RLIMIT_NOFILE, &files);
    signal(SIGPIPE, SIG_IGN);
    Board board;
    if (!board.open()) {
        perror("openpty");
        return 1;
    }

    int out[2];
    if (pipe(out) != 0)
        return 1;
    pid_t server = fork();
    if (server == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(argv[1], argv[1], "-q", "--listen", "127.0.0.1:0", "--max-clients", "64", board.device(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    t_start = vorn_now_s();
    std::string said;
    char c;
    while (said.find("/\n") == std::string::npos && read(out[0], &c, 1) == 1)
        said += c;
    size_t colon = said.rfind(':');
    if (colon == std::string::npos) {
        fprintf(stderr, "bench: the server said \"%s\"\n", said.c_str());
        return 1;
    }
    int port = atoi(said.c_str() + colon + 1);

    std::vector<Phase> phases;
    for (int n : {0, 1, 50})
        phases.push_back(Phase{"38400 bit/s", n, slow_s, 0, 0, 0, {}});
    for (int n : {0, 1, 50})
        phases.push_back(Phase{"unpaced", n, 5, 0, 0, 0, {}});
    for (Phase& ph : phases) {
        board.set_baud(ph.line == "unpaced" ? 0 : 38400);
        run_phase(board, server, port, ph);
        fprintf(stderr, "bench: %s, %d clients: %lu frames\n", ph.line.c_str(), ph.clients, ph.frames);
    }
    kill(server, SIGTERM);
    int st;
    waitpid(server, &st, 0);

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
    for (Hostile& h : hostile) {
        run_hostile(argv[1], board, h, hostile_s);
        fprintf(stderr, "bench: %s: %u of %u served\n", h.load, h.served, h.asked);
    }

    printf("Frame of %zu bytes (80 x 64 JPEG); server with --max-clients 64 on one pseudo-terminal.\n\n",
           board.frame_bytes());
    printf(
        "| line | clients | capture rate | latency median | latency p99 | server CPU per frame | "
        "CPU per client per frame |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const Phase& ph : phases) {
        double base = 0;
        for (const Phase& b : phases)
            if (b.line == ph.line && b.clients == 0)
                base = b.cpu_per_frame_ms;
        char lat[64] = "-", p99[64] = "-", per[64] = "-";
        if (!ph.latency_ms.empty()) {
            snprintf(lat, sizeof lat, "%.2f ms", percentile(ph.latency_ms, 0.5));
            snprintf(p99, sizeof p99, "%.2f ms", percentile(ph.latency_ms, 0.99));
        }
        // One client's share drowns in the run-to-run spread of the capture
        // itself; fifty show it.
        if (ph.clients >= 10)
            snprintf(per, sizeof per, "%.1f us", (ph.cpu_per_frame_ms - base) * 1000 / ph.clients);
        printf("| %s | %d | %.1f fps | %s | %s | %.3f ms | %s |\n", ph.line.c_str(), ph.clients, ph.fps, lat, p99,
               ph.cpu_per_frame_ms, per);
    }
    long lo = 0, hi = 0;
    for (auto& s : rss_samples) {
        if (s.second > 0 && (lo == 0 || s.second < lo))
            lo = s.second;
        hi = std::max(hi, s.second);
    }
    printf(
        "\nServer memory (RSS) over the run of %.0f s: first %ld kB, lowest %ld kB, highest %ld kB, "
        "last %ld kB.\n",
        rss_samples.empty() ? 0 : rss_samples.back().first, rss_samples.empty() ? 0 : rss_samples.front().second, lo,
        hi, rss_samples.empty() ? 0 : rss_samples.back().second);
    printf("\n| time | RSS |\n|---:|---:|\n");
    double next = 0;
    for (auto& s : rss_samples)
        if (s.first >= next) {
            printf("| %.0f s | %ld kB |\n", s.first, s.second);
            next = s.first + 10;
        }
    print_hostile(hostile, hostile_s);
    return 0;
}
