// An in-process session manager as the fan-out target; the tool's thread is its source.
#include "QuorvellineTarget.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "BenchModel.h"
#include "FanoutShared.h"
#include "service/TlsChannel.h"

namespace qv::bench {

CQuorvellineTarget::CQuorvellineTarget(std::string tlsFolder) : m_tlsFolder(std::move(tlsFolder))
{
    m_record.nDeviceId = 1;
    m_record.strText = MakeRecordTemplate();
}

CQuorvellineTarget::~CQuorvellineTarget()
{
    Stop();
}

bool CQuorvellineTarget::Start(uint32_t maxSubscribers, std::string& error)
{
    m_pManager = std::make_unique<CTCPSessionMgr>(std::make_unique<CBenchModel>());
    m_pManager->SetPort(0);
    m_pManager->m_nMaxConnection = static_cast<int32_t>(maxSubscribers) + 8;
    if (!m_tlsFolder.empty()) {
        TlsServerSettings files;
        files.strCertificate = BenchCertificate(m_tlsFolder);
        files.strPrivateKey = BenchPrivateKey(m_tlsFolder);
        const TlsNote note = [this](const std::string& text) {
            std::lock_guard<std::mutex> guard(m_noteLock);
            m_strNote = text;
        };
        std::shared_ptr<ITlsServer> server = CreateTlsServer(files, note, error);
        if (!server)
            return false;
        // Port 0 means "no TLS listener" there, so it is given a free one.
        const uint16_t tlsPort = FreeLoopbackPort();
        if (tlsPort == 0) {
            error = "no free loopback port";
            return false;
        }
        m_pManager->SetTlsListener(tlsPort, std::move(server), nullptr, nullptr);
    }
    // StartService treats port 0 as "no service"; the listener itself takes 0 as "any free port".
    if (!m_pManager->StartListener()) {
        error = "the session manager did not start";
        return false;
    }
    m_nPort = m_tlsFolder.empty() ? m_pManager->GetListeningPort() : m_pManager->GetTlsListeningPort();
    // bench_mqtt measures what publishing to a broker costs the fan-out: the same run with it on.
    if (const char* port = std::getenv("QV_BENCH_MQTT_PORT"); port != nullptr) {
        MqttPublisherOptions options;
        options.settings.strHost = "127.0.0.1";
        options.settings.nPort = std::atoi(port);
        const char* qos = std::getenv("QV_BENCH_MQTT_QOS");
        options.settings.nQos = qos != nullptr ? std::atoi(qos) : 1;
        options.settings.strPrefix = "bench";
        options.settings.strClientId = "bench-fanout";
        options.strSourceType = "Soyal";
        m_pPublisher = std::make_unique<CMqttPublisher>(options);
        if (!m_pPublisher->Start(error))
            return false;
        m_pManager->SetRecordConsumer(m_pPublisher.get());
    }
    return m_nPort != 0;
}

void CQuorvellineTarget::Stop()
{
    if (m_pPublisher) {
        m_pManager->SetRecordConsumer(nullptr);
        const MqttFigures figures = m_pPublisher->GetFigures();
        std::fprintf(stderr, "mqtt: %llu published, %llu dropped\n",
                     static_cast<unsigned long long>(figures.nPublished),
                     static_cast<unsigned long long>(figures.nDropped));
        m_pPublisher->Stop(0);
        m_pPublisher.reset();
    }
    if (m_pManager) {
        m_pManager->StopService();
        m_pManager.reset();
    }
}

pid_t CQuorvellineTarget::GetServerPid() const
{
    return getpid();
}

double CQuorvellineTarget::ServerCpuSeconds() const
{
    return SelfCpuSeconds();
}

bool CQuorvellineTarget::WaitSubscribers(uint32_t count, int timeoutMs)
{
    const uint64_t deadline = MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    while (m_pManager->GetSessionCount() < static_cast<int32_t>(count)) {
        if (MonotonicNs() >= deadline)
            return false;
        SleepNs(5000000);
    }
    return true;
}

bool CQuorvellineTarget::Push(uint64_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        StampRecord(m_record.strText.data(), MonotonicNs(), first + i);
        m_pManager->PushRecord(m_record);
    }
    return true;
}

int32_t CQuorvellineTarget::LiveSessions()
{
    return m_pManager->GetSessionCount();
}

bool CQuorvellineTarget::AnySessionEnded(bool& overflowed)
{
    std::lock_guard<std::recursive_mutex> guard(m_pManager->GetSessionLock());
    bool ended = false;
    overflowed = false;
    const int32_t count = m_pManager->GetSessionCount();
    for (int32_t i = 0; i < count && !ended; ++i) {
        m_pManager->WithSession(m_pManager->GetSessionNumber(i), [&](CDataStreamSession& session) {
            overflowed = session.HasOverflowed();
            ended = overflowed || session.GetState() == kSessionEnded || session.GetState() == kSessionTimedOut;
        });
    }
    return ended;
}

std::string CQuorvellineTarget::Note()
{
    std::lock_guard<std::mutex> guard(m_noteLock);
    return m_strNote;
}

}  // namespace qv::bench
