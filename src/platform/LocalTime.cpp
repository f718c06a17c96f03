// Local time from the system clock, its strftime formatting and calendar arithmetic.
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

bool IsValidLocalTime(const LocalTime& time)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (time.month < 1 || time.month > 12 || time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 ||
        time.second < 0 || time.second > 60 || time.millisecond < 0 || time.millisecond > 999)
        return false;
    const bool leap = time.year % 4 == 0 && (time.year % 100 != 0 || time.year % 400 == 0);
    const int days = kDays[time.month - 1] + (time.month == 2 && leap ? 1 : 0);
    return time.day >= 1 && time.day <= days;
}

int CompareLocalTime(const LocalTime& a, const LocalTime& b)
{
    const int left[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
    const int right[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
    for (int i = 0; i < 7; ++i) {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

// The usual days-from-civil arithmetic: eras of 400 years of 146097 days each, with years counted
// from March so that the leap day comes last and needs no table.
int64_t DayNumber(const LocalTime& time)
{
    const int year = time.year - (time.month <= 2 ? 1 : 0);
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (time.month + (time.month > 2 ? -3 : 9)) + 2) / 5 + time.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

LocalTime DateOfDayNumber(int64_t days)
{
    LocalTime date;
    date.dayOfWeek = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    date.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    date.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    date.year = static_cast<int>(yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0));
    return date;
}

}  // namespace qv
