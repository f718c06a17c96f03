// Events built from a mutex and a condition variable.
#include "platform/Event.h"

#include <chrono>

namespace qv {

CEvent::CEvent(bool manualReset, bool initiallySet) : m_bManualReset(manualReset), m_bSet(initiallySet) {}

void CEvent::Set()
{
    // Notified under the lock: a waiter that sees the event set may destroy it at once, so Set()
    // must be done with the event before the waiter can get the lock back.
    std::lock_guard<std::mutex> guard(m_lock);
    m_bSet = true;
    // An auto-reset event releases one waiter; waking all would only make the others sleep again.
    if (m_bManualReset)
        m_cond.notify_all();
    else
        m_cond.notify_one();
}

void CEvent::Reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bSet = false;
}

bool CEvent::IsSet() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bSet;
}

bool CEvent::Wait(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (milliseconds == kInfinite) {
        m_cond.wait(guard, [this] { return m_bSet; });
    } else if (!m_cond.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_bSet; })) {
        return false;
    }
    if (!m_bManualReset)
        m_bSet = false;
    return true;
}

}  // namespace qv
