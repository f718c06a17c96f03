// TLS in tests: certificates made with the openssl tool, and a client that completes its
// handshake with a bounded wait.
#pragma once

#include <cstdint>
#include <string>

#include "service/SocketHelper.h"
#include "service/TlsChannel.h"

namespace qv::test {

// Runs a shell script in `folder`; true when it succeeded (a failure names the script).
bool RunScript(const std::string& folder, const std::string& script);

// Makes, in `folder`, a CA "Test CA" (ca.crt) and one that runs out in two days (other-ca.crt);
// server certificates for 127.0.0.1 signed by the first, "server" (400 days) and "renewed" (two
// days); client certificates "alice" and "bob" from that CA and "mallory" (naming alice) from the
// other; and "expired", which ran out in 2020. Each X.crt has its private key X.key, mode 0600.
bool MakeCertificates(const std::string& folder);

// A TLS client of our own, over a blocking wait on a non-blocking socket; every wait is bounded.
class TlsClient {
public:
    static constexpr uint32_t kWaitMs = 10000;

    // Connects to 127.0.0.1 and completes the handshake; false when either fails.
    bool Open(uint16_t port, const TlsClientSettings& settings);
    bool Send(const std::string& text);
    std::string PeerSubject() const { return m_socket.GetTls() ? m_socket.GetTls()->PeerSubject() : ""; }
    // Until `terminator` has come; what came before the connection ended otherwise (`ended` tells
    // whether it did, rather than the wait running out).
    std::string ReceiveUntil(const std::string& terminator, bool* ended = nullptr);

private:
    CSocketHelper m_socket;
};

}  // namespace qv::test
