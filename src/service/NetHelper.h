// The text operations of the request protocol on top of a socket helper.
#pragma once

#include <string>

#include "service/SocketHelper.h"

namespace qv {

// Limit of silence between two bytes of a request.
inline constexpr uint32_t kRequestByteTimeout = 5000;
// Limit on reading a whole request, from the accept on: a client that sends a byte now and then
// must not hold a thread for as long as it likes.
inline constexpr uint32_t kRequestDeadlineMs = 10000;
// Thrown when a text outgrows the length allowed for it.
inline constexpr int32_t kErrorRequestTooLong = 90;  // EMSGSIZE

class CNetHelper : public CSocketHelper {
public:
    ~CNetHelper() override = default;

    // Sends the bytes of `text` and nothing more; throws on failure.
    void SendText(const std::string& text);
    // Appends received bytes to `text` until it ends with `terminator`, waiting at most
    // `milliseconds` for every single byte. NUL bytes are dropped. Nothing after the terminator
    // is consumed: it stays in the socket for the next reader. Throws on time-out, failure or close.
    // With `maxLength` nonzero, more than that many bytes received (NUL bytes too: they cost the
    // same to read) without the terminator throws kErrorRequestTooLong.
    void ReceiveUntil(std::string& text, const std::string& terminator, uint32_t milliseconds,
                      std::size_t maxLength = 0);
    // The same, and every byte within `totalMs` of the tick `startTick`; later ones time out.
    void ReceiveUntil(std::string& text, const std::string& terminator, uint32_t milliseconds, std::size_t maxLength,
                      uint32_t startTick, uint32_t totalMs);
    // The same with kRequestByteTimeout per byte.
    void ReceiveUntil(std::string& text, const std::string& terminator);
};

}  // namespace qv
