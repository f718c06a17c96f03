// The event journal under load: records a second taken with it on, deliveries to 100 loopback
// subscribers with it on and off, a resume of 100,000 records, and the memory a journal of a
// million records costs. Prints figures and the targets beside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "journal/EventJournal.h"
#include "platform/Socket.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A block of the size and shape the Soyal source sends.
MetadataRecord Block(uint64_t n)
{
    MetadataRecord record;
    record.nDeviceId = static_cast<int32_t>(n % 16);
    char text[320];
    std::snprintf(text, sizeof text,
                  "<Start>\n2024/03/18 09:%02u:%02u\nStation Num: %u\n<Information>\n Normal Access\n Node number: "
                  "%u\n Door number: 1\n Attendance: on duty\n<CardInformation>\n Card Address: %05u\n Card Id: "
                  "%05u, %05u\n\n<End>",
                  static_cast<unsigned>(n / 60 % 60), static_cast<unsigned>(n % 60), static_cast<unsigned>(n % 16),
                  static_cast<unsigned>(n % 16), static_cast<unsigned>(n % 100000), static_cast<unsigned>(n % 65536),
                  static_cast<unsigned>(n / 65536 % 65536));
    record.strText = text;
    return record;
}

// Made before the clock runs, so the figures are the service's and not the block maker's: the
// batches of the first 100,000 records, taken again in turn for later ones (the blocks repeat,
// their numbers do not).
const std::vector<MetadataRecord>& Batch(uint64_t first, std::size_t count)
{
    constexpr uint64_t kDistinct = 100000;
    static std::vector<std::vector<MetadataRecord>> made;
    static std::size_t madeCount = 0;
    if (madeCount != count) {
        made.clear();
        for (uint64_t n = 1; n <= kDistinct; n += count) {
            made.emplace_back();
            for (std::size_t i = 0; i < count; ++i)
                made.back().push_back(Block(n + i));
        }
        madeCount = count;
    }
    return made[((first - 1) % kDistinct) / count];
}

