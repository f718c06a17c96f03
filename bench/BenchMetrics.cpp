// bench_metrics: the real quorvelline-bridge with 1,000 subscribers' sessions open and no source.
// First what it costs while nothing happens: its CPU over a quiet stretch (every thread's run
// time from /proc, target under 0.05 % of one core), how often its threads wake, and its memory.
// Then how long a Prometheus scrape takes: a whole HTTP GET of /metrics over loopback (connect,
// request, the page to its end), timed from the scraper's side. Target: a median under 5 ms.
// Then the same scrape beside 500 connections to the metrics port that send nothing. Target: a
// median under 100 ms.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessions = 1000;
constexpr int kScrapes = 500;
constexpr double kTargetMs = 5.0;
constexpr int kIdleConnections = 500;
constexpr int kIdleScrapes = 20;
constexpr double kIdleTargetMs = 100.0;
constexpr int kIdleSeconds = 60;  // QV_BENCH_IDLE_SECONDS changes it; 0 leaves the idle figure out
constexpr double kIdleTargetPercent = 0.05;

// What the process's threads have done so far: nanoseconds on a CPU and times they were switched
// out (each a wake-up to come), summed over the threads alive now. A thread that ended between
// two looks is missed, which an idle bridge has none of.
struct ThreadTotals {
    uint64_t nRunNs = 0;
    uint64_t nSwitches = 0;
    int nThreads = 0;
};

ThreadTotals ReadThreadTotals(pid_t pid)
{
    ThreadTotals totals;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return totals;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        uint64_t run = 0;
        if (std::ifstream(task + "/schedstat") >> run)
            totals.nRunNs += run;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                totals.nSwitches += std::stoull(line.substr(line.find(':') + 1));
        }
        ++totals.nThreads;
    }
    closedir(folder);
    return totals;
}

// The process's resident memory in KiB, -1 when unknown.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// The bridge left alone with its sessions for `seconds`: what it costs, printed.
void MeasureIdle(pid_t pid, int seconds)
{
    // The subscriptions' own work settles first (their responder threads end and are reaped).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const ThreadTotals before = ReadThreadTotals(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ThreadTotals after = ReadThreadTotals(pid);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double percent = static_cast<double>(after.nRunNs - before.nRunNs) / 1e9 / elapsed * 100;
    const bool met = percent < kIdleTargetPercent;
    std::printf("idle, %d sessions, no source, %d s: %.4f %% of one core (target: < %.2f %%, %s), "
                "%.1f wake-ups/s over %d threads, RSS %.1f MiB\n",
                kSessions, seconds, percent, kIdleTargetPercent, met ? "met" : "MISSED",
                static_cast<double>(after.nSwitches - before.nSwitches) / elapsed, after.nThreads,
                static_cast<double>(ResidentKiB(pid)) / 1024);
    std::fflush(stdout);
}

uint16_t FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

int Connect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A connection that will send nothing, given up after 5 s rather than waited for as long as the
// system retries a connect that a full listen queue ignores; -1 when it failed.
int ConnectIdle(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
}

// Reads until `done` holds for what arrived, the peer closes, or 5 s pass.
template <typename Done> std::string ReadUntil(int fd, Done done)
{
    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(5);
    char buffer[16384];
    while (!done(text) && Clock::now() < end) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 100) != 1)
            continue;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// A subscriber's connection with its CONNECT answered, or -1.
