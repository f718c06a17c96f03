// Responder thread body and liveness.
#include "service/TCPResponder.h"

namespace qv {

int32_t CTCPResponder::ThreadMain()
{
    m_started.Set();
    try {
        HandleConnection();
    } catch (int32_t) {
        // A socket error ends this connection only; the accept loop reaps the responder.
    }
    return 0;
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
