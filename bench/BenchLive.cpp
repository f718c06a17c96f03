// bench_live: the real quorvelline-bridge following a real day file, with a subscriber over
// loopback: how long an appended record takes to reach the subscriber, how long a burst takes,
// how soon a restart on a full day file delivers, and what a sustained stream costs.
// `--quick` (or QV_BENCH_QUICK=1) shortens the runs for a look while working.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchRecords.h"
#include "sources/soyal/AcSoyalConnector.h"

// Runs the bridge as a child process on temporary folders, writes records into a day file it
// follows, and times when the matching blocks come back over a loopback TCP connection. Each
// record carries a sequence number in its card id. The sending side keeps the append time under
// that number and the subscriber's thread keeps the arrival time under the same one, so a latency
// is the difference of two readings of this process's steady clock. In each scenario the bridge
// must report that it listens before the subscriber connects, and live records are appended only
// after that. Arrival times are read once enough blocks have been counted.
extern char** environ;

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// A day-file record whose card id carries a sequence number, so the subscriber can tell which
// append a block answers.
std::vector<uint8_t> Record(const LocalTime& time, uint32_t sequence)
{
    // The sequence is split into two 16-bit halves that the subscriber joins again: 70000 becomes
    // 1 and 4464, since 65536 + 4464 = 70000. The second argument just cycles through 1 to 250 and
    // plays no part in the matching.
    const auto r = MakeBenchRecord(time, static_cast<uint8_t>(sequence % 250 + 1),
                                   static_cast<uint16_t>(sequence >> 16), static_cast<uint16_t>(sequence));
    return std::vector<uint8_t>(r.begin(), r.end());
}

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before returning so that the bridge can bind the port itself.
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

