// The fan-out target that runs a Quorvelline session manager in this process.
#pragma once

#include <memory>
#include <mutex>

#include "FanoutTarget.h"
#include "model/MetadataRecord.h"
#include "mqtt/MqttPublisher.h"
#include "service/TCPSessionMgr.h"

namespace qv::bench {

class CQuorvellineTarget : public CFanoutTarget {
public:
    // With `tlsFolder` (see MakeBenchCertificate) the subscribers come to a TLS listener.
    explicit CQuorvellineTarget(std::string tlsFolder = "");
    ~CQuorvellineTarget() override;

    bool Start(uint32_t maxSubscribers, std::string& error) override;
    void Stop() override;
    uint16_t GetPort() const override { return m_nPort; }
    pid_t GetServerPid() const override;
    double ServerCpuSeconds() const override;
    bool WaitSubscribers(uint32_t count, int timeoutMs) override;
    bool Push(uint64_t first, uint32_t count) override;
    // A source calls PushRecord once per record; nothing is gained by batching.
    uint32_t FlatBatch() const override { return 1; }
    int32_t LiveSessions() override;
    bool AnySessionEnded(bool& overflowed) override;
    std::string Note() override;

private:
    std::unique_ptr<CTCPSessionMgr> m_pManager;
    std::unique_ptr<CMqttPublisher> m_pPublisher;  // with QV_BENCH_MQTT_PORT set
    MetadataRecord m_record;
    uint16_t m_nPort = 0;
    std::string m_tlsFolder;
    std::mutex m_noteLock;
    std::string m_strNote;  // under m_noteLock: a responder thread sets it
};

}  // namespace qv::bench
