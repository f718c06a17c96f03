// Events with the semantics the worker threads rely on: manual-reset events stay set until
// Reset(), auto-reset events release exactly one waiter and clear themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

// Wait time meaning "no limit".
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class CEvent {
public:
    // Thread safe.
    CEvent(bool manualReset, bool initiallySet);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Thread safe.
    void Set();
    // Thread safe.
    void Reset();
    // Thread safe. Does not consume an auto-reset signal.
    bool IsSet() const;
    // Thread safe. True when the event was set within the time; an auto-reset event is consumed.
    bool Wait(uint32_t milliseconds = kInfinite);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    const bool m_bManualReset;
    bool m_bSet;
};

}  // namespace qv
