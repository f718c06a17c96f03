// Local wall-clock time with milliseconds, the two text formats the system prints, and calendar
// arithmetic on its fields.
#pragma once

#include <cstdint>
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

// The calendar below works on the fields alone (proleptic Gregorian, no time zone), so that it
// also takes dates read from files, which no clock stands behind. Pure; any thread.

// True when the fields form a real calendar date and time of day (a leap second allowed).
bool IsValidLocalTime(const LocalTime& time);

// Orders two times field by field, from the year down to the milliseconds: <0, 0 or >0.
int CompareLocalTime(const LocalTime& a, const LocalTime& b);

// Days since 1970-01-01 of the date of `time`; its time of day is not looked at.
int64_t DayNumber(const LocalTime& time);

// The date of a day number at midnight, with its day of the week: the inverse of DayNumber.
LocalTime DateOfDayNumber(int64_t days);

}  // namespace qv
