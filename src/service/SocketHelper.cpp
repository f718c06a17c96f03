// Socket ownership, listening, readiness waits and whole transfers.
#include "service/SocketHelper.h"

#include <cerrno>

namespace qv {

namespace {
[[noreturn]] void ThrowLastError(int32_t fallback)
{
    const int code = SocketLastError();
    throw static_cast<int32_t>(code != 0 ? code : fallback);
}
}  // namespace

CSocketHelper::~CSocketHelper()
{
    if (m_hSocket != kNoSocket && m_bOwns)
        SocketClose(m_hSocket);
}

void CSocketHelper::Attach(SocketHandle socket)
{
    m_hSocket = socket;
    m_bOwns = true;
}

void CSocketHelper::Detach(SocketHandle& socket)
{
    socket = m_hSocket;
    m_bOwns = false;
}

void CSocketHelper::Close()
{
    if (m_hSocket == kNoSocket)
        return;
    SocketClose(m_hSocket);
    m_hSocket = kNoSocket;
    m_bOwns = false;
}

bool CSocketHelper::Listen(int32_t port, int32_t backlog)
{
    if (port < 0 || port > 65535)
        return false;
    const SocketHandle socket = SocketCreateTcp();
    if (socket == kNoSocket)
        return false;
    if (!SocketSetReuseAddress(socket) || !SocketBindAny(socket, static_cast<uint16_t>(port)) ||
        !SocketListen(socket, backlog)) {
        SocketClose(socket);
        return false;
    }
    if (m_hSocket != kNoSocket)
        SocketClose(m_hSocket);
    m_hSocket = socket;
    m_bOwns = true;
    return true;
}

bool CSocketHelper::WaitReadable(uint32_t milliseconds)
{
    if (m_hSocket == kNoSocket)
        return false;
    return SocketWaitReadable(m_hSocket, milliseconds) == 1;
}

void CSocketHelper::Send(const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        errno = 0;
        const long sent = SocketSendSome(m_hSocket, bytes, length);
        if (sent <= 0)
            ThrowLastError(EPIPE);
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

void CSocketHelper::Receive(void* buffer, std::size_t length, uint32_t milliseconds)
{
    char* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        errno = 0;
        if (!WaitReadable(milliseconds))
            ThrowLastError(ETIMEDOUT);
        errno = 0;
        const long received = SocketReceiveSome(m_hSocket, bytes, length);
        if (received <= 0)
            ThrowLastError(kErrorPeerClosed);
        bytes += received;
        length -= static_cast<std::size_t>(received);
    }
}

void CSocketHelper::GetPeerAddress(std::string& address) const
{
    uint32_t number = 0;
    if (m_hSocket == kNoSocket || !SocketPeerAddress(m_hSocket, number)) {
        address.clear();
        return;
    }
    address = FormatIPv4(number);
}

uint16_t CSocketHelper::GetLocalPort() const
{
    return m_hSocket == kNoSocket ? 0 : SocketLocalPort(m_hSocket);
}

}  // namespace qv
