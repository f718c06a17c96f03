// Queue of posted messages for tests.
#include "QueueMessageTarget.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace qv::test {

QueueMessageTarget::QueueMessageTarget(std::initializer_list<uint32_t> textMessages) : m_textMessages(textMessages) {}

bool QueueMessageTarget::Post(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    PostedMessage posted{message, wParam, lParam, {}};
    if (std::find(m_textMessages.begin(), m_textMessages.end(), message) != m_textMessages.end() && wParam != 0) {
        std::unique_ptr<char[]> text(reinterpret_cast<char*>(wParam));
        posted.text = text.get();
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_messages.push_back(std::move(posted));
    }
    m_cond.notify_all();
    return true;
}

std::optional<PostedMessage> QueueMessageTarget::Next(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_cond.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return !m_messages.empty(); }))
        return std::nullopt;
    PostedMessage message = std::move(m_messages.front());
    m_messages.pop_front();
    return message;
}

std::size_t QueueMessageTarget::Pending() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages.size();
}

}  // namespace qv::test
