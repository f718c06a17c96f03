// Micro-benchmarks of the foundation: the worker-thread command round trip and request reading
// over loopback, one readiness wait per byte.
#include <benchmark/benchmark.h>

#include <string>

#include "service/NetHelper.h"
#include "service/VoThread.h"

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

    CNetHelper listener;
    if (!listener.Listen(0, 10)) {
        state.SkipWithError("cannot listen");
        return;
    }
    CNetHelper client;
    const SocketHandle clientSocket = SocketCreateTcp();
    SocketConnect(clientSocket, kLoopbackAddress, listener.GetLocalPort());
    client.Attach(clientSocket);
    listener.WaitReadable(5000);
    uint32_t peer = 0;
    CNetHelper server;
    server.Attach(SocketAccept(listener.GetSocket(), peer));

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

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
