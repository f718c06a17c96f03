// Serves one request of the metadata protocol: CONNECT, DISCONNECT, QUERYDEVICE, BOOKDEVICELIST.
#pragma once

#include <string>
#include <vector>

#include "service/TCPResponder.h"

namespace qv {

class CTCPSessionMgr;
struct StreamRequest;

inline constexpr const char* kProtocolVersion = "Quorvelline/1.0";
// A request longer than this closes the connection without a reply.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;

// The method and version of a request, each bounded ("%30s %126s"); false when either is missing.
bool ReadRequestLine(const std::string& request, std::string& method, std::string& version);
// The entries of a BOOKDEVICELIST request: names (IsDeviceNameOnly set) or leading numbers.
void ReadBookingEntries(const std::string& request, int32_t count, bool namesOnly, std::vector<std::string>& names,
                        std::vector<uint32_t>& numbers);

// What a CONNECT asks for beyond the plain stream ("Sequence-Numbers:", "Resume-After:",
// "Event-Classes:"); false
// when a value is not one the protocol allows (answered with 400).
bool ReadStreamRequest(const std::string& request, StreamRequest& stream);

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
