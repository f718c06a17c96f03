// The replay gate: tickets in order, a few running at once.
#include "service/ReplayGate.h"

#include <algorithm>

namespace qv {

bool CReplayGate::Enter(const std::function<bool()>& stillWanted, std::chrono::milliseconds step)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const uint64_t ticket = m_nTickets++;
    // In the order they came, so that none waits for ever behind later ones.
    while (m_nRunning >= m_nMaxRunning || ticket != m_nServing) {
        m_wake.wait_for(lock, step);
        if (m_nRunning < m_nMaxRunning && ticket == m_nServing)
            break;
        lock.unlock();
        const bool wanted = stillWanted();
        lock.lock();
        if (!wanted) {
            m_abandoned.push_back(ticket);
            SkipAbandonedLocked();
            m_wake.notify_all();
            return false;
        }
    }
    ++m_nRunning;
    ++m_nServing;
    SkipAbandonedLocked();
    m_wake.notify_all();
    return true;
}

void CReplayGate::SkipAbandonedLocked()
{
    for (auto found = std::find(m_abandoned.begin(), m_abandoned.end(), m_nServing); found != m_abandoned.end();
         found = std::find(m_abandoned.begin(), m_abandoned.end(), m_nServing)) {
        m_abandoned.erase(found);
        ++m_nServing;
    }
}

void CReplayGate::Leave()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_nRunning;
    }
    m_wake.notify_all();
}

}  // namespace qv