struct Scratch {
    std::string path;
    Scratch()
    {
        char name[] = "/tmp/bench-journal-XXXXXX";
        path = mkdtemp(name);
    }
    ~Scratch() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A service object with its record keeping in `folder`, listening on a loopback port.
struct Service {
    CTCPSessionMgr manager{nullptr};
    uint16_t port = 0;
    Service(const std::string& folder, bool journal)
    {
        manager.m_strAppFolder = folder;
        manager.m_bJournal = journal;
        manager.OpenRecordKeeping();
        manager.SetPort(0);
        manager.m_nMaxConnection = 1000;
        if (manager.StartListener())
            port = manager.GetListeningPort();
    }
    ~Service() { manager.StopService(); }
};

// A connected, subscribed client socket, its reply read; kNoSocket on failure.
SocketHandle Subscribe(uint16_t port, const std::string& headers, std::string& early)
{
    const SocketHandle socket = SocketCreateTcp();
    if (socket == kNoSocket)
        return kNoSocket;
    if (!SocketConnect(socket, 0x7F000001, port)) {
        SocketClose(socket);
        return kNoSocket;
    }
    const std::string request = "CONNECT Quorvelline/1.0\r\nSourceTypeName: \r\n" + headers + "\r\n";
    if (send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        SocketClose(socket);
        return kNoSocket;
    }
    std::string reply;
    char buffer[4096];
    while (reply.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            SocketClose(socket);
            return kNoSocket;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    early = reply.substr(reply.find("\r\n\r\n") + 4);
    return socket;
}

// Reads every socket until each has `bytes` (besides what came with its reply); the seconds it
// took from `start`, or -1 after a minute.
double ReadAll(const std::vector<SocketHandle>& sockets, std::vector<std::size_t> got, std::size_t bytes,
               Clock::time_point start)
{
    std::vector<pollfd> entries;
    for (SocketHandle socket : sockets)
        entries.push_back({socket, POLLIN, 0});
    std::size_t done = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        done += got[i] >= bytes;
    static char buffer[1 << 16];
    while (done < sockets.size()) {
        if (Seconds(start) > 60)
            return -1;
        if (poll(entries.data(), entries.size(), 1000) <= 0)
            continue;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents == 0)
                continue;
            const ssize_t n = recv(entries[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            const bool before = got[i] >= bytes;
            got[i] += static_cast<std::size_t>(n);
            if (!before && got[i] >= bytes)
                ++done;
        }
    }
    return Seconds(start);
}

// Records a second, flat out, from the first push until the journal committed the last.
void Sustained()
{
    constexpr uint64_t kRecords = 500000;
    constexpr std::size_t kBatch = 100;
    Scratch scratch;
    Service service(scratch.path, true);
    Batch(1, kBatch);
    const auto start = Clock::now();
    // Pushed as fast as the service takes them, waiting for the disk every 50,000 records: a
    // source faster than the disk for longer would pass the journal's backlog bound, and the
    // journal would give up (which the stream never notices).
    double pushing = 0;
    bool flushed = true;
    for (uint64_t n = 1; n <= kRecords; n += kBatch) {
        const auto push = Clock::now();
        service.manager.PushRecords(Batch(n, kBatch));
        pushing += Seconds(push);
        if ((n + kBatch - 1) % 50000 == 0)
            flushed = service.manager.GetJournal()->Flush(120000) && flushed;
    }
    flushed = service.manager.GetJournal()->Flush(120000) && flushed;
    const double committed = Seconds(start);
    std::printf("sustained, journal on: %llu records, PushRecords takes them at %.0f/s, pushed and committed "
                "at %.0f/s%s (target >= 50000/s)\n",
                static_cast<unsigned long long>(kRecords), kRecords / pushing, kRecords / committed,
                flushed && service.manager.GetJournal()->IsWorking() ? "" : " (the journal FAILED)");
}

// Deliveries a second to 100 subscribers.
double FanOut(bool journal)
{
    constexpr int kClients = 100;
    constexpr uint64_t kRecords = 20000;
    constexpr std::size_t kBatch = 50;
    Scratch scratch;
    Service service(scratch.path, journal);
    std::vector<SocketHandle> sockets;
    std::vector<std::size_t> got;
    for (int i = 0; i < kClients; ++i) {
        std::string early;
        const SocketHandle socket = Subscribe(service.port, "", early);
        if (socket == kNoSocket)
            return 0;
        sockets.push_back(socket);
        got.push_back(early.size());
    }
    while (service.manager.GetSessionCount() < kClients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::size_t bytes = 0;
    for (uint64_t n = 1; n <= kRecords; ++n)
        bytes += Block((n - 1) % 100000 + 1).strText.size() + 2;
    Batch(1, kBatch);
    const auto start = Clock::now();
    std::thread pusher([&] {
        for (uint64_t n = 1; n <= kRecords; n += kBatch)
            service.manager.PushRecords(Batch(n, kBatch));
    });
    const double seconds = ReadAll(sockets, got, bytes, start);
    pusher.join();
    for (SocketHandle socket : sockets)
        SocketClose(socket);
    return seconds > 0 ? kClients * kRecords / seconds : 0;
}

void Resume()
{
    constexpr uint64_t kRecords = 100000;
    Scratch scratch;
    Service service(scratch.path, true);
    for (uint64_t n = 1; n <= kRecords; n += 100)
        service.manager.PushRecords(Batch(n, 100));
    service.manager.GetJournal()->Flush(60000);
    std::size_t bytes = 0;
    for (uint64_t n = 1; n <= kRecords; ++n)
        bytes += Block((n - 1) % 100000 + 1).strText.size() + 2 + std::strlen("Sequence-No: \r\n") +
                 std::to_string(n).size();
    const auto start = Clock::now();
    std::string early;
    const SocketHandle socket = Subscribe(service.port, "Resume-After: 0\r\n", early);
    if (socket == kNoSocket) {
        std::printf("resume: cannot subscribe\n");
        return;
    }
    const double seconds = ReadAll({socket}, {early.size()}, bytes, start);
    SocketClose(socket);
    std::printf("resume, 100000 journalled records to one client: %.3f s (target < 2 s)\n", seconds);
}

long StatusField(const char* format)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, format, &value) == 1)
            break;
    if (status != nullptr)
        std::fclose(status);
    return value;
}