// User plus system time of the whole process so far, read from procfs and turned from clock ticks
// into seconds: at 100 ticks a second, 250 ticks are 2.5 s. Gives 0 when the process cannot be
// read, so callers take the difference of two readings while it is still running.
double CpuSecondsOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "r");
    if (!file)
        return 0;
    char text[1024] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = 0;
    // The process name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the fields are counted from the last one. Skipping two characters then lands on the state
    // letter.
    const char* after = std::strrchr(text, ')');
    if (!after)
        return 0;
    unsigned long long user = 0, system = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system);
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One run of the bridge on its own folders; stopped with SIGTERM.
class Bridge {
public:
    Bridge(const std::string& root, const std::vector<std::string>& options)
    {
        m_nPort = FreePort();
        std::vector<std::string> args = {QV_BRIDGE_PATH,  "--config-dir", root + "/config",       "--soyal-folder",
                                         root + "/soyal", "--port",       std::to_string(m_nPort)};
        args.insert(args.end(), options.begin(), options.end());
        // argv points into the strings of args, so args must be complete before this loop and must
        // not change until the spawn is done.
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, which is where
        // WaitListening looks for the start message.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // posix_spawn reports failure by its return value and may leave the pid unspecified, so it
        // is set back to -1 to keep the destructor from signalling some other process.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copy of the write end: while it is open, a bridge that exits
        // early would not show as end of file, and WaitListening would sit out its full 10 s.
        close(out[1]);
        m_out = out[0];
    }
    ~Bridge()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Blocks until the bridge has ended and reaps it, so no zombie stays behind. The pipe
            // is closed only afterwards, so output during shutdown does not meet a closed reader.
            waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }
    // True once it said it listens (within 10 s).
    bool WaitListening()
    {
        std::string text;
        const auto end = Clock::now() + std::chrono::seconds(10);
        // Output is gathered across reads because the phrase may arrive in pieces. The 100 ms poll
        // lets the deadline be checked even when the bridge prints nothing, and end of file ends
        // the wait early.
        while (Clock::now() < end && text.find("listening on port") == std::string::npos) {
            pollfd entry{m_out, POLLIN, 0};
            if (poll(&entry, 1, 100) == 1) {
                char buffer[256];
                const ssize_t got = read(m_out, buffer, sizeof buffer);
                if (got <= 0)
                    return false;
                text.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return text.find("listening on port") != std::string::npos;
    }
    uint16_t Port() const { return m_nPort; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    uint16_t m_nPort = 0;
};

// A subscriber that notes when each sequence number arrives.
class Subscriber {
public:
    // One slot for each sequence number from 0 to capacity - 1. The vector is never resized, so
    // the receiving thread can fill slots while another thread holds the object.
    explicit Subscriber(std::size_t capacity) : m_arrivals(capacity) {}
    ~Subscriber()
    {
        // The receiving thread polls for at most 50 ms at a time, so it sees the flag soon. It has
        // to be joined before the socket is closed and the arrival table goes away, as it uses
        // both.
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Connect(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        const std::string request = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::string reply;
        // Read one byte at a time so that nothing beyond the blank line is taken: blocks sent
        // right after the reply stay in the socket for Run, which starts with an empty buffer.
        while (reply.find("\r\n\r\n") == std::string::npos) {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, 5000) != 1)
                return false;
            char c;
            if (recv(m_fd, &c, 1, 0) != 1)
                return false;
            reply += c;
        }
        if (reply.find(" 200 ") == std::string::npos)
            return false;
        // Started only once the reply is accepted, so the socket has one reader at a time. On the
        // failure paths no thread exists and the destructor just closes the socket.
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    std::size_t Count() const { return m_nCount.load(); }
    // Waits until `count` blocks arrived or the time is up; true when they did.
    bool WaitCount(std::size_t count, std::chrono::milliseconds limit) const
    {
        const auto end = Clock::now() + limit;
        while (Count() < count && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return Count() >= count;
    }
    // Meaningful only after the block has been counted. A slot never filled still holds the
    // clock's epoch, and the index must be below the capacity.
    Clock::time_point Arrival(uint32_t sequence) const { return m_arrivals[sequence]; }
    bool InOrder() const { return m_bInOrder.load(); }

private:
    void Run()
    {
        std::string text;
        char buffer[1 << 16];
        // Starts at -1 in a signed 64-bit type, so sequence 0 counts as in order and every 32-bit
        // sequence compares correctly.
        int64_t last = -1;
        while (!m_bStop) {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, 50) != 1)
                continue;
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            // Taken once for each recv, before any parsing, so blocks that came in together share
            // one arrival time and the parsing is not part of the latency.
            const auto now = Clock::now();
            text.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            std::size_t used = 0;
            // Handles each complete block in the buffer. A block cut off by the end of a read
            // stays in text until the rest arrives.
            while ((end = text.find("<End>\r\n", used)) != std::string::npos) {
                const std::size_t at = text.find("Card Id: ", used);
                unsigned first = 0, second = 0;
                // The card id must lie before this block's end mark; otherwise it belongs to a
                // later block. A block without one is still counted but gets no arrival time.
                if (at != std::string::npos && at < end &&
                    std::sscanf(text.c_str() + at, "Card Id: %u, %u", &first, &second) == 2) {
                    const uint32_t sequence = (first << 16) | second;
                    if (sequence < m_arrivals.size())
                        m_arrivals[sequence] = now;
                    // A repeated or smaller number clears the flag for good. A gap does not: 1, 2,
                    // 5 is in order, while 1, 2, 2 is not.
                    if (static_cast<int64_t>(sequence) <= last)
                        m_bInOrder = false;
                    last = sequence;
                }
                // The end mark and its line break are 7 characters, so the next search starts at
                // the following block.
                used = end + 7;
                ++m_nCount;
            }
            text.erase(0, used);
        }
    }

    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::size_t> m_nCount{0};
    std::atomic<bool> m_bInOrder{true};
    // Written by the subscriber's thread before Count() counts the block, read after it.
    std::vector<Clock::time_point> m_arrivals;
};

// The day file, held open for appends as 701 Server keeps it.
class DayFile {
public:
    // Takes the file name from the connector's own function for today's local date, so the bridge
    // and the benchmark agree on it. The folder must exist already, as open creates only the file.
    explicit DayFile(const std::string& folder)
        : m_fd(open(CAcSoyalConnector::DayFileName(folder, GetLocalTime()).c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
    {
    }
    ~DayFile() { close(m_fd); }
    void Append(const std::vector<uint8_t>& bytes)
    {
        // All bytes go out in a single write call, so a burst is handed over in one go and not
        // record by record.
        [[maybe_unused]] const ssize_t written = write(m_fd, bytes.data(), bytes.size());
    }

private:
    int m_fd;
};

std::string MakeRoot()
{
    char pattern[] = "/tmp/quorvelline-live-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so pattern holds the real folder name
    // afterwards.
    const std::string root = mkdtemp(pattern) ? pattern : "/tmp/quorvelline-live";
    mkdir((root + "/soyal").c_str(), 0700);
    return root;
}

void RemoveRoot(const std::string& root)
{
    const std::string command = "rm -rf '" + root + "'";
    [[maybe_unused]] const int status = std::system(command.c_str());
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is the fraction
// times the count, rounded down and capped at the last element: for 50 values, 0.5 gives index 25
// and 0.99 gives 49, the same as the maximum. An empty set gives -1, which is what gets printed
// when not all records arrived.
double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
    return values[index];
}

// Starts the bridge with `options`, subscribes, and waits past the start's own second: records
// stamped in the second reading started are not sent.
struct Run {
    Run(const std::vector<std::string>& options, std::size_t capacity)
        : root(MakeRoot()), bridge(root, options), subscriber(capacity)
    {
        ok = bridge.WaitListening() && subscriber.Connect(bridge.Port());
        // A second ends within 1000 ms of any moment in it, so 1100 ms is past it with 100 ms to
        // spare.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~Run() { RemoveRoot(root); }
    // The order of these members matters: the bridge is built from root, and destruction runs
    // backwards, so the subscriber disconnects before the bridge is told to stop.
    std::string root;
    Bridge bridge;
    Subscriber subscriber;
    bool ok = false;
};

// One record every `spacing`; the append-to-receipt latency of each.
void Latency(const char* label, const std::vector<std::string>& options, int records, std::chrono::milliseconds spacing)
{
    Run run(options, static_cast<std::size_t>(records));
    if (!run.ok) {
        std::printf("%-44s bridge did not start\n", label);
        return;
    }
    DayFile file(run.root + "/soyal");
    std::vector<Clock::time_point> appended(static_cast<std::size_t>(records));
    auto next = Clock::now();
    for (int i = 0; i < records; ++i) {
        // Follows a fixed timetable instead of sleeping for the spacing each time, so the time
        // spent building and writing records does not stretch the interval.
        std::this_thread::sleep_until(next);
        const auto record = Record(GetLocalTime(), static_cast<uint32_t>(i));
        // Stamped after the record is built but before the write, so the latency includes the
        // write and not the building.
        appended[static_cast<std::size_t>(i)] = Clock::now();
        file.Append(record);
        next += spacing;
    }
    const bool all = run.subscriber.WaitCount(static_cast<std::size_t>(records), std::chrono::seconds(120));
    std::vector<double> latencies;
    // Skipped altogether unless every record arrived, since an empty arrival slot would give a
    // nonsense difference.
    for (int i = 0; i < records && all; ++i)
        latencies.push_back(std::chrono::duration<double, std::milli>(run.subscriber.Arrival(static_cast<uint32_t>(i)) -
                                                                      appended[static_cast<std::size_t>(i)])
                                .count());
    std::printf("%-44s %4d records: p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms%s\n", label, records,
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0),
                all ? "" : "  (not all arrived)");
}

void Burst(int records)
{
    Run run({"--max-events-per-second", "0"}, static_cast<std::size_t>(records));
    if (!run.ok) {
        std::printf("burst: bridge did not start\n");
        return;
    }
    DayFile file(run.root + "/soyal");
    std::vector<uint8_t> all;
    // The whole burst carries one time stamp, so only the sequence numbers tell its records apart
    // and show whether order was kept.
    const LocalTime now = GetLocalTime();
    for (int i = 0; i < records; ++i) {
        const auto record = Record(now, static_cast<uint32_t>(i));
        all.insert(all.end(), record.begin(), record.end());
    }
    // The clock starts after the records are built, so the figure covers the write, the bridge's
    // work and the delivery of the last block.
    const auto start = Clock::now();
    file.Append(all);
    const bool arrived = run.subscriber.WaitCount(static_cast<std::size_t>(records), std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("burst, no limit: %d records appended at once, %s after %.3f s, in order: %s\n", records,
                arrived ? "all delivered" : "NOT all delivered", seconds, run.subscriber.InOrder() ? "yes" : "no");
}

void Restart(int oldRecords)
{
    const std::string root = MakeRoot();
    {
        DayFile file(root + "/soyal");
        std::vector<uint8_t> old;
        LocalTime earlier = GetLocalTime();
        // The old records are stamped midnight today: they belong in today's file but lie before
        // the bridge's start.
        earlier.hour = 0;
        earlier.minute = 0;
        earlier.second = 0;
        for (int i = 0; i < oldRecords; ++i) {
            // Numbered from 1000000, far outside the single slot of the subscriber below, so an
            // old record could never be taken for the live one, which is sequence 0.
            const auto record = Record(earlier, 1000000u + static_cast<uint32_t>(i));
            old.insert(old.end(), record.begin(), record.end());
        }
        file.Append(old);
    }
    // Taken before the spawn, so the second printed figure includes process start, connecting and
    // the wait for the next second.
    const auto started = Clock::now();
    Bridge bridge(root, {});  // default settings
    Subscriber subscriber(1);
    if (!bridge.WaitListening() || !subscriber.Connect(bridge.Port())) {
        std::printf("restart: bridge did not start\n");
        RemoveRoot(root);
        return;
    }
    // The record is stamped the next second: one stamped in the start's own second is not sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 - GetLocalTime().millisecond + 5));
    const auto appended = Clock::now();
    DayFile(root + "/soyal").Append(Record(GetLocalTime(), 0));
    const bool arrived = subscriber.WaitCount(1, std::chrono::seconds(120));
    std::printf("restart, default settings: day file of %d earlier records; first live record %s %.1f ms after "
                "its append (%.0f ms after the bridge was started)\n",
                oldRecords, arrived ? "delivered" : "NOT delivered",
                std::chrono::duration<double, std::milli>(subscriber.Arrival(0) - appended).count(),
                std::chrono::duration<double, std::milli>(subscriber.Arrival(0) - started).count());
    RemoveRoot(root);
}

void Sustained(int rate, int seconds)
{
    const std::size_t records = static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds);
    Run run({"--max-events-per-second", "0"}, records);
    if (!run.ok) {
        std::printf("sustained: bridge did not start\n");
        return;
    }
    DayFile file(run.root + "/soyal");
    std::vector<Clock::time_point> appended(records);
    // Read after the start and the subscription, so the bridge's startup work is left out of the
    // CPU figure.
    const double cpuBefore = CpuSecondsOf(run.bridge.Pid());
    const auto start = Clock::now();
    // 1000 records a second gives 1000000 ns, or 1 ms, between records. The rate must be above
    // zero.
    const auto spacing = std::chrono::nanoseconds(1000000000 / rate);
    for (std::size_t i = 0; i < records; ++i) {
        // Each due time is worked out from the start, so a late wake-up does not shift later
        // records; those already due are written at once to catch up.
        std::this_thread::sleep_until(start + spacing * static_cast<int64_t>(i));
        const auto record = Record(GetLocalTime(), static_cast<uint32_t>(i));
        appended[i] = Clock::now();
        file.Append(record);
    }
    const bool all = run.subscriber.WaitCount(records, std::chrono::seconds(30));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSecondsOf(run.bridge.Pid()) - cpuBefore;
    std::vector<double> lags;
    for (std::size_t i = 0; i < records && all; ++i)
        lags.push_back(
            std::chrono::duration<double, std::milli>(run.subscriber.Arrival(static_cast<uint32_t>(i)) - appended[i])
                .count());
    // CPU seconds over elapsed seconds, including the wait for the last block: 3 s of CPU in 60 s
    // is 5 % of a core. It can pass 100 % if several threads are busy.
    std::printf("sustained, no limit: %d records/s for %d s: lag p50 %.2f ms  p99 %.2f ms  max %.2f ms; bridge CPU "
                "%.1f %% of a core%s\n",
                rate, seconds, Percentile(lags, 0.5), Percentile(lags, 0.99), Percentile(lags, 1.0), cpu * 100.0 / wall,
                all ? "" : "  (not all arrived)");
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    const char* quickVariable = std::getenv("QV_BENCH_QUICK");
    // The flag counts only as the first argument, and the variable only when it is exactly 1.
    const bool quick =
        (argc > 1 && std::strcmp(argv[1], "--quick") == 0) || (quickVariable && std::strcmp(quickVariable, "1") == 0);
    const int latencyRecords = quick ? 30 : 100;
    using std::chrono::milliseconds;
    std::printf("bench_live: the quorvelline-bridge process, a real day file, one loopback subscriber%s\n",
                quick ? " (quick)" : "");
    qv::Latency("append-to-receipt, no limit, every 100 ms:", {"--max-events-per-second", "0"}, latencyRecords,
                milliseconds(100));
    // The default settings are tried at two paces, 10 and then 4 records a second, so their effect
    // on latency can be compared with the unlimited run above. The full runs append for about 5 s
    // and 10 s.
    qv::Latency("append-to-receipt, default settings, 100 ms:", {}, quick ? 20 : 50, milliseconds(100));
    qv::Latency("append-to-receipt, default settings, 250 ms:", {}, quick ? 12 : 40, milliseconds(250));
    qv::Burst(10000);
    qv::Restart(30000);
    qv::Sustained(1000, quick ? 10 : 60);
    return 0;
}
