// Posting to a window that may go away.
#include "platform/WindowRef.h"

#include <cstring>
#include <memory>

namespace qv {

void CWindowRef::Set(IMessageTarget* target)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pTarget = target;
}

bool CWindowRef::IsSet() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pTarget != nullptr;
}

bool CWindowRef::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pTarget != nullptr && m_pTarget->Post(message, wParam, lParam);
}

bool CWindowRef::PostText(uint32_t message, const std::string& text, intptr_t lParam) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pTarget == nullptr)
        return false;
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    if (!m_pTarget->Post(message, reinterpret_cast<uintptr_t>(copy.get()), lParam))
        return false;
    copy.release();  // the receiver owns it now
    return true;
}

}  // namespace qv
