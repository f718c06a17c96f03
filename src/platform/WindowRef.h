// A reference to a window that may close while worker threads still post to it. Clearing the
// reference waits for posts in flight, so nothing reaches a window after it was cleared.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/MessageTarget.h"

namespace qv {

class CWindowRef {
public:
    CWindowRef() = default;
    CWindowRef(const CWindowRef&) = delete;
    CWindowRef& operator=(const CWindowRef&) = delete;

    // Thread safe. Null clears the reference; once it returns no post reaches the old target.
    void Set(IMessageTarget* target);
    // Thread safe.
    bool IsSet() const;
    // Thread safe, non-blocking. False when no window is set or it refused the message.
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) const;
    // Thread safe. Posts a new char[] copy of `text` in wParam, which the receiver frees. The copy
    // is made only when a window is set, and freed here when the post fails.
    bool PostText(uint32_t message, const std::string& text, intptr_t lParam) const;

private:
    mutable std::mutex m_lock;
    IMessageTarget* m_pTarget = nullptr;
};

}  // namespace qv
