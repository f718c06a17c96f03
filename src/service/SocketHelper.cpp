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

// A send or receive on an encrypted connection that makes no progress for this long fails; a
// plain one waits in the system as long as it likes.
constexpr uint32_t kTlsTransferWaitMs = 30000;

CSocketHelper::~CSocketHelper()
{
    if (m_hSocket != kNoSocket && m_bOwns) {
        CloseTls();
        SocketClose(m_hSocket);
    }
}

void CSocketHelper::CloseTls()
{
    if (m_pTls) {
        m_pTls->Close();
        m_pTls.reset();
    }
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
    CloseTls();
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
    if (m_pTls && m_pTls->HasPending())
        return true;
    return SocketWaitReadable(m_hSocket, milliseconds) == 1;
}

void CSocketHelper::Send(const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    if (m_pTls) {
        SendTls(bytes, length);
        return;
    }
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
    if (m_pTls) {
        ReceiveTls(bytes, length, milliseconds);
        return;
    }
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

void CSocketHelper::SendTls(const char* bytes, std::size_t length)
{
    while (length > 0) {
        std::size_t sent = 0;
        const TlsIo step = m_pTls->Write(bytes, length, sent);
        bytes += sent;
        length -= sent;
        if (step == TlsIo::kDone)
            continue;
        if (step == TlsIo::kWantWrite) {
            if (!SocketWaitStream(m_hSocket, -1, true, kTlsTransferWaitMs).writable)
                throw static_cast<int32_t>(ETIMEDOUT);
        } else if (step == TlsIo::kWantRead) {
            if (SocketWaitReadable(m_hSocket, kTlsTransferWaitMs) != 1)
                throw static_cast<int32_t>(ETIMEDOUT);
        } else {
            throw step == TlsIo::kClosed ? kErrorPeerClosed : kErrorTlsFailed;
        }
    }
}

void CSocketHelper::ReceiveTls(char* bytes, std::size_t length, uint32_t milliseconds)
{
    while (length > 0) {
        std::size_t received = 0;
        const TlsIo step = m_pTls->Read(bytes, length, received);
        bytes += received;
        length -= received;
        if (step == TlsIo::kDone)
            continue;
        if (step == TlsIo::kWantRead) {
            if (SocketWaitReadable(m_hSocket, milliseconds) != 1)
                throw static_cast<int32_t>(ETIMEDOUT);
        } else if (step == TlsIo::kWantWrite) {
            if (!SocketWaitStream(m_hSocket, -1, true, milliseconds).writable)
                throw static_cast<int32_t>(ETIMEDOUT);
        } else {
            throw step == TlsIo::kClosed ? kErrorPeerClosed : kErrorTlsFailed;
        }
    }
}

namespace {

// One TLS step as a plain receive reports it.
long AsReceived(TlsIo step, std::size_t done)
{
    switch (step) {
    case TlsIo::kDone:
        return static_cast<long>(done);
    case TlsIo::kWantRead:
    case TlsIo::kWantWrite:
        return kNothingYet;
    case TlsIo::kClosed:
        return 0;
    case TlsIo::kFailed:
        break;
    }
    errno = kErrorTlsFailed;
    return -1;
}

}  // namespace

long CSocketHelper::PeekSome(void* buffer, std::size_t length)
{
    if (!m_pTls)
        return SocketPeekSome(m_hSocket, buffer, length);
    std::size_t peeked = 0;
    const TlsIo step = m_pTls->Peek(buffer, length, peeked);
    return AsReceived(step, peeked);
}

long CSocketHelper::ReceiveSome(void* buffer, std::size_t length)
{
    if (!m_pTls)
        return SocketReceiveSome(m_hSocket, buffer, length);
    std::size_t received = 0;
    const TlsIo step = m_pTls->Read(buffer, length, received);
    return AsReceived(step, received);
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
