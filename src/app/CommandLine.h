// Reading numbers from command lines strictly, shared by the executables and the tools.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Plain decimal digits only, at most `max`: strtoul would also take signs, spaces and
// hexadecimal, and wrap where it should refuse.
inline bool ParseDecimal(const std::string& text, uint64_t max, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The first test keeps max - digit from wrapping for small maximums.
        if (digit > max || value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace qv
