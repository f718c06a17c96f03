// Events, the tick, local time formats, address texts and thread ownership.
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
