// Bounded waits for tests: a condition another thread or process makes true.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Tick.h"

namespace qv::test {

// Waits until `condition` holds, looking every 2 ms, for at most `milliseconds`; true when it held.
template <typename Condition> bool WaitFor(Condition condition, uint32_t milliseconds)
{
    const uint32_t start = GetTickCount32();
    while (!condition()) {
        if (GetTickCount32() - start > milliseconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What is left of the time until `deadline`, in milliseconds, never below 0.
inline int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace qv::test
