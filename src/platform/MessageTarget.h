// The window reference through which worker threads notify the user interface. Worker threads
// never call into windows; they post, and the window handles the message on its own thread.
#pragma once

#include <cstdint>

namespace qv {

class IMessageTarget {
public:
    virtual ~IMessageTarget() = default;

    // Thread safe, never blocks. Returns false when the message could not be queued; a text
    // travelling in wParam or lParam is then still the caller's to free.
    virtual bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

}  // namespace qv
