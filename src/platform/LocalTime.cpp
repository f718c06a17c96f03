// Local time from the system clock and its strftime formatting.
#include "platform/LocalTime.h"

#include <chrono>
#include <ctime>

namespace qv {

LocalTime GetLocalTime()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    LocalTime result;
    result.year = parts.tm_year + 1900;
    result.month = parts.tm_mon + 1;
    result.day = parts.tm_mday;
    result.hour = parts.tm_hour;
    result.minute = parts.tm_min;
    result.second = parts.tm_sec;
    result.millisecond = static_cast<int>(ms % 1000);
    result.dayOfWeek = parts.tm_wday;
    return result;
}

namespace {

// Daylight saving time left for the C library to find out.
std::tm ToTm(const LocalTime& time)
{
    std::tm parts{};
    parts.tm_year = time.year - 1900;
    parts.tm_mon = time.month - 1;
    parts.tm_mday = time.day;
    parts.tm_hour = time.hour;
    parts.tm_min = time.minute;
    parts.tm_sec = time.second;
    parts.tm_wday = time.dayOfWeek;
    parts.tm_isdst = -1;
    return parts;
}

}  // namespace

std::string FormatLocalTime(const LocalTime& time, const char* format)
{
    const std::tm parts = ToTm(time);
    char buffer[256];
    const size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, length);
}

double LocalTimeToUnixSeconds(const LocalTime& time)
{
    std::tm parts = ToTm(time);
    return static_cast<double>(std::mktime(&parts)) + time.millisecond / 1000.0;
}

}  // namespace qv
