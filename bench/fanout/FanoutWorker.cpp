// The run of one scenario against one server, between the orchestrating process and the client.
#include "FanoutWorker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "QuorvellineTarget.h"
#include "RedisTarget.h"

namespace qv::bench {

namespace {

constexpr int kReadyTimeoutMs = 150000;
constexpr int kSubscribersTimeoutMs = 10000;
// After the last push: the client's own drain limit is 60 s.
constexpr int kReportTimeoutMs = 90000;
constexpr uint64_t kSettleNs = 200000000;
constexpr uint64_t kThrottlePauseNs = 50000;
constexpr uint64_t kWatchPeriodNs = 2000000;

void SetError(ScenarioResult& result, const std::string& text)
{
    std::snprintf(result.error, sizeof result.error, "%s", text.c_str());
}

}  // namespace

CFanoutWorker::CFanoutWorker(WorkerOptions options) : m_options(std::move(options)) {}

CFanoutWorker::~CFanoutWorker()
{
    Finish();
}

void CFanoutWorker::Finish()
{
    if (m_nControlFd >= 0) {
        close(m_nControlFd);  // the client ends when its control pipe closes
        m_nControlFd = -1;
    }
    if (m_nClientPid > 0) {
        ReapChild(m_nClientPid, 10000);
        m_nClientPid = -1;
    }
    if (m_nReportFd >= 0) {
        close(m_nReportFd);
        m_nReportFd = -1;
    }
    if (m_pTarget)
        m_pTarget->Stop();
    if (m_pProgress != nullptr) {
        munmap(m_pProgress, m_nProgressBytes);
        m_pProgress = nullptr;
    }
}

bool CFanoutWorker::SpawnClient(std::string& error)
{
    int control[2];
    int report[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    m_nProgressBytes = std::max<std::size_t>(m_options.nSubscribers, 1) * sizeof(uint64_t);
    const int progress = memfd_create("fanout-progress", MFD_CLOEXEC);
    if (progress < 0 || ftruncate(progress, static_cast<off_t>(m_nProgressBytes)) != 0) {
        error = "memfd failed";
        return false;
    }
    void* shared = mmap(nullptr, m_nProgressBytes, PROT_READ | PROT_WRITE, MAP_SHARED, progress, 0);
    if (shared == MAP_FAILED) {
        close(progress);
        error = "mmap failed";
        return false;
    }
    m_pProgress = static_cast<uint64_t*>(shared);
    std::vector<std::string> argv = {SelfExecutable(), "--client",
                                     "--protocol",     ProtocolName(m_options.protocol),
                                     "--port",         std::to_string(m_pTarget->GetPort()),
                                     "--subscribers",  std::to_string(m_options.nSubscribers),
                                     "--stuck",        std::to_string(m_options.nStuck),
                                     "--cpus",         m_options.strClientCpus};
    if (!m_options.strTlsFolder.empty())
        argv.insert(argv.end(), {"--tls-folder", m_options.strTlsFolder});
    m_nClientPid = SpawnChild(argv, control[0], report[1], progress, false);
    close(control[0]);
    close(report[1]);
    close(progress);
    m_nControlFd = control[1];
    m_nReportFd = report[0];
    if (m_nClientPid < 0) {
        error = "fork failed";
        return false;
    }
    return true;
}

uint64_t CFanoutWorker::SlowestReader() const
{
    uint64_t slowest = ~uint64_t{0};
    for (uint32_t i = m_options.nStuck; i < m_options.nSubscribers; ++i)
        slowest = std::min(slowest, std::atomic_ref<uint64_t>(m_pProgress[i]).load(std::memory_order_relaxed));
    return slowest;
}

bool CFanoutWorker::Prepare(ScenarioResult& result)
{
    std::string error;
    if (m_options.protocol == Protocol::kRedis)
        m_pTarget = std::make_unique<CRedisTarget>(m_options.strRedisProgram, m_options.strTlsFolder);
    else
        m_pTarget = std::make_unique<CQuorvellineTarget>(m_options.strTlsFolder);
    if (!m_pTarget->Start(m_options.nSubscribers, error)) {
        SetError(result, error);
        return false;
    }
    result.nRssBeforeKiB = ProcessStatusValue(m_pTarget->GetServerPid(), "VmRSS");
    const uint64_t subscribeStart = MonotonicNs();
    if (!SpawnClient(error)) {
        SetError(result, error);
        return false;
    }
    std::string line;
    if (!ReadLine(m_nReportFd, line, kReadyTimeoutMs) || line.rfind("READY", 0) != 0) {
        SetError(result, "client: " + (line.empty() ? std::string("no answer") : line));
        return false;
    }
    if (!m_pTarget->WaitSubscribers(m_options.nSubscribers, kSubscribersTimeoutMs)) {
        SetError(result, "the server did not count every subscriber");
        return false;
    }
    result.subscribeSeconds = static_cast<double>(MonotonicNs() - subscribeStart) * 1e-9;
    // Subscription replies and the last responder threads finish before anything is measured.
    SleepNs(kSettleNs);
    return true;
}

ScenarioResult CFanoutWorker::Run()
{
    ScenarioResult result;
    result.nSubscribers = m_options.nSubscribers;
    if (!Prepare(result)) {
        Finish();
        return result;
    }
    const pid_t server = m_pTarget->GetServerPid();
    ResetPeakResidentSize(server);
    const double serverCpuStart = m_pTarget->ServerCpuSeconds();
    const double systemStart = SystemBusySeconds();
    const double selfStart = SelfCpuSeconds();
    const double sourceCpuStart = ThreadCpuSeconds();
    const double sourceDelayStart = ThreadRunDelaySeconds();
    if (!WriteAll(m_nControlFd, "START\n", 6)) {
        SetError(result, "the client went away");
        Finish();
        return result;
    }
    m_nStartNs = MonotonicNs();
    std::thread watcher;
    if (m_options.scenario == Scenario::kStuck)
        watcher = std::thread([&] { Watch(result); });

    bool pushed = true;
    switch (m_options.scenario) {
    case Scenario::kFlat:
        pushed = PushFlat(result);
        break;
    case Scenario::kPaced:
    case Scenario::kStuck:
        pushed = PushPaced(result);
        break;
    case Scenario::kIdle:
        SleepNs(static_cast<uint64_t>(m_options.seconds * 1e9));
        break;
    }
    const uint64_t pushEnd = MonotonicNs();
    const double sourceCpuEnd = ThreadCpuSeconds();
    result.sourceRunDelaySeconds = ThreadRunDelaySeconds() - sourceDelayStart;
    result.nPushed = m_nPushed.load();
    result.pushSeconds = static_cast<double>(pushEnd - m_nStartNs) * 1e-9;
    const std::string stop = "STOP " + std::to_string(result.nPushed) + "\n";
    const bool reported = WriteAll(m_nControlFd, stop.data(), stop.size()) &&
                          ReadAll(m_nReportFd, &result.client, sizeof result.client, kReportTimeoutMs);
    const uint64_t windowEnd = MonotonicNs();
    result.serverCpuSeconds = m_pTarget->ServerCpuSeconds() - serverCpuStart;
    // This process is the server for Quorvelline and only the publisher for Redis.
    const double self = server == getpid() ? 0.0 : SelfCpuSeconds() - selfStart;
    result.otherCpuSeconds =
        std::max(0.0, SystemBusySeconds() - systemStart - result.serverCpuSeconds - self - result.client.cpuSeconds);
    result.sourceCpuSeconds = sourceCpuEnd - sourceCpuStart;
    result.windowSeconds = static_cast<double>(windowEnd - m_nStartNs) * 1e-9;
    m_bWatchEnd = true;
    if (watcher.joinable())
        watcher.join();
    result.nRssPeakKiB = ProcessStatusValue(server, "VmHWM");
    result.nRssEndKiB = ProcessStatusValue(server, "VmRSS");
    result.nThreads = ProcessStatusValue(server, "Threads");
    result.nSessionsAtEnd = m_pTarget->LiveSessions();
    std::snprintf(result.tlsNote, sizeof result.tlsNote, "%s", m_pTarget->Note().c_str());
    if (result.client.nRecords > 0 && result.client.nLastReceiptNs > m_nStartNs)
        result.deliverySeconds = static_cast<double>(result.client.nLastReceiptNs - m_nStartNs) * 1e-9;
    if (!pushed)
        SetError(result, "the source could not push");
    else if (!reported)
        SetError(result, "no report from the client");
    else
        result.bOk = true;
    Finish();
    return result;
}

bool CFanoutWorker::PushFlat(ScenarioResult& result)
{
    const uint32_t batch = m_pTarget->FlatBatch();
    const uint64_t deadline = m_nStartNs + static_cast<uint64_t>(m_options.seconds * 1e9);
    uint64_t next = 0;
    uint64_t allowed = kFlatWindowRecords;
    uint64_t throttledNs = 0;
    while (MonotonicNs() < deadline) {
        if (next + batch > allowed) {
            allowed = SlowestReader() + kFlatWindowRecords;
            if (next + batch > allowed) {
                const uint64_t pause = MonotonicNs();
                SleepNs(kThrottlePauseNs);
                throttledNs += MonotonicNs() - pause;
                continue;
            }
        }
        if (!m_pTarget->Push(next, batch))
            return false;
        next += batch;
        m_nPushed.store(next, std::memory_order_relaxed);
    }
    result.throttledSeconds = static_cast<double>(throttledNs) * 1e-9;
    return true;
}

bool CFanoutWorker::PushPaced(ScenarioResult& result)
{
    if (m_options.nRate == 0)
        return false;
    const double periodNs = 1e9 / m_options.nRate;
    const uint64_t end = m_nStartNs + static_cast<uint64_t>(m_options.seconds * 1e9);
    uint64_t lagNs = 0;
    // A source that cannot keep the rate pushes back to back until the time is up; the shortfall
    // and the lag show in the result instead of stretching the run.
    for (uint64_t i = 0;; ++i) {
        const uint64_t due = m_nStartNs + static_cast<uint64_t>(static_cast<double>(i) * periodNs);
        if (due >= end)
            break;
        const uint64_t now = MonotonicNs();
        if (now >= end)
            break;
        if (now < due)
            SleepUntilNs(due);
        else
            lagNs = std::max(lagNs, now - due);
        if (!m_pTarget->Push(i, 1))
            return false;
        m_nPushed.store(i + 1, std::memory_order_relaxed);
    }
    result.maxLagSeconds = static_cast<double>(lagNs) * 1e-9;
    return true;
}

void CFanoutWorker::Watch(ScenarioResult& result)
{
    const int32_t all = static_cast<int32_t>(m_options.nSubscribers);
    while (!m_bWatchEnd) {
        const uint64_t now = MonotonicNs();
        const double since = static_cast<double>(now - m_nStartNs) * 1e-9;
        bool overflowed = false;
        if (result.endedSeconds < 0 && m_pTarget->AnySessionEnded(overflowed)) {
            result.endedSeconds = since;
            result.nEndedPushed = m_nPushed.load();
            result.bEndedOnOverflow = overflowed;
        }
        const int32_t live = m_pTarget->LiveSessions();
        if (result.removedSeconds < 0 && live >= 0 && live < all) {
            result.removedSeconds = since;
            result.nRemovedPushed = m_nPushed.load();
        }
        SleepNs(kWatchPeriodNs);
    }
}

int RunFanoutWorker(const std::vector<std::string>& arguments)
{
    RaiseFileLimitToHard();
    IgnoreBrokenPipes();
    WorkerOptions options;
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        const std::string& value = arguments[i + 1];
        if (name == "--protocol") {
            if (!ParseProtocol(value, options.protocol))
                return 2;
        } else if (name == "--scenario") {
            if (!ParseScenario(value, options.scenario))
                return 2;
        } else if (name == "--subscribers") {
            options.nSubscribers = static_cast<uint32_t>(std::stoul(value));
        } else if (name == "--stuck") {
            options.nStuck = static_cast<uint32_t>(std::stoul(value));
        } else if (name == "--seconds") {
            options.seconds = std::stod(value);
        } else if (name == "--rate") {
            options.nRate = static_cast<uint32_t>(std::stoul(value));
        } else if (name == "--server-cpus") {
            options.strServerCpus = value;
        } else if (name == "--client-cpus") {
            options.strClientCpus = value;
        } else if (name == "--redis-program") {
            options.strRedisProgram = value;
        } else if (name == "--tls-folder") {
            options.strTlsFolder = value;
        } else {
            return 2;
        }
    }
    if (options.nSubscribers == 0 || options.nStuck >= options.nSubscribers)
        return 2;
    // Before any thread starts, so that the server's threads and redis-server inherit it.
    if (!options.strServerCpus.empty())
        PinToCpus(options.strServerCpus);
    ScenarioResult result;
    {
        CFanoutWorker worker(options);
        result = worker.Run();
    }
    return WriteAll(kChildReportFd, &result, sizeof result) ? 0 : 1;
}

}  // namespace qv::bench
