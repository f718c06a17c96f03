// Responder thread body and liveness.
#include "service/TCPResponder.h"

#include <algorithm>

#include "platform/Tick.h"

namespace qv {

CTCPResponder::CTCPResponder() : m_nAcceptTick(GetTickCount32()) {}

int32_t CTCPResponder::ThreadMain()
{
    m_started.Set();
    try {
        if (!m_pTlsServer || Handshake())
            HandleConnection();
    } catch (int32_t) {
        // A socket error ends this connection only; the accept loop reaps the responder.
    }
    // Closed now rather than when the accept loop reaps the responder: a client that reads its
    // reply until the close should not wait for the loop's next pass.
    std::lock_guard<std::mutex> guard(m_connectionLock);
    if (OwnsSocket()) {
        SocketDiscardPending(GetSocket());
        Close();
    }
    return 0;
}

bool CTCPResponder::Handshake()
{
    std::unique_ptr<ITlsChannel> channel = m_pTlsServer->Accept(GetSocket());
    m_pTlsServer.reset();
    if (!channel) {
        TellTlsFailure(TlsFailure::kProtocol, "no TLS connection could be set up", "");
        return false;
    }
    ITlsChannel& tls = *channel;
    AttachTls(std::move(channel));
    // The handshake is part of the request: a client that stalls it is cut as one that drips its
    // request would be.
    for (;;) {
        const TlsIo step = tls.Handshake();
        if (step == TlsIo::kDone)
            return true;
        if (step != TlsIo::kWantRead && step != TlsIo::kWantWrite) {
            TellTlsFailure(tls.Failure(), tls.FailureText(), tls.PeerSubject());
            return false;
        }
        const uint32_t spent = GetTickCount32() - m_nAcceptTick;
        if (spent >= kRequestDeadlineMs) {
            TellTlsFailure(TlsFailure::kTimeout, "timeout", "");
            return false;
        }
        const uint32_t wait = std::min(kRequestByteTimeout, kRequestDeadlineMs - spent);
        const bool ready = step == TlsIo::kWantRead ? SocketWaitReadable(GetSocket(), wait) == 1
                                                    : SocketWaitStream(GetSocket(), -1, true, wait).writable;
        if (!ready && GetTickCount32() - m_nAcceptTick < kRequestDeadlineMs) {
            TellTlsFailure(TlsFailure::kTimeout, "timeout", "");
            return false;
        }
    }
}

void CTCPResponder::TellTlsFailure(TlsFailure failure, const std::string& reason, const std::string& subject)
{
    if (!m_tlsFailed)
        return;
    std::string peer;
    GetPeerAddress(peer);
    if (GetSocket() != kNoSocket)
        peer += ":" + std::to_string(SocketPeerPort(GetSocket()));
    m_tlsFailed(failure, "TLS handshake with " + peer + " failed: " + reason +
                             (subject.empty() ? "" : " (certificate " + subject + ")"));
}

void CTCPResponder::Abort()
{
    std::lock_guard<std::mutex> guard(m_connectionLock);
    if (OwnsSocket())
        SocketShutdownReceive(GetSocket());
}

void CTCPResponder::Detach(SocketHandle& socket)
{
    std::lock_guard<std::mutex> guard(m_connectionLock);
    CNetHelper::Detach(socket);
}

bool CTCPResponder::IsAlive() const
{
    if (!m_started.IsSet())
        return true;
    return IsRunning() && !HasThreadEnded();
}

void CTCPResponder::WaitThread() const
{
    WaitThreadEnd(kInfinite);
}

}  // namespace qv
