// Events, the tick, local time formats, the calendar, address texts and thread ownership.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Event.h"
#include "platform/LocalTime.h"
#include "platform/Socket.h"
#include "platform/ThreadOwner.h"
#include "platform/Tick.h"

namespace qv {
namespace {

TEST(Event, ManualResetStaysSetUntilReset)
{
    CEvent event(true, false);
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, AutoResetReleasesOneWaiterOnly)
{
    CEvent event(false, false);
    std::atomic<int> released{0};
    std::thread a([&] { released += event.Wait(2000) ? 1 : 0; });
    std::thread b([&] { released += event.Wait(2000) ? 1 : 0; });
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, TimedWaitWaitsAtLeastItsTime)
{
    CEvent event(true, false);
    const uint32_t start = GetTickCount32();
    EXPECT_FALSE(event.Wait(100));
    EXPECT_GE(GetTickCount32() - start, 90u);
}

TEST(LocalTime, FormatsBothTexts)
{
    LocalTime time;
    time.year = 2026;
    time.month = 3;
    time.day = 7;
    time.hour = 4;
    time.minute = 5;
    time.second = 9;
    EXPECT_EQ(FormatLocalTime(time, kDateTimeFormat), "2026/03/07 04:05:09");
    EXPECT_EQ(FormatLocalTime(time, kTimeFormat), "04:05:09");
    const LocalTime now = GetLocalTime();
    EXPECT_GE(now.year, 2024);
    EXPECT_LT(now.millisecond, 1000);
}

LocalTime Date(int year, int month, int day)
{
    LocalTime date;
    date.year = year;
    date.month = month;
    date.day = day;
    return date;
}

TEST(LocalTime, DayNumbersAcrossMonthYearAndCenturyEnds)
{
    const struct {
        LocalTime date;
        int64_t number;
        int dayOfWeek;
    } rows[] = {
        {Date(1970, 1, 1), 0, 4},      {Date(1969, 12, 31), -1, 3},    {Date(2000, 2, 29), 11016, 2},
        {Date(2000, 3, 1), 11017, 3},  {Date(2026, 12, 31), 20818, 4}, {Date(2027, 1, 1), 20819, 5},
        {Date(1900, 3, 1), -25508, 4},
    };
    for (const auto& row : rows) {
        const std::string name = FormatLocalTime(row.date, "%Y-%m-%d");
        EXPECT_EQ(DayNumber(row.date), row.number) << name;
        const LocalTime back = DateOfDayNumber(row.number);
        EXPECT_EQ(CompareLocalTime(back, row.date), 0) << name;
        EXPECT_EQ(back.dayOfWeek, row.dayOfWeek) << name;
    }
}

TEST(LocalTime, ValidityFollowsTheCalendar)
{
    EXPECT_TRUE(IsValidLocalTime(Date(2024, 2, 29)));
    EXPECT_TRUE(IsValidLocalTime(Date(2000, 2, 29)));
    EXPECT_FALSE(IsValidLocalTime(Date(1900, 2, 29)));
    EXPECT_FALSE(IsValidLocalTime(Date(2026, 2, 29)));
    EXPECT_FALSE(IsValidLocalTime(Date(2026, 4, 31)));
    EXPECT_FALSE(IsValidLocalTime(Date(2026, 13, 1)));
    EXPECT_FALSE(IsValidLocalTime(Date(2026, 0, 1)));
    LocalTime time = Date(2026, 12, 31);
    time.second = 60;  // a leap second
    EXPECT_TRUE(IsValidLocalTime(time));
    time.hour = 24;
    EXPECT_FALSE(IsValidLocalTime(time));
}

TEST(Socket, AddressTextRoundTrip)
{
    EXPECT_EQ(FormatIPv4(0xC0A80114u), "192.168.1.20");
    uint32_t address = 0;
    ASSERT_TRUE(ParseIPv4("10.0.0.255", address));
    EXPECT_EQ(address, 0x0A0000FFu);
    EXPECT_FALSE(ParseIPv4("10.0.0", address));
    EXPECT_FALSE(ParseIPv4("010.0.0.1x", address));
}

TEST(ThreadOwner, FirstCheckerOwnsUntilReleasedAndBindMovesIt)
{
    CThreadOwner owner;
    auto onOtherThread = [&owner] {
        bool here = false;
        std::thread([&] { here = owner.IsHere(); }).join();
        return here;
    };
    EXPECT_TRUE(owner.IsHere());
    EXPECT_TRUE(owner.IsHere());
    EXPECT_FALSE(onOtherThread());

    owner.Release();
    EXPECT_TRUE(onOtherThread());  // that thread took it
    EXPECT_FALSE(owner.IsHere());

    owner.Bind();
    EXPECT_TRUE(owner.IsHere());
    EXPECT_FALSE(onOtherThread());
}

#ifndef NDEBUG
TEST(ThreadOwnerDeathTest, ACheckOnAnotherThreadStopsNamingTheOperation)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CThreadOwner owner;
    owner.Bind();
    EXPECT_DEATH(std::thread([&] { QV_CHECK_THREAD(owner, "CExample::Pump"); }).join(),
                 "CExample::Pump ran on a thread that does not own it");
}
#endif

}  // namespace
}  // namespace qv
