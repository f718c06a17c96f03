// One fan-out run: starts the target server, the client process and the source, runs one
// scenario and measures the server around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FanoutShared.h"
#include "FanoutTarget.h"

namespace qv::bench {

// The source never runs further than this ahead of the slowest reading subscriber: well inside
// the 50000 records a Quorvelline session queues before it gives its client up, and inside
// Redis's 8 MiB soft limit for subscriber output.
inline constexpr uint64_t kFlatWindowRecords = 20000;

struct WorkerOptions {
    Protocol protocol = Protocol::kQuorvelline;
    Scenario scenario = Scenario::kFlat;
    uint32_t nSubscribers = 0;
    uint32_t nStuck = 0;
    double seconds = 0;
    uint32_t nRate = 0;         // records per second for the paced kinds
    std::string strServerCpus;  // empty: not bound
    std::string strClientCpus;
    std::string strRedisProgram;
    std::string strTlsFolder;  // empty: plain TCP; else TLS with the certificate made there
};

class CFanoutWorker {
public:
    explicit CFanoutWorker(WorkerOptions options);
    ~CFanoutWorker();
    CFanoutWorker(const CFanoutWorker&) = delete;
    CFanoutWorker& operator=(const CFanoutWorker&) = delete;

    ScenarioResult Run();

private:
    bool Prepare(ScenarioResult& result);
    bool SpawnClient(std::string& error);
    uint64_t SlowestReader() const;
    bool PushFlat(ScenarioResult& result);
    bool PushPaced(ScenarioResult& result);
    void Watch(ScenarioResult& result);
    void Finish();

    WorkerOptions m_options;
    std::unique_ptr<CFanoutTarget> m_pTarget;
    pid_t m_nClientPid = -1;
    int m_nControlFd = -1;
    int m_nReportFd = -1;
    uint64_t* m_pProgress = nullptr;
    std::size_t m_nProgressBytes = 0;
    uint64_t m_nStartNs = 0;
    std::atomic<uint64_t> m_nPushed{0};
    std::atomic<bool> m_bWatchEnd{false};
};

// The --worker entry point: runs and writes the ScenarioResult to descriptor 4.
int RunFanoutWorker(const std::vector<std::string>& arguments);

}  // namespace qv::bench
