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
    // Whatever has arrived is looked at in one block and then taken only up to the terminator:
    // one pair of calls per block instead of a wait and a call per byte, and what the client sent
    // after the terminator still waits in the socket for the session that reads on.
    char block[4096];
    std::size_t received = 0;
    for (;;) {
        uint32_t wait = milliseconds;
        if (totalMs != kInfinite) {
            const uint32_t spent = GetTickCount32() - startTick;
            if (spent >= totalMs)
                throw static_cast<int32_t>(ETIMEDOUT);
            wait = std::min(wait, totalMs - spent);
        }
        errno = 0;
        if (!WaitReadable(wait)) {
            const int code = SocketLastError();
            throw static_cast<int32_t>(code != 0 ? code : ETIMEDOUT);
        }
        errno = 0;
        const long peeked = PeekSome(block, sizeof block);
        if (peeked == kNothingYet)
            continue;  // an encrypted record not yet whole
        if (peeked <= 0) {
            const int code = SocketLastError();
            throw static_cast<int32_t>(code != 0 ? code : kErrorPeerClosed);
        }
        std::size_t used = 0;
        bool complete = false;
        bool tooLong = false;
        while (used < static_cast<std::size_t>(peeked) && !complete && !tooLong) {
            const char byte = block[used++];
            // The byte past the limit is taken too, as it always was, before the request is refused.
            if (maxLength != 0 && received >= maxLength) {
                tooLong = true;
                break;
            }
            ++received;
            if (byte == '\0')
                continue;
            text.push_back(byte);
            complete = terminator.empty() ||
                       (byte == terminator.back() && text.size() >= terminator.size() &&
                        text.compare(text.size() - terminator.size(), terminator.size(), terminator) == 0);
        }
        // Already queued, so this takes them without waiting.
        Receive(block, used, wait);
        if (tooLong)
            throw kErrorRequestTooLong;
        if (complete)
            return;
    }
}

void CNetHelper::ReceiveUntil(std::string& text, const std::string& terminator)
{
    ReceiveUntil(text, terminator, kRequestByteTimeout);
}

}  // namespace qv
