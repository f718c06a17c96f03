// Serves one request of the metadata protocol: CONNECT, DISCONNECT, QUERYDEVICE, BOOKDEVICELIST.
#pragma once

#include "service/TCPResponder.h"

namespace qv {

class CTCPSessionMgr;

inline constexpr const char* kProtocolVersion = "Quorvelline/1.0";
// A request longer than this closes the connection without a reply.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;

class CMetadataTCPResponder : public CTCPResponder {
public:
    explicit CMetadataTCPResponder(CTCPSessionMgr& manager) : m_manager(manager) {}
    ~CMetadataTCPResponder() override;

    // Responder thread. Sends the status-only reply; a failed send is ignored.
    void SendStatus(int32_t code);

protected:
    void HandleConnection() override;

private:
    void HandleConnect(const std::string& request);
    void HandleDisconnect(const std::string& request);
    void HandleQueryDevice();
    void HandleBookDeviceList(const std::string& request);

    CTCPSessionMgr& m_manager;
};

}  // namespace qv
