// The read position's text, written after each record handed on and read back at a restart.
#include "sources/soyal/AcSoyalPosition.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sources/soyal/AcSoyalBlocks.h"

namespace qv {

namespace {

// A whole unsigned decimal of `text` from `at` up to the next space; false when there is none.
bool TakeNumber(const std::string& text, std::size_t& at, int base, uint64_t& value)
{
    const std::size_t end = text.find(' ', at);
    if (end == std::string::npos || end == at || end - at > 20)
        return false;
    const std::string digits = text.substr(at, end - at);
    char* stop = nullptr;
    errno = 0;
    value = std::strtoull(digits.c_str(), &stop, base);
    if (errno != 0 || *stop != '\0' || !std::isxdigit(static_cast<unsigned char>(digits[0])))
        return false;
    at = end + 1;
    return true;
}

// A time field of a position: "-" (none) or `digits` digits, YYYYMMDDhhmmss and, with 17, the
// milliseconds. False when it is neither.
bool TakeTime(const std::string& text, std::size_t& at, std::size_t digits, bool& have, LocalTime& time)
{
    if (text.compare(at, 2, "- ") == 0) {
        at += 2;
        have = false;
        return true;
    }
    uint64_t value = 0;
    if (text.find(' ', at) != at + digits || !TakeNumber(text, at, 10, value))
        return false;
    if (digits == 17) {
        time.millisecond = static_cast<int>(value % 1000);
        value /= 1000;
    } else {
        time.millisecond = 0;
    }
    time.year = static_cast<int>(value / 10000000000ull);
    time.month = static_cast<int>(value / 100000000ull % 100);
    time.day = static_cast<int>(value / 1000000ull % 100);
    time.hour = static_cast<int>(value / 10000ull % 100);
    time.minute = static_cast<int>(value / 100ull % 100);
    time.second = static_cast<int>(value % 100);
    have = true;
    return IsValidLocalTime(time);
}

// The count of the newest stamp's records and, after a colon, the digests of some of them,
// separated by commas (none in texts of older versions); false when the field is neither.
bool TakeStampRecords(const std::string& text, std::size_t& at, uint64_t& count, std::vector<uint64_t>& digests)
{
    const std::size_t end = text.find(' ', at);
    if (end == std::string::npos)
        return false;
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon > end)
        return TakeNumber(text, at, 10, count) && count <= UINT32_MAX;
    std::string head = text.substr(at, colon - at) + ' ';
    std::size_t headAt = 0;
    if (!TakeNumber(head, headAt, 10, count) || count > UINT32_MAX)
        return false;
    std::string list = text.substr(colon + 1, end - colon - 1);
    std::replace(list.begin(), list.end(), ',', ' ');
    list += ' ';
    digests.clear();
    for (std::size_t listAt = 0; listAt < list.size();) {
        uint64_t digest = 0;
        if (digests.size() >= count || digests.size() >= kSoyalMaxStampDigests || !TakeNumber(list, listAt, 16, digest))
            return false;
        digests.push_back(digest);
    }
    at = end + 1;
    return !digests.empty();
}

}  // namespace

std::string FormatSoyalPosition(const SoyalPosition& position)
{
    char head[128];
    std::string text;
    std::snprintf(head, sizeof head, "%lld %016llx ", static_cast<long long>(position.offset),
                  static_cast<unsigned long long>(position.check));
    text += head;
    if (position.haveNewest) {
        const LocalTime& stamp = position.newest;
        std::snprintf(head, sizeof head, "%04d%02d%02d%02d%02d%02d %u", stamp.year, stamp.month, stamp.day, stamp.hour,
                      stamp.minute, stamp.second, position.newestCount);
        text += head;
        for (std::size_t i = 0; i < position.newestDigests.size(); ++i) {
            std::snprintf(head, sizeof head, "%c%016llx", i == 0 ? ':' : ',',
                          static_cast<unsigned long long>(position.newestDigests[i]));
            text += head;
        }
        text += ' ';
    } else {
        text += "- 0 ";
    }
    if (position.haveSince) {
        const LocalTime& since = position.since;
        std::snprintf(head, sizeof head, "%04d%02d%02d%02d%02d%02d%03d ", since.year, since.month, since.day,
                      since.hour, since.minute, since.second, since.millisecond);
        text += head;
    } else {
        text += "- ";
    }
    return text + position.file;
}

bool ParseSoyalPosition(const std::string& text, SoyalPosition& position)
{
    std::size_t at = 0;
    uint64_t offset = 0;
    uint64_t count = 0;
    SoyalPosition parsed;
    if (!TakeNumber(text, at, 10, offset) || offset > static_cast<uint64_t>(INT64_MAX) ||
        !TakeNumber(text, at, 16, parsed.check) || !TakeTime(text, at, 14, parsed.haveNewest, parsed.newest) ||
        !TakeStampRecords(text, at, count, parsed.newestDigests) ||
        !TakeTime(text, at, 17, parsed.haveSince, parsed.since))
        return false;
    parsed.offset = static_cast<int64_t>(offset);
    if (parsed.haveNewest)
        parsed.newestCount = static_cast<uint32_t>(count);
    else
        parsed.newestDigests.clear();
    parsed.file = text.substr(at);
    position = std::move(parsed);
    return true;
}

uint64_t SoyalRecordDigest(const uint8_t* record)
{
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (std::size_t i = 0; i < kSoyalRecordSize; ++i)
        hash = (hash ^ record[i]) * 0x100000001b3ull;
    return hash;
}

}  // namespace qv
