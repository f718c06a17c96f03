// Day-file helpers for tests.
#include "SoyalRecords.h"

#include <cstdio>
#include <ctime>

namespace qv::test {

bool AppendBytes(const std::string& path, const void* data, std::size_t length)
{
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(data, 1, length, file) == length;
    return std::fclose(file) == 0 && written;
}

LocalTime AddSeconds(const LocalTime& base, int seconds)
{
    std::tm parts{};
    parts.tm_year = base.year - 1900;
    parts.tm_mon = base.month - 1;
    parts.tm_mday = base.day;
    parts.tm_hour = base.hour;
    parts.tm_min = base.minute;
    parts.tm_sec = base.second + seconds;
    parts.tm_isdst = -1;
    std::mktime(&parts);
    LocalTime result = base;
    result.year = parts.tm_year + 1900;
    result.month = parts.tm_mon + 1;
    result.day = parts.tm_mday;
    result.hour = parts.tm_hour;
    result.minute = parts.tm_min;
    result.second = parts.tm_sec;
    result.dayOfWeek = parts.tm_wday;
    return result;
}

}  // namespace qv::test
