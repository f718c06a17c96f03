// Responder thread body and liveness.
#include "service/TCPResponder.h"

#include "platform/Tick.h"

namespace qv {

CTCPResponder::CTCPResponder() : m_nAcceptTick(GetTickCount32()) {}

int32_t CTCPResponder::ThreadMain()
{
    m_started.Set();
    try {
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
