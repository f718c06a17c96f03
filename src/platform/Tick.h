// The 32-bit millisecond tick. It wraps after about 49.7 days, so compare ticks only through
// unsigned differences (now - then), never with < or >.
#pragma once

#include <cstdint>

namespace qv {

// Thread safe. Milliseconds of a steady clock, truncated to 32 bits.
uint32_t GetTickCount32();

}  // namespace qv