// Many clients resuming from the start of a large journal at once (a site's consumers coming back
// after an outage), beside a live subscriber: the memory and threads the service takes meanwhile,
// and the live subscriber's latency.
void MassResume()
{
    constexpr uint64_t kRecords = 200000;
    constexpr int kClients = 50;
    constexpr auto kLiveEvery = std::chrono::milliseconds(5);
    Scratch scratch;
    Service service(scratch.path, true);
    for (uint64_t n = 1; n <= kRecords; n += 100)
        service.manager.PushRecords(Batch(n, 100));
    service.manager.GetJournal()->Flush(120000);
    std::size_t replayBytes = 0;
    for (uint64_t n = 1; n <= kRecords; ++n)
        replayBytes += Block((n - 1) % 100000 + 1).strText.size() + 2 + std::strlen("Sequence-No: \r\n") +
                       std::to_string(n).size();

    std::string early;
    const SocketHandle live = Subscribe(service.port, "", early);
    if (live == kNoSocket) {
        std::printf("mass resume: cannot subscribe\n");
        return;
    }
    const long rssBefore = StatusField("VmRSS: %ld");
    std::atomic<bool> done{false};
    std::atomic<long> rssPeak{rssBefore};
    std::atomic<long> threadsPeak{0};
    std::thread sampler([&] {
        while (!done) {
            rssPeak = std::max(rssPeak.load(), StatusField("VmRSS: %ld"));
            threadsPeak = std::max(threadsPeak.load(), StatusField("Threads: %ld"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // One live record every 5 ms; the live subscriber notes when each arrives.
    std::vector<Clock::time_point> pushed;
    pushed.reserve(20000);
    std::mutex pushedLock;
    std::vector<double> latencies;
    std::thread pusher([&] {
        uint64_t n = kRecords + 1;
        while (!done) {
            {
                std::lock_guard<std::mutex> guard(pushedLock);
                pushed.push_back(Clock::now());
            }
            service.manager.PushRecord(Block(n++));
            std::this_thread::sleep_for(kLiveEvery);
        }
    });
    std::thread liveReader([&] {
        std::string tail;
        char buffer[8192];
        std::size_t seen = 0;
        while (!done) {
            pollfd entry{live, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0)
                continue;
            const ssize_t got = recv(live, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                continue;
            const auto now = Clock::now();
            tail.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t at = tail.find("<End>\r\n"); at != std::string::npos; at = tail.find("<End>\r\n")) {
                tail.erase(0, at + 7);
                std::lock_guard<std::mutex> guard(pushedLock);
                if (seen < pushed.size())
                    latencies.push_back(std::chrono::duration<double, std::milli>(now - pushed[seen]).count());
                ++seen;
            }
        }
    });
    const auto start = Clock::now();
    std::vector<SocketHandle> sockets;
    std::vector<std::size_t> got;
    for (int i = 0; i < kClients; ++i) {
        const SocketHandle socket = Subscribe(service.port, "Resume-After: 0\r\n", early);
        if (socket != kNoSocket) {
            sockets.push_back(socket);
            got.push_back(early.size());
        }
    }
    const double seconds = ReadAll(sockets, got, replayBytes, start);
    done = true;
    pusher.join();
    liveReader.join();
    sampler.join();
    for (SocketHandle socket : sockets)
        SocketClose(socket);
    SocketClose(live);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1, std::size_t(share * latencies.size()))];
    };
    std::printf("mass resume, %d clients x %llu journalled records at once: all replayed in %.1f s; service memory "
                "+%.1f MiB at peak, %ld threads at peak; a live subscriber beside it (%zu records, one each 5 ms): "
                "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 20 ms)\n",
                static_cast<int>(sockets.size()), static_cast<unsigned long long>(kRecords), seconds,
                (rssPeak - rssBefore) / 1024.0, threadsPeak.load(), latencies.size(), at(0.5), at(0.99),
                latencies.empty() ? 0.0 : latencies.back());
}

// In a process of its own: the service with or without the journal in `folder`, streaming to one
// subscriber for a while; prints its resident memory in KiB.
int RssChild(const std::string& folder, bool journal)
{
    Service service(folder, journal);
    std::string early;
    const SocketHandle socket = Subscribe(service.port, "", early);
    if (socket == kNoSocket)
        return 1;
    std::size_t bytes = 0;
    for (uint64_t n = 1; n <= 50000; ++n)
        bytes += Block((n - 1) % 100000 + 1).strText.size() + 2;
    const auto start = Clock::now();
    // Each batch made as it goes, so nothing but the service holds memory.
    std::thread pusher([&] {
        for (uint64_t n = 1; n <= 50000; n += 100) {
            std::vector<MetadataRecord> batch;
            for (uint64_t i = n; i < n + 100; ++i)
                batch.push_back(Block(i));
            service.manager.PushRecords(batch);
        }
    });
    ReadAll({socket}, {early.size()}, bytes, start);
    pusher.join();
    if (journal)
        service.manager.GetJournal()->Flush(60000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a prune pass on the full journal
    std::printf("%ld\n", StatusField("VmRSS: %ld"));
    SocketClose(socket);
    return 0;
}

long RunRssChild(const char* self, const std::string& folder, bool journal)
{
    const std::string command = std::string("'") + self + "' --rss-child '" + folder + "' " + (journal ? "1" : "0");
    FILE* child = popen(command.c_str(), "r");
    long kib = -1;
    if (child != nullptr) {
        if (std::fscanf(child, "%ld", &kib) != 1)
            kib = -1;
        pclose(child);
    }
    return kib;
}

void Memory(const char* self)
{
    constexpr uint64_t kRecords = 1000000;
    Scratch full;
    Scratch none;
    {
        JournalSettings settings;
        settings.strPath = full.path + "/" + kDefaultJournalFile;
        CEventJournal journal(settings, {});
        journal.Open();
        for (uint64_t n = 1; n <= kRecords; ++n) {
            journal.Append(n, Block(n));
            if (n % 100000 == 0)
                journal.Flush(120000);
        }
        journal.Flush(120000);
    }
    // The next run numbers on from the journal, as a restarted bridge would.
    CSequenceReserve(full.path + "/" + kSequenceStateFile).Store(kRecords + 1, true);
    const long withJournal = RunRssChild(self, full.path, true);
    const long without = RunRssChild(self, none.path, false);
    std::printf("memory: RSS with a journal of 1000000 records %.1f MiB, without a journal %.1f MiB: %+.1f MiB "
                "(target <= +16 MiB)\n",
                withJournal / 1024.0, without / 1024.0, (withJournal - without) / 1024.0);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--rss-child") == 0)
        return qv::RssChild(argv[2], std::strcmp(argv[3], "1") == 0);
    std::printf("bench_journal: the service's event journal (SQLite, WAL, synchronous=NORMAL) on %s\n", "/tmp");
    qv::Sustained();
    // Off and on in turn, the best of three each: a shared machine's noise only ever slows a run.
    double off = 0;
    double on = 0;
    for (int round = 0; round < 3; ++round) {
        off = std::max(off, qv::FanOut(false));
        on = std::max(on, qv::FanOut(true));
    }
    std::printf("fan-out to 100 subscribers (best of 3): journal off %.0f deliveries/s, journal on %.0f "
                "deliveries/s: %.2fx (target >= 0.8x)\n",
                off, on, off > 0 ? on / off : 0);
    qv::Resume();
    qv::MassResume();
    qv::Memory(argv[0]);
    return 0;
}
