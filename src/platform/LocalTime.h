// Local wall-clock time with milliseconds, and the two text formats the system prints.
#pragma once

#include <string>

namespace qv {

inline constexpr const char* kDateTimeFormat = "%Y/%m/%d %H:%M:%S";
inline constexpr const char* kTimeFormat = "%H:%M:%S";

struct LocalTime {
    int year = 1970;      // four digits
    int month = 1;        // 1..12
    int day = 1;          // 1..31
    int hour = 0;         // 0..23
    int minute = 0;       // 0..59
    int second = 0;       // 0..60
    int millisecond = 0;  // 0..999
    int dayOfWeek = 4;    // 0 = Sunday
};

// Thread safe.
LocalTime GetLocalTime();

// Thread safe. Formats with strftime conversions ("%Y", "%m", "%d", "%H", "%M", "%S", ...).
std::string FormatLocalTime(const LocalTime& time, const char* format);

// Thread safe. Seconds since 1970 of a local wall-clock time, milliseconds as the fraction.
double LocalTimeToUnixSeconds(const LocalTime& time);

}  // namespace qv
