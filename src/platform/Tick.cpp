// The 32-bit millisecond tick from the steady clock.
#include "platform/Tick.h"

#include <chrono>

namespace qv {

uint32_t GetTickCount32()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace qv
