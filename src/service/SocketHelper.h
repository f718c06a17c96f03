// Ownership of one socket and the transfers on it. Transfer failures throw the socket error code
// as an int32_t, which callers catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "service/TlsChannel.h"

namespace qv {

// Thrown instead of a system code when the peer closed the connection during a receive.
inline constexpr int32_t kErrorPeerClosed = 104;  // ECONNRESET

// What PeekSome gives while an encrypted connection has received nothing whole to decrypt yet.
inline constexpr long kNothingYet = -2;
// Thrown when an encrypted connection fails.
inline constexpr int32_t kErrorTlsFailed = 71;  // EPROTO

// Used by one thread at a time; keeps no shared state. With a TLS channel attached, every
// transfer goes through it; without one, straight to the socket as ever.
class CSocketHelper {
public:
    CSocketHelper() = default;
    CSocketHelper(const CSocketHelper&) = delete;
    CSocketHelper& operator=(const CSocketHelper&) = delete;
    virtual ~CSocketHelper();

    // Holds and owns `socket`. Only on a helper that holds nothing.
    void Attach(SocketHandle socket);
    // Gives the socket away: the helper still refers to it and may send on it, but will not close it.
    // A TLS channel stays until ReleaseTls hands it on with the socket.
    virtual void Detach(SocketHandle& socket);
    // The held socket's transfers go through `channel` from now on (null: straight to the socket).
    void AttachTls(std::unique_ptr<ITlsChannel> channel) { m_pTls = std::move(channel); }
    std::unique_ptr<ITlsChannel> ReleaseTls() { return std::move(m_pTls); }
    ITlsChannel* GetTls() const { return m_pTls.get(); }
    // Closes a held socket, owned or not, and holds nothing.
    void Close();
    // Listens on every local address; a failure leaves the helper as it was.
    bool Listen(int32_t port, int32_t backlog);
    // True only when the socket became readable within the time; a failed wait gives false.
    bool WaitReadable(uint32_t milliseconds);
    // Sends every byte; throws the error code on failure.
    void Send(const void* data, std::size_t length);
    // Receives exactly `length` bytes, waiting up to `milliseconds` for each piece; throws on
    // failure, on time-out and when the peer closes.
    void Receive(void* buffer, std::size_t length, uint32_t milliseconds);
    // Received bytes left for the next receive: >0 bytes, 0 when the peer closed, -1 on failure,
    // kNothingYet when an encrypted connection has nothing decrypted yet.
    long PeekSome(void* buffer, std::size_t length);
    // The same, taking the bytes.
    long ReceiveSome(void* buffer, std::size_t length);
    // "%u.%u.%u.%u"; an empty text when the peer's address cannot be read.
    void GetPeerAddress(std::string& address) const;

    SocketHandle GetSocket() const { return m_hSocket; }
    // True while the helper holds a socket that it will close.
    bool OwnsSocket() const { return m_hSocket != kNoSocket && m_bOwns; }
    // The local port of the held socket (for a listener on port 0: the one the system chose), or 0.
    uint16_t GetLocalPort() const;

private:
    void SendTls(const char* bytes, std::size_t length);
    void ReceiveTls(char* bytes, std::size_t length, uint32_t milliseconds);
    // Ends the TLS channel (telling the peer when that needs no wait) before the socket closes.
    void CloseTls();

    bool m_bOwns = false;
    SocketHandle m_hSocket = kNoSocket;
    std::unique_ptr<ITlsChannel> m_pTls;
};

}  // namespace qv
