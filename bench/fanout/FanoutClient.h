// The subscriber side of the fan-out load tool: one process, one epoll loop, N non-blocking
// connections that subscribe, count records, check their order and time them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FanoutShared.h"
#include "service/TlsChannel.h"

namespace qv::bench {

struct ClientOptions {
    Protocol protocol = Protocol::kQuorvelline;
    uint16_t nPort = 0;
    uint32_t nSubscribers = 0;
    // The first this many subscribers subscribe and then never read.
    uint32_t nStuck = 0;
    std::string strCpus;  // empty: wherever the system puts it
    // Not empty: every subscriber talks TLS, trusting the certificate made in this folder.
    std::string strTlsFolder;
};

class CFanoutClient {
public:
    explicit CFanoutClient(const ClientOptions& options);
    ~CFanoutClient();
    CFanoutClient(const CFanoutClient&) = delete;
    CFanoutClient& operator=(const CFanoutClient&) = delete;

    // Subscribes, says READY, counts until told to stop, reports. The process's exit status.
    int Run();

private:
    enum State : int32_t { kUnused, kConnecting, kHandshaking, kAwaitingReply, kStreaming, kParked, kClosed };
    static constexpr std::size_t kCarryBytes = 1024;
    struct Connection {
        int fd = -1;
        State state = kUnused;
        bool bStuck = false;
        uint32_t nIndex = 0;
        uint32_t nCarry = 0;
        uint64_t nNextSequence = 0;
        uint64_t nReceived = 0;
        std::unique_ptr<ITlsChannel> tls;
        char carry[kCarryBytes];
    };

    bool Subscribe();
    bool StartConnect(Connection& connection);
    void OnConnected(Connection& connection);
    void StepHandshake(Connection& connection);
    void SendRequest(Connection& connection);
    void OnReadable(Connection& connection);
    void OnReadableTls(Connection& connection);
    // False when the bytes break the protocol.
    bool Consume(Connection& connection, char* data, std::size_t length, uint64_t now);
    // 1: the whole reply is there (`used` bytes), 0: more is needed, -1: not a success reply.
    int ParseReply(const char* data, std::size_t length, std::size_t& used) const;
    std::size_t ConsumeLines(Connection& connection, const char* data, std::size_t pos, std::size_t length,
                             uint64_t now);
    std::size_t ConsumeMessages(Connection& connection, const char* data, std::size_t pos, std::size_t length,
                                uint64_t now);
    void OnRecord(Connection& connection, const char* text, std::size_t length, uint64_t now);
    void Close(Connection& connection, bool byServer);
    void Fail(const std::string& text);
    bool HandleControl();
    bool AllReadersDone() const;
    void DrainStuck();
    void Report();

    ClientOptions m_options;
    int m_epoll = -1;
    std::vector<Connection> m_connections;
    std::vector<char> m_buffer;
    uint64_t* m_pProgress = nullptr;
    std::size_t m_nProgressBytes = 0;
    std::string m_request;
    std::string m_control;
    std::string m_error;

    uint32_t m_nConnecting = 0;
    uint32_t m_nSubscribed = 0;
    bool m_bStopping = false;
    bool m_bControlClosed = false;
    uint64_t m_nTarget = 0;
    double m_cpuAtStart = 0;
    double m_runDelayAtStart = 0;
    ClientReport m_report;
};

// The --client entry point.
int RunFanoutClient(const std::vector<std::string>& arguments);

}  // namespace qv::bench
