// Soyal source figures: decoding speed, how many passes a fresh start needs to catch up with a
// large day file, and the CPU the whole service spends following a file at a steady rate.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchRecords.h"
#include "platform/Socket.h"
#include "service/TCPSessionMgr.h"
#include "sources/soyal/AcSoyalBlocks.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

namespace qv {
namespace {

// Measures the Soyal source at three scales, which main runs one after another: decoding one
// record in a tight loop, catching up with a long day file, and the whole service at a steady
// rate. The last two write 100-byte records to a day file in a scratch folder. CatchUp calls the
// connector's read and deliver passes itself, so the figure holds work and no pauses. SteadyState
// runs the real service here and forks its subscribers and writer, so that their CPU time stays
// out of the service's.
std::array<uint8_t, 100> Record(const LocalTime& time, uint8_t node)
{
    return MakeBenchRecord(time, node);
}

void BM_DecodeRecord(benchmark::State& state)
{
    LocalTime time;
    time.year = 2026;
    time.month = 12;
    time.day = 13;
    const auto record = Record(time, 2);
    for (auto _ : state) {
        MetadataRecord decoded;
        // Nothing else uses the result, so without DoNotOptimize the compiler could drop the
        // decoding being timed.
        benchmark::DoNotOptimize(DecodeRecord(record.data(), decoded));
        benchmark::DoNotOptimize(decoded.strText.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRecord);

std::string MakeFolder()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quorvelline-bench-XXXXXX";
    return mkdtemp(pattern) ? pattern : "/tmp";
}

// Opens and closes the file on each call: closing flushes the bytes, so a reader sees the whole
// record once this returns. Mode "ab" creates the file when it is missing.
void Append(const std::string& path, const void* data, std::size_t length)
{
    if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
        std::fwrite(data, 1, length, file);
        std::fclose(file);
    }
}

// A fresh start on a day file of 1,000,000 bytes of earlier records, with one record appended
// after the start: passes until it is delivered, run back to back.
void CatchUp()
{
    const std::string folder = MakeFolder();
    LocalTime now = GetLocalTime();
    LocalTime earlier = now;
    earlier.hour = 0;
    earlier.minute = 0;
    earlier.second = 0;
    const std::string path = CAcSoyalConnector::DayFileName(folder, now);
    std::vector<uint8_t> old;
    for (int i = 0; i < 10000; ++i) {
        // Nodes run from 1 to 200, so the fresh record's node 250 occurs nowhere in the old data.
        const auto record = Record(earlier, static_cast<uint8_t>(i % 200 + 1));
        old.insert(old.end(), record.begin(), record.end());
    }
    Append(path, old.data(), old.size());

    int delivered = 0;
    CAcSoyalConnector reader(nullptr);
    reader.SetFolder(folder);
    reader.SetCallback([](MetadataRecord&, void* context) { ++*static_cast<int*>(context); }, &delivered);
    // The clock stands still at the start time, however long the passes take.
    reader.SetClock([&] { return now; });
    reader.StartReading();
    reader.StopReading();  // the passes are run below, without the 200 ms pauses
    LocalTime later = now;
    // One second after the start, but kept within the minute: 12 gives 13, while 59 stays 59
    // because 60 would be no valid second.
    later.second = std::min(59, now.second + 1);
    const auto fresh = Record(later, 250);
    Append(path, fresh.data(), fresh.size());

    const auto start = std::chrono::steady_clock::now();
    int passes = 0;
    // The cap ends the loop if the record never arrives; the printed pass is then 100000.
    while (delivered == 0 && passes < 100000) {
        reader.ReadNewRecords();
        reader.DeliverDue();
        ++passes;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("catch-up: 1,000,000-byte day file, record after start delivered at pass %d "
                "(%.3f s of work)\n",
                passes, seconds);
    std::remove(path.c_str());
    rmdir(folder.c_str());
}

// User plus system time of all this process's threads. RUSAGE_SELF leaves child processes out,
// even after they are waited for.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The service with the Soyal source and 16 subscribers in this process, the subscribers and the
// writer in a child process; the service's CPU over a window at 5 records a second.
void SteadyState(int seconds)
{
    const std::string folder = MakeFolder();
    CTCPSessionMgr service;
    auto* model = dynamic_cast<CMetadataModelBaseAcSoyal*>(service.GetModel());
    model->SetFolder(folder);
    // Port 0 lets the system pick a free one, which is read back below once the listener is up.
    service.SetPort(0);
    if (!service.StartListener() || !service.StartSource()) {
        std::printf("steady state: service did not start\n");
        return;
    }
    const uint16_t port = service.GetListeningPort();
    // Forked only after the port is known, since the child gets it through its copy of this
    // memory.
    const pid_t child = fork();
    if (child == 0) {
        std::vector<SocketHandle> clients;
        for (int i = 0; i < 16; ++i) {
            const SocketHandle s = SocketCreateTcp();
            SocketConnect(s, kLoopbackAddress, port);
            const char request[] = "CONNECT Quorvelline/1.0\r\nSourceTypeName: Soyal\r\n\r\n";
            SocketSendSome(s, request, sizeof request - 1);
            clients.push_back(s);
        }
        const std::string path = CAcSoyalConnector::DayFileName(folder, GetLocalTime());
        char buffer[65536];
        // Two seconds more than the window: for 10 s the child writes for about 12 s, and the
        // parent measures from about second 1 to second 11, clear of the connecting and the end.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 2);
        while (std::chrono::steady_clock::now() < end) {
            const auto record = Record(GetLocalTime(), 7);
            Append(path, record.data(), record.size());
            // Empties every subscriber's socket each round, so that full buffers do not hold the
            // service back.
            for (SocketHandle s : clients)
                while (SocketWaitReadable(s, 0) == 1 && SocketReceiveSome(s, buffer, sizeof buffer) > 0) {
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // _exit skips destructors and the flushing of stdio, which here would act on the child's
        // copies of the parent's service and unprinted output.
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = CpuSeconds() - before;
    // Printed while the child still holds its connections, so the session count is that of the
    // window. CPU of 0.05 s over 10 s prints as 0.50 %.
    std::printf(
        "steady state: 16 subscribers, 5 records/s, %d s: sessions %d, service CPU %.3f s = %.2f %% of a core\n",
        seconds, service.GetSessionCount(), used, used * 100.0 / seconds);
    int status = 0;
    waitpid(child, &status, 0);
    service.StopSource();
    service.StopService();
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qv::CatchUp();
    qv::SteadyState(10);
    return 0;
}
