// POSIX implementation of the socket functions.
#include "platform/Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qv {

SocketHandle SocketCreateTcp()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return socket < 0 ? kNoSocket : socket;
}

bool SocketSetReuseAddress(SocketHandle socket)
{
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool SocketBindAny(SocketHandle socket, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool SocketListen(SocketHandle socket, int backlog)
{
    return listen(socket, backlog) == 0;
}

int SocketMaxBacklog()
{
    // The kernel cuts a larger value to net.core.somaxconn.
    return SOMAXCONN;
}

void SocketDiscardPending(SocketHandle socket)
{
    char sink[4096];
    // Bounded: a peer that keeps sending is not waited for.
    for (int round = 0; round < 16; ++round) {
        if (recv(socket, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            return;
    }
}

SocketHandle SocketAccept(SocketHandle listening, uint32_t& peerAddress, uint16_t* peerPort)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int accepted;
    do {
        accepted = accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0)
        return kNoSocket;
    peerAddress = ntohl(address.sin_addr.s_addr);
    if (peerPort != nullptr)
        *peerPort = ntohs(address.sin_port);
    return accepted;
}

bool SocketConnect(SocketHandle socket, uint32_t address, uint16_t port)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(address);
    target.sin_port = htons(port);
    return connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

namespace {

// The connect itself, on a socket that does not block.
ConnectOutcome ConnectNoWait(SocketHandle socket, uint32_t address, uint16_t port, uint32_t milliseconds, int& error,
                             const std::atomic<bool>* stop)
{
    constexpr int64_t kStopCheckMs = 200;
    if (SocketConnect(socket, address, port))
        return ConnectOutcome::kConnected;
    if (errno != EINPROGRESS) {
        error = errno;
        return ConnectOutcome::kFailed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (stop != nullptr && stop->load())
            return ConnectOutcome::kStopped;
        const int64_t left = std::max<int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        const int64_t slice = stop != nullptr ? std::min(left, kStopCheckMs) : left;
        pollfd entry{socket, POLLOUT, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(slice, 0x7FFFFFFF)));
        if (ready > 0) {
            socklen_t length = sizeof error;
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            return error == 0 ? ConnectOutcome::kConnected : ConnectOutcome::kFailed;
        }
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return ConnectOutcome::kFailed;
        }
        if (ready == 0 && slice == left)
            return ConnectOutcome::kTimedOut;
    }
}

}  // namespace

ConnectOutcome SocketConnectWithin(SocketHandle socket, uint32_t address, uint16_t port, uint32_t milliseconds,
                                   int& error, const std::atomic<bool>* stop)
{
    error = 0;
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) {
        error = errno;
        return ConnectOutcome::kFailed;
    }
    const bool blocking = (flags & O_NONBLOCK) == 0;
    if (blocking)
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    const ConnectOutcome outcome = ConnectNoWait(socket, address, port, milliseconds, error, stop);
    if (blocking)
        fcntl(socket, F_SETFL, flags);
    return outcome;
}

void SocketClose(SocketHandle socket)
{
    if (socket != kNoSocket)
        ::close(socket);
}

int SocketWaitReadable(SocketHandle socket, uint32_t milliseconds)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = POLLIN;
    // poll() takes an int; larger waits are capped at about 24 days, far beyond any use here.
    const int timeout = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(milliseconds);
    const int ready = poll(&entry, 1, timeout);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    if (entry.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int SocketWaitReadableAny(const SocketHandle* sockets, bool* readable, int count, uint32_t milliseconds)
{
    pollfd entries[8];
    if (count < 0 || count > 8)
        return -1;
    for (int i = 0; i < count; ++i) {
        entries[i] = {sockets[i], POLLIN, 0};
        readable[i] = false;
    }
    const int ready = poll(entries, static_cast<nfds_t>(count), static_cast<int>(milliseconds));
    for (int i = 0; i < count && ready > 0; ++i)
        readable[i] = entries[i].revents != 0;
    return ready;
}

bool SocketSetNonBlocking(SocketHandle socket)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

long SocketSendSome(SocketHandle socket, const void* data, std::size_t length)
{
    ssize_t sent;
    do {
        sent = send(socket, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<long>(sent);
}

long SocketReceiveSome(SocketHandle socket, void* buffer, std::size_t length)
{
    ssize_t received;
    do {
        received = recv(socket, buffer, length, 0);
    } while (received < 0 && errno == EINTR);
    return static_cast<long>(received);
}

long SocketPeekSome(SocketHandle socket, void* buffer, std::size_t length)
{
    ssize_t received;
    do {
        received = recv(socket, buffer, length, MSG_PEEK);
    } while (received < 0 && errno == EINTR);
    return static_cast<long>(received);
}

long SocketSendNoWait(SocketHandle socket, const void* data, std::size_t length)
{
    ssize_t sent;
    do {
        sent = send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return static_cast<long>(sent);
}

long SocketSendPiecesNoWait(SocketHandle socket, const ByteRange* pieces, std::size_t count)
{
    iovec vectors[kMaxSendPieces];
    if (count > kMaxSendPieces)
        count = kMaxSendPieces;
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i].iov_base = const_cast<char*>(pieces[i].data);
        vectors[i].iov_len = pieces[i].length;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return static_cast<long>(sent);
}

void SocketSetStreamOptions(SocketHandle socket, int idleSeconds, int intervalSeconds, int probes)
{
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void SocketSetCorked(SocketHandle socket, bool corked)
{
    const int on = corked ? 1 : 0;
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void SocketShutdown(SocketHandle socket)
{
    if (socket != kNoSocket)
        shutdown(socket, SHUT_RDWR);
}

void SocketShutdownReceive(SocketHandle socket)
{
    if (socket != kNoSocket)
        shutdown(socket, SHUT_RD);
}

StreamWaitResult SocketWaitStream(SocketHandle socket, int wakeFd, bool wantWritable, uint32_t milliseconds)
{
    pollfd entries[2]{};
    entries[0].fd = socket;
    entries[0].events = static_cast<short>(POLLRDHUP | (wantWritable ? POLLOUT : 0));
    entries[1].fd = wakeFd;
    entries[1].events = POLLIN;
    const int timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
    StreamWaitResult result;
    const int ready = poll(entries, 2, timeout);
    if (ready < 0) {
        if (errno != EINTR)
            result.peerGone = true;
        return result;
    }
    result.peerGone = (entries[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    result.writable = (entries[0].revents & POLLOUT) != 0;
    result.woken = (entries[1].revents & POLLIN) != 0;
    return result;
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int SocketLastError()
{
    return errno;
}

uint16_t SocketLocalPort(SocketHandle socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool SocketPeerAddress(SocketHandle socket, uint32_t& address)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return false;
    address = ntohl(peer.sin_addr.s_addr);
    return true;
}

uint16_t SocketPeerPort(SocketHandle socket)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return 0;
    return ntohs(peer.sin_port);
}

std::string FormatIPv4(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

bool ParseIPv4(const std::string& text, uint32_t& address)
{
    in_addr parsed{};
    // inet_pton accepts only the strict dotted-decimal form, unlike inet_aton's octal and short forms.
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

}  // namespace qv
