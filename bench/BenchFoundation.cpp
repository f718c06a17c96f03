// Micro-benchmarks of the foundation: the worker-thread command round trip and request reading
// over loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>

#include "platform/VoThread.h"
#include "service/MetadataTCPResponder.h"
#include "service/NetHelper.h"

namespace qv {
namespace {

class EchoWorker : public CVoThread {
public:
    ~EchoWorker() override
    {
        SendCommand(0);
        StopThread(10000, false);
    }

protected:
    int32_t ThreadMain() override
    {
        for (;;) {
            const int32_t command = WaitCommand();
            ReplyCommand(command);
            if (command == 0)
                return 0;
        }
    }
};

void BM_SendCommandRoundTrip(benchmark::State& state)
{
    EchoWorker worker;
    worker.StartThread();
    int32_t command = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(worker.SendCommand(command));
        command = command % 1000 + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendCommandRoundTrip)->UseRealTime();

// A CONNECT-sized request (about 60 bytes) and a BOOKDEVICELIST with 16 entries (about 400).
// A connected pair over loopback: `client` and the accepted `server` end; false when no port opens.
bool ConnectLoopbackPair(CNetHelper& client, CNetHelper& server)
{
    CNetHelper listener;
    if (!listener.Listen(0, 10))
        return false;
    const SocketHandle clientSocket = SocketCreateTcp();
    SocketConnect(clientSocket, kLoopbackAddress, listener.GetLocalPort());
    client.Attach(clientSocket);
    listener.WaitReadable(5000);
    uint32_t peer = 0;
    server.Attach(SocketAccept(listener.GetSocket(), peer));
    return true;
}

void BM_ReceiveUntilRequest(benchmark::State& state)
{
    std::string request = "BOOKDEVICELIST Quorvelline/1.0\r\nUser-Session-No: 123456789\r\n";
    const int entries = static_cast<int>(state.range(0));
    request += "DeviceCount: " + std::to_string(entries) + "\r\n";
    for (int i = 0; i < entries; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "DeviceName%4d: %d-Door\r\n", i, i + 1);
        request += line;
    }
    request += "\r\n";

    CNetHelper client;
    CNetHelper server;
    if (!ConnectLoopbackPair(client, server)) {
        state.SkipWithError("cannot listen");
        return;
    }

    std::string received;
    for (auto _ : state) {
        client.SendText(request);
        received.clear();
        server.ReceiveUntil(received, "\r\n\r\n");
        benchmark::DoNotOptimize(received.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
    state.counters["request_bytes"] = static_cast<double>(request.size());
}
BENCHMARK(BM_ReceiveUntilRequest)->Arg(0)->Arg(16)->UseRealTime();

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A request of the longest length allowed, as a client looping such requests sends it: the CPU
// the reading thread spends per byte (us_per_byte) is what such a client costs the bridge.
// Arg 0: header lines; arg 1: NUL bytes between the request line and the blank line, which are
// dropped but read all the same.
void BM_ReceiveLongestRequest(benchmark::State& state)
{
    std::string request = "BOOKDEVICELIST Quorvelline/1.0\r\n";
    if (state.range(0) == 0) {
        request += "User-Session-No: 1\r\nDeviceCount: 400\r\n";
        for (int i = 0; request.size() < kMaxRequestBytes - 200; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "DeviceName%4d: %d-Door\r\n", i, i + 1);
            request += line;
        }
        request += "Padding: " + std::string(kMaxRequestBytes - request.size() - 13, 'x') + "\r\n";
    } else {
        request.append(kMaxRequestBytes - request.size() - 2, '\0');
    }
    request += "\r\n";
    if (request.size() != kMaxRequestBytes) {
        state.SkipWithError("request is not of the longest length");
        return;
    }

    CNetHelper client;
    CNetHelper server;
    if (!ConnectLoopbackPair(client, server)) {
        state.SkipWithError("cannot listen");
        return;
    }

    // The client keeps the connection full on a thread of its own, so only reading is measured.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        try {
            while (!stop.load())
                client.SendText(request);
        } catch (int32_t) {
            // Ended by the shutdown below.
        }
    });

    std::string received;
    const double cpuStart = ThreadCpuSeconds();
    for (auto _ : state) {
        received.clear();
        server.ReceiveUntil(received, "\r\n\r\n", kRequestByteTimeout, kMaxRequestBytes);
        benchmark::DoNotOptimize(received.data());
    }
    const double cpuSeconds = ThreadCpuSeconds() - cpuStart;
    stop = true;
    SocketShutdown(client.GetSocket());
    sender.join();

    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(request.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["us_per_byte"] = cpuSeconds * 1e6 / bytes;
}
BENCHMARK(BM_ReceiveLongestRequest)->Arg(0)->Arg(1);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
