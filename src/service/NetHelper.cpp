// Request reading and text sending.
#include "service/NetHelper.h"

namespace qv {

void CNetHelper::SendText(const std::string& text)
{
    Send(text.data(), text.size());
}

void CNetHelper::ReceiveUntil(std::string& text, const std::string& terminator, uint32_t milliseconds,
                              std::size_t maxLength)
{
    for (;;) {
        char byte = 0;
        Receive(&byte, 1, milliseconds);
        if (byte == '\0')
            continue;
        if (maxLength != 0 && text.size() >= maxLength)
            throw kErrorRequestTooLong;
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