int Subscribe(uint16_t port)
{
    const int fd = Connect(port);
    const std::string request = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const std::string reply =
        ReadUntil(fd, [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
    if (reply.find(" 200 ") == std::string::npos) {
        close(fd);
        return -1;
    }
    return fd;
}

// One whole scrape: the page, empty when it failed.
std::string Scrape(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return {};
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string page;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        page = ReadUntil(fd, [](const std::string&) { return false; });
    close(fd);
    return page;
}

double Percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

}  // namespace

int main()
{
    std::printf("bench_metrics: the quorvelline-bridge process with %d sessions open: idle, then scraped\n", kSessions);
    // The sessions and the idle connections need more descriptors than the usual soft limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    char pattern[] = "/tmp/quorvelline-metrics-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string root = pattern;
    const uint16_t port = FreePort();
    const uint16_t metricsPort = FreePort();
    std::vector<std::string> args = {QV_BRIDGE_PATH,
                                     "--config-dir",
                                     root + "/config",
                                     "--no-source",
                                     "--port",
                                     std::to_string(port),
                                     "--max-connections",
                                     std::to_string(kSessions + 10),
                                     "--metrics-listen",
                                     "127.0.0.1:" + std::to_string(metricsPort)};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);

    std::vector<int> sessions;
    std::vector<double> ms;
    bool ok = spawned;
    // Until the bridge listens on both ports.
    for (int i = 0; ok && i < 100 && Scrape(metricsPort).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ok = ok && !Scrape(metricsPort).empty();
    while (ok && static_cast<int>(sessions.size()) < kSessions) {
        const int fd = Subscribe(port);
        ok = fd >= 0;
        if (ok)
            sessions.push_back(fd);
    }
    const std::string page = ok ? Scrape(metricsPort) : std::string();
    const std::string open = "\nquorvelline_sessions_open " + std::to_string(kSessions) + "\n";
    if (page.find(open) == std::string::npos) {
        std::printf("the bridge did not serve %d sessions and their metrics (built without metrics?)\n", kSessions);
        ok = false;
    }
    // Before any scrape: a scrape is work, and the idle figure is about none.
    const char* idleSeconds = std::getenv("QV_BENCH_IDLE_SECONDS");
    const int idle = idleSeconds != nullptr ? std::atoi(idleSeconds) : kIdleSeconds;
    if (ok && idle > 0)
        MeasureIdle(pid, idle);
    for (int i = 0; ok && i < kScrapes; ++i) {
        const auto start = Clock::now();
        const std::string scraped = Scrape(metricsPort);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ok = scraped.find(open) != std::string::npos;
    }
    if (ok) {
        // The verdict is on the median: the tail on a shared 2-core machine is the scheduler's.
        const double median = Percentile(ms, 0.5);
        std::printf("scrape of /metrics, %d sessions, %zu bytes: median %.3f ms, p90 %.3f ms, p99 %.3f ms, "
                    "max %.3f ms (target: median < %.0f ms, %s)\n",
                    kSessions, page.size() - page.find("\r\n\r\n") - 4, median, Percentile(ms, 0.9),
                    Percentile(ms, 0.99), Percentile(ms, 1.0), kTargetMs, median < kTargetMs ? "met" : "MISSED");
    }

    // Connections that send nothing, as a port scan or a stuck client leaves them.
    std::vector<int> idle;
    while (ok && static_cast<int>(idle.size()) < kIdleConnections) {
        const int fd = ConnectIdle(metricsPort);
        if (fd < 0) {
            std::printf("connection %zu of %d to the metrics port failed\n", idle.size() + 1, kIdleConnections);
            ok = false;
        } else {
            idle.push_back(fd);
        }
    }
    std::vector<double> idleMs;
    for (int i = 0; ok && i < kIdleScrapes; ++i) {
        const auto start = Clock::now();
        const std::string scraped = Scrape(metricsPort);
        idleMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ok = scraped.find(open) != std::string::npos;
        if (!ok)
            std::printf("a scrape beside %d idle connections was not answered\n", kIdleConnections);
    }
    if (ok) {
        const double median = Percentile(idleMs, 0.5);
        std::printf("scrape of /metrics beside %d idle connections: first %.3f ms, median %.3f ms, max %.3f ms "
                    "(target: median < %.0f ms, %s)\n",
                    kIdleConnections, idleMs.front(), median, Percentile(idleMs, 1.0), kIdleTargetMs,
                    median < kIdleTargetMs ? "met" : "MISSED");
    }
    for (const int fd : idle)
        close(fd);
    for (const int fd : sessions)
        close(fd);
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    const std::string command = "rm -rf '" + root + "'";
    [[maybe_unused]] const int removed = std::system(command.c_str());
    return ok ? 0 : 1;
}
