// Header value lookup over request texts.
#include "service/HeaderHelpers.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "model/EventClass.h"

namespace qv {

namespace {

// Offset of the first byte after the first occurrence of name, or npos.
std::size_t FindValue(const std::string& text, const char* name)
{
    const std::size_t at = text.find(name);
    return at == std::string::npos ? at : at + std::strlen(name);
}

bool IsScanSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The scanf decimal rules: white space, an optional sign, at least one digit. The magnitude
// saturates instead of overflowing, so an absurd value never wraps onto a valid one.
bool ScanDecimal(const std::string& text, std::size_t at, bool& negative, uint64_t& magnitude)
{
    while (at < text.size() && IsScanSpace(text[at]))
        ++at;
    negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    magnitude = 0;
    bool any = false;
    constexpr uint64_t kCap = uint64_t{1} << 40;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        any = true;
        if (magnitude < kCap)
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[at] - '0');
        ++at;
    }
    return any;
}

void ScanUntil(const std::string& text, std::size_t at, const char* stops, std::string& value)
{
    value.clear();
    while (at < text.size() && text[at] == ' ')
        ++at;
    const std::size_t end = text.find_first_of(stops, at);
    value.assign(text, at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

bool GetHeaderUInt(const std::string& text, const char* name, uint32_t& value)
{
    const std::size_t at = FindValue(text, name);
    if (at == std::string::npos)
        return false;
    value = 0;
    bool negative;
    uint64_t magnitude;
    if (!ScanDecimal(text, at, negative, magnitude))
        return false;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    const uint32_t clamped = static_cast<uint32_t>(magnitude > kMax ? kMax : magnitude);
    // "%u" negates a signed input in unsigned arithmetic, so "-1" reads as 4294967295.
    value = negative ? 0u - clamped : clamped;
    return true;
}

bool GetHeaderInt(const std::string& text, const char* name, int32_t& value)
{
    const std::size_t at = FindValue(text, name);
    if (at == std::string::npos)
        return false;
    value = 0;
    bool negative;
    uint64_t magnitude;
    if (!ScanDecimal(text, at, negative, magnitude))
        return false;
    if (negative) {
        constexpr uint64_t kLimit = uint64_t{1} << 31;
        value = magnitude >= kLimit ? std::numeric_limits<int32_t>::min() : -static_cast<int32_t>(magnitude);
    } else {
        constexpr uint64_t kLimit = std::numeric_limits<int32_t>::max();
        value = static_cast<int32_t>(magnitude > kLimit ? kLimit : magnitude);
    }
    return true;
}

bool GetHeaderToken(const std::string& text, const char* name, std::string& value)
{
    const std::size_t at = FindValue(text, name);
    if (at == std::string::npos)
        return false;
    ReadTokenValue(text, at, value);
    return true;
}

bool GetHeaderLine(const std::string& text, const char* name, std::string& value)
{
    const std::size_t at = FindValue(text, name);
    if (at == std::string::npos)
        return false;
    ReadLineValue(text, at, value);
    return true;
}

void ReadTokenValue(const std::string& text, std::size_t at, std::string& value)
{
    ScanUntil(text, at, " \r\n;", value);
}

void ReadLineValue(const std::string& text, std::size_t at, std::string& value)
{
    ScanUntil(text, at, "\r\n", value);
}

bool ParseEventClassList(const std::string& value, uint32_t& mask)
{
    uint32_t bits = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = value.find(',', start);
        const std::size_t stop = end == std::string::npos ? value.size() : end;
        std::size_t first = start;
        std::size_t last = stop;
        while (first < last && (value[first] == ' ' || value[first] == '\t'))
            ++first;
        while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t'))
            --last;
        const std::optional<EventClass> eventClass =
            ParseEventClass(std::string_view(value.data() + first, last - first));
        if (!eventClass)
            return false;
        bits |= uint32_t{1} << static_cast<unsigned>(*eventClass);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    mask = bits;
    return true;
}

}  // namespace qv
