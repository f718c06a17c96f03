// IPv4 TCP sockets behind small functions, so that another socket library can slot in.
// Blocking sockets throughout; readiness is waited for with poll().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

using SocketHandle = int;
// Descriptor 0 is valid on POSIX, so "no socket" is -1.
inline constexpr SocketHandle kNoSocket = -1;

// All thread safe; each call acts on the one socket it is given.

// A new IPv4 stream socket (close-on-exec), or kNoSocket.
SocketHandle SocketCreateTcp();
// Marks a listening socket reusable: a restart binds even while old connections sit in
// TIME_WAIT. Linux still refuses a port on which another socket listens.
bool SocketSetReuseAddress(SocketHandle socket);
// Binds to every local address (port 0: the system picks one).
bool SocketBindAny(SocketHandle socket, uint16_t port);
bool SocketListen(SocketHandle socket, int backlog);
// The longest queue of waiting connections the system grants a listener.
int SocketMaxBacklog();
// Reads and drops what has already arrived, without waiting, so that a close that follows ends
// the connection with an orderly FIN rather than a reset that could overtake a reply.
void SocketDiscardPending(SocketHandle socket);
// Accepts one waiting connection; the peer's address as a number, first octet most significant.
SocketHandle SocketAccept(SocketHandle listening, uint32_t& peerAddress, uint16_t* peerPort = nullptr);
// Connects to address:port (address as a number, first octet most significant).
bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port);
void SocketClose(SocketHandle socket);

// How a bounded connection attempt ended.
enum class ConnectOutcome { kConnected, kTimedOut, kStopped, kFailed };
// Connects to address:port, giving up after `milliseconds` or, when `stop` is given, soon after it
// turns true (it is looked at every 200 ms). A blocking connect could hang for minutes on a host
// that drops the handshake. The socket is left blocking or not, as it was. On kFailed, `error`
// holds the reason (ECONNREFUSED: nothing listens there); otherwise it is 0.
ConnectOutcome SocketConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, uint32_t milliseconds,
                                   int& error, const std::atomic<bool>* stop = nullptr);

// Waits until the socket is readable (a listening socket: a connection waits) or the time is
// up. 1: readable (or at end, or in error), 0: time-out, -1: the wait failed.
int SocketWaitReadable(SocketHandle socket, uint32_t milliseconds);

// Sends and receives on the socket return at once from now on (an encrypted connection's
// library waits for nothing itself); false when the flag cannot be set.
bool SocketSetNonBlocking(SocketHandle socket);

// Waits until one of `count` sockets is readable or the time is up; `readable[i]` tells which.
// The number of readable sockets, 0 on time-out, -1 when the wait failed.
int SocketWaitReadableAny(const SocketHandle* sockets, bool* readable, int count, uint32_t milliseconds);

// One send without SIGPIPE; bytes sent, or -1 with the error kept for SocketLastError().
long SocketSendSome(SocketHandle socket, const void* data, std::size_t length);
// One receive; bytes received, 0 when the peer closed, -1 on error.
long SocketReceiveSome(SocketHandle socket, void* buffer, std::size_t length);
// The same, but the bytes stay queued on the socket: the next receive gets them again.
long SocketPeekSome(SocketHandle socket, void* buffer, std::size_t length);

// One send that never blocks: bytes sent, or -1 (EAGAIN when the send buffer is full).
long SocketSendNoWait(SocketHandle socket, const void* data, std::size_t length);

// A run of bytes to send, one of several handed over at once.
struct ByteRange {
    const char* data;
    std::size_t length;
};
// Pieces sent one after the other by one call that never blocks (at most kMaxSendPieces are
// taken): bytes sent, or -1 (EAGAIN when the send buffer is full).
inline constexpr std::size_t kMaxSendPieces = 1024;
long SocketSendPiecesNoWait(SocketHandle socket, const ByteRange* pieces, std::size_t count);

// Settings of a connection that streams to a subscriber: no Nagle delay, and keepalive probes
// (first after `idleSeconds` of silence, then every `intervalSeconds`, `probes` times) so that a
// peer that vanished without closing is found.
void SocketSetStreamOptions(SocketHandle socket, int idleSeconds, int intervalSeconds, int probes);
// Corked, the connection sends only full segments, until uncorked sends the rest at once: what
// several small writes in a row send leaves in fewer, larger segments.
void SocketSetCorked(SocketHandle socket, bool corked);
// Ends both directions; a thread blocked on the socket returns. The descriptor stays open.
void SocketShutdown(SocketHandle socket);
// Ends the receiving direction only: a thread waiting to receive returns as if the peer had
// closed, while sends still go out.
void SocketShutdownReceive(SocketHandle socket);

// What SocketWaitStream saw.
struct StreamWaitResult {
    bool peerGone = false;  // the peer closed or reset, or the connection failed
    bool writable = false;
    bool woken = false;  // the wake descriptor became readable
};
// Waits until the peer goes, the socket becomes writable (only with `wantWritable`), the wake
// descriptor is readable, or the time is up (kInfinite-like 0xFFFFFFFF: no limit). Nothing is
// read from the socket.
StreamWaitResult SocketWaitStream(SocketHandle socket, int wakeFd, bool wantWritable, uint32_t milliseconds);

// Raises the soft limit of open descriptors to the hard limit: every subscriber holds a socket
// and a wake descriptor.
void RaiseDescriptorLimit();

// The error code of the calling thread's last failed socket call.
int SocketLastError();

// The local port a socket is bound to, or 0.
uint16_t SocketLocalPort(SocketHandle socket);
// The connected peer's address as a number (first octet most significant); false if unknown.
bool SocketPeerAddress(SocketHandle socket, uint32_t& address);
// The connected peer's port, host order; 0 when the socket has no IPv4 peer.
uint16_t SocketPeerPort(SocketHandle socket);

// "%u.%u.%u.%u", first octet first.
std::string FormatIPv4(uint32_t address);
// Parses a dotted IPv4 address; false for anything else.
bool ParseIPv4(const std::string& text, uint32_t& address);

inline constexpr uint32_t kLoopbackAddress = 0x7F000001u;

}  // namespace qv
