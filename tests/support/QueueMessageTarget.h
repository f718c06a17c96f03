// A message target that keeps posted messages in a queue for tests to inspect. Texts that
// travel with a message are taken over and freed by the queue, as a window would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/MessageTarget.h"

namespace qv::test {

struct PostedMessage {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    std::string text;  // the copy that travelled in wParam, when the message carries one
};

class QueueMessageTarget : public IMessageTarget {
public:
    // Messages whose wParam is a text copy to take over (set by the test per message number).
    explicit QueueMessageTarget(std::initializer_list<uint32_t> textMessages = {});

    bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    // The next message within the time, or nothing.
    std::optional<PostedMessage> Next(uint32_t milliseconds);
    std::size_t Pending() const;

private:
    std::vector<uint32_t> m_textMessages;
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<PostedMessage> m_messages;
};

}  // namespace qv::test
