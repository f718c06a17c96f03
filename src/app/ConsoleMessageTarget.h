// The bridge's stand-in for the main window: it takes the log notifications of the service's
// threads without ever making them wait on the console, and hands them to the main thread as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/MessageTarget.h"

namespace qv {

class CConsoleMessageTarget : public IMessageTarget {
public:
    // How many notifications may wait for the main thread before new ones are dropped (and
    // counted): a console that stalls must not make the service hoard memory.
    static constexpr std::size_t kDefaultMaxQueued = 10000;

    explicit CConsoleMessageTarget(std::size_t maxQueued = kDefaultMaxQueued);
    ~CConsoleMessageTarget() override;
    CConsoleMessageTarget(const CConsoleMessageTarget&) = delete;
    CConsoleMessageTarget& operator=(const CConsoleMessageTarget&) = delete;

    // Thread safe, never blocks for long. Takes WM_CALLBACK_DATA and WM_DATA_SENT with their text
    // copies; refuses (false, the text stays the poster's) other messages and anything past the bound.
    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    // Any thread. A descriptor that is readable while notifications wait; -1 if none could be made.
    int GetWakeHandle() const { return m_wake[0]; }

    // Main thread. Appends the waiting notifications to `out` as log lines, each ending with a line
    // feed, then one line with the count of those dropped since the last call, if any.
    void TakeLines(std::string& out);

    // The log line for one notification.
    static std::string FormatLine(uint32_t message, const char* text, intptr_t lParam);

private:
    struct Notification {
        uint32_t message;
        std::unique_ptr<char[]> text;
        intptr_t lParam;
    };

    const std::size_t m_nMaxQueued;
    std::mutex m_lock;
    std::deque<Notification> m_queue;
    std::size_t m_nDropped = 0;
    int m_wake[2] = {-1, -1};
};

}  // namespace qv
