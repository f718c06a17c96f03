// Request reading and text sending.
#include "service/NetHelper.h"

#include <algorithm>
#include <cerrno>

#include "platform/Event.h"
#include "platform/Tick.h"

namespace qv {

void CNetHelper::SendText(const std::string& text)
{
    Send(text.data(), text.size());
}

void CNetHelper::ReceiveUntil(std::string& text, const std::string& terminator, uint32_t milliseconds,
                              std::size_t maxLength)
{
    ReceiveUntil(text, terminator, milliseconds, maxLength, GetTickCount32(), kInfinite);
}

void CNetHelper::ReceiveUntil(std::string& text, const std::string& terminator, uint32_t milliseconds,
                              std::size_t maxLength, uint32_t startTick, uint32_t totalMs)
{
    std::size_t received = 0;
    for (;;) {
        uint32_t wait = milliseconds;
        if (totalMs != kInfinite) {
            const uint32_t spent = GetTickCount32() - startTick;
            if (spent >= totalMs)
                throw static_cast<int32_t>(ETIMEDOUT);
            wait = std::min(wait, totalMs - spent);
        }
        char byte = 0;
        Receive(&byte, 1, wait);
        if (maxLength != 0 && received >= maxLength)
            throw kErrorRequestTooLong;
        ++received;
        if (byte == '\0')
            continue;
        text.push_back(byte);
        if (text.size() >= terminator.size() &&
            text.compare(text.size() - terminator.size(), terminator.size(), terminator) == 0)
            return;
    }
}

void CNetHelper::ReceiveUntil(std::string& text, const std::string& terminator)
{
    ReceiveUntil(text, terminator, kRequestByteTimeout);
}

}  // namespace qv
