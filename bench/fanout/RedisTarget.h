// The fan-out target that starts a local redis-server and PUBLISHes the same records to it.
#pragma once

#include <memory>
#include <string>

#include "FanoutTarget.h"
#include "service/TlsChannel.h"

namespace qv::bench {

class CRedisTarget : public CFanoutTarget {
public:
    // With `tlsFolder` (see MakeBenchCertificate) it serves TLS only, with that certificate, and
    // the publisher talks TLS too.
    explicit CRedisTarget(std::string program, std::string tlsFolder = "");
    ~CRedisTarget() override;

    bool Start(uint32_t maxSubscribers, std::string& error) override;
    void Stop() override;
    uint16_t GetPort() const override { return m_nPort; }
    pid_t GetServerPid() const override { return m_nPid; }
    double ServerCpuSeconds() const override;
    bool WaitSubscribers(uint32_t count, int timeoutMs) override;
    // One pipelined write of all the PUBLISH commands, then all their replies.
    bool Push(uint64_t first, uint32_t count) override;
    uint32_t FlatBatch() const override { return kMaxBatch; }

    // Publishes are batched at most this deep.
    static constexpr uint32_t kMaxBatch = 100;

private:
    bool Launch(uint32_t maxSubscribers, std::string& error);
    bool SendAll(const char* data, std::size_t length);
    // Some bytes into m_input within the time; false on end, error or time-out.
    bool ReceiveSome(uint64_t deadlineNs);
    // Waits for the socket; false at the deadline.
    bool WaitFor(short events, uint64_t deadlineNs);
    // The next complete reply line (without CR LF) within the time.
    bool ReadReplyLine(std::string& line, int timeoutMs);

    std::string m_program;
    std::string m_tlsFolder;
    std::unique_ptr<ITlsChannel> m_pTls;
    pid_t m_nPid = -1;
    uint16_t m_nPort = 0;
    int m_fd = -1;
    std::string m_input;
    std::string m_commands;  // kMaxBatch PUBLISH commands, stamped in place
    std::size_t m_nCommandBytes = 0;
    std::size_t m_nPayloadOffset = 0;
};

}  // namespace qv::bench
