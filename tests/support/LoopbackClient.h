// A blocking TCP client on 127.0.0.1 for tests, with a bounded wait on every read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Socket.h"

namespace qv::test {

class LoopbackClient {
public:
    LoopbackClient() = default;
    explicit LoopbackClient(uint16_t port) { Connect(port); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    ~LoopbackClient() { Close(); }

    bool Connect(uint16_t port);
    bool IsConnected() const { return m_socket != kNoSocket; }
    bool Send(const std::string& bytes);
    // Reads until `count` bytes arrived, the peer closed, or `milliseconds` passed in all.
    std::string Receive(std::size_t count, uint32_t milliseconds);
    // Reads until the text ends with `terminator`, the peer closed, or the time is up.
    std::string ReceiveUntil(const std::string& terminator, uint32_t milliseconds);
    // Reads everything until the peer closes; `closed` tells whether it did within the time.
    std::string ReceiveAll(uint32_t milliseconds, bool* closed = nullptr);
    // True when the peer closed (or reset) the connection within the time, reading nothing else.
    bool WaitClosed(uint32_t milliseconds);
    // Sends a shutdown for writing: the server sees the end of the request stream.
    void ShutdownSend();
    void Close();
    SocketHandle Socket() const { return m_socket; }

private:
    // One read of at most `capacity` bytes within the remaining time: >0 bytes, 0 closed, -1 time-out.
    long ReadSome(char* buffer, std::size_t capacity, uint32_t deadline);

    SocketHandle m_socket = kNoSocket;
};

// A loopback port that was free a moment ago, for a program under test that must be told its port
// before it starts; another program may take it meanwhile. 0 when none could be had.
uint16_t PickFreePort();

// One HTTP/1.0 GET of `path` from a loopback server: the whole answer, headers and body, or what
// came within the time.
std::string HttpGet(uint16_t port, const std::string& path, uint32_t milliseconds);

// The value of one series in a Prometheus text page: the line that starts with `series` (name
// and labels as written, e.g. `quorvelline_sessions_ended_total{reason="client_closed"}`) and a
// blank. None when the page has no such line.
std::optional<double> SampleOf(const std::string& page, const std::string& series);

// Connects `client` to a fresh loopback listener and returns the accepted server end (owned by
// the caller), or kNoSocket.
SocketHandle ConnectPair(LoopbackClient& client);

}  // namespace qv::test
