// The service's log: the level of each line or journald's priority in its place, the stream
// journald says it reads, a fault said once and then at most once a minute with its count, a
// stalled output that never holds up a writer, and the keys the service's events are limited by.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Waiting.h"
#include "app/Log.h"
#include "app/RateLimiter.h"
#include "app/ServiceEventLog.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A clock the test moves; read by the log's writer thread too.
class FakeClock {
public:
    CRateLimiter::Clock Function()
    {
        return [this] { return Clock::time_point(std::chrono::milliseconds(m_nMs.load())); };
    }
    void Advance(std::chrono::milliseconds by) { m_nMs += by.count(); }

private:
    std::atomic<int64_t> m_nMs{1000000};
};

// A pipe the log writes into; the test reads what has arrived.
class LogPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    void TearDown() override
    {
        for (const int fd : fds)
            close(fd);
    }
    std::string Read()
    {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }

    int fds[2] = {-1, -1};
    std::string text;
    FakeClock clock;
};

TEST(RateLimiter, SaysAFaultOnceThenAtMostOnceAMinuteWithItsCount)
{
    FakeClock clock;
    CRateLimiter limiter(clock.Function());
    auto admit = [&](const std::string& key, const std::string& text) {
        const auto line = limiter.Admit(key, LogLevel::kWarning, text);
        return line ? line->text : std::string("-");
    };

    EXPECT_EQ(admit("a", "a 1"), "a 1");
    EXPECT_EQ(admit("b", "b 1"), "b 1") << "another key has a limit of its own";
    for (int i = 2; i <= 4; ++i) {
        clock.Advance(seconds(10));
        EXPECT_EQ(admit("a", "a " + std::to_string(i)), "-");
    }
    EXPECT_TRUE(limiter.TakeDue().empty()) << "no line before the minute is up";

    clock.Advance(seconds(30));  // a minute after the first line
    const auto due = limiter.TakeDue();
    ASSERT_EQ(due.size(), 1u) << "b had no repeats: it is forgotten, not said again";
    EXPECT_EQ(due[0].text, "a 4 (repeated 3 times in the last minute)");
    EXPECT_EQ(due[0].level, LogLevel::kWarning);

    // The count line starts a new minute: a repeat right after it is only counted.
    EXPECT_EQ(admit("a", "a 5"), "-");
    EXPECT_EQ(admit("b", "b 2"), "b 2") << "a forgotten key starts afresh";
    clock.Advance(seconds(61));
    // Nobody took the count in time: the next occurrence says it, itself included.
    EXPECT_EQ(admit("a", "a 6"), "a 6 (repeated 2 times in the last minute)");
    EXPECT_EQ(admit("a", "a 7"), "-");

    const auto rest = limiter.TakeAll();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].text, "a 7 (repeated 1 time in the last minute)");
    EXPECT_EQ(admit("a", "a 8"), "a 8") << "the end of the run forgets every key";
}

TEST(Log, LinesCarryTheLevelOrJournaldsPriority)
{
    struct Case {
        LogLevel level;
        bool journal;
        const char* line;
    };
    for (const Case& c : {Case{LogLevel::kInfo, false, "info: a\n"}, Case{LogLevel::kWarning, false, "warning: a\n"},
                          Case{LogLevel::kError, false, "error: a\n"}, Case{LogLevel::kInfo, true, "<6>a\n"},
                          Case{LogLevel::kWarning, true, "<4>a\n"}, Case{LogLevel::kError, true, "<3>a\n"}}) {
        EXPECT_EQ(CLog::FormatLine(c.level, c.journal, "a"), c.line);
    }
    // A line break inside would start a line without a level or priority.
    EXPECT_EQ(CLog::FormatLine(LogLevel::kError, true, "two\nlines\r\n"), "<3>two lines  \n");
}

TEST_F(LogPipe, JournaldIsTakenAtItsWordOnlyForTheStreamItNames)
{
    struct stat info {};
    ASSERT_EQ(fstat(fds[1], &info), 0);
    const std::string device = std::to_string(info.st_dev);
    const std::string inode = std::to_string(info.st_ino);
    EXPECT_TRUE(CLog::IsJournalStream(fds[1], (device + ":" + inode).c_str()));
    // Both ends of a pipe are one inode; a descriptor on another file is not.
    const int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(CLog::IsJournalStream(other, (device + ":" + inode).c_str()));
    close(other);
    for (const std::string& wrong : {device + ":" + std::to_string(info.st_ino + 1), device + ":", ":" + inode,
                                     device + ":" + inode + "x", std::string(), std::string("journal")})
        EXPECT_FALSE(CLog::IsJournalStream(fds[1], wrong.c_str())) << wrong;
    EXPECT_FALSE(CLog::IsJournalStream(fds[1], nullptr));
}

TEST_F(LogPipe, WriterSaysRepeatsWithTheirCountOnceTheMinuteIsUp)
{
    CLog log(fds[1], false, clock.Function());
    ASSERT_TRUE(log.Start());
    log.Write(LogLevel::kInfo, "started");
    for (int i = 0; i < 5; ++i)
        log.WriteLimited(LogLevel::kError, "folder", "source: folder missing");
    ASSERT_TRUE(test::WaitFor([&] { return Read().find("folder missing\n") != std::string::npos; }, 10000)) << text;
    EXPECT_EQ(text, "info: started\nerror: source: folder missing\n");

    clock.Advance(seconds(60));
    // The writer looks for due counts about once a second, without being written to.
    ASSERT_TRUE(test::WaitFor([&] { return Read().find("minute)\n") != std::string::npos; }, 10000)) << text;
    log.WriteLimited(LogLevel::kError, "folder", "source: folder missing");
    log.Stop(2000);
    EXPECT_EQ(Read(), "info: started\nerror: source: folder missing\n"
                      "error: source: folder missing (repeated 4 times in the last minute)\n"
                      "error: source: folder missing (repeated 1 time in the last minute)\n")
        << "the count still waiting is said at the stop";
}

TEST_F(LogPipe, StalledOutputDropsAndCountsInsteadOfHoldingUpWriters)
{
    // Never started: nothing reads the queue, as when the output has stalled for long.
    CLog log(fds[1], true, clock.Function(), 2);
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i)
        log.Write(LogLevel::kInfo, "line " + std::to_string(i));
    EXPECT_LT(Clock::now() - start, seconds(5));
    log.Stop(2000);
    EXPECT_EQ(Read(), "<6>line 0\n<6>line 1\n<4>3 log lines were dropped: the log output was too slow\n");
    log.Write(LogLevel::kError, "after the stop");
    Read();
    EXPECT_EQ(text.substr(text.rfind("<3>")), "<3>after the stop\n") << "the last words are still written";
}

TEST_F(LogPipe, ServiceEventsNameTheSessionAndLimitFaultsPerClient)
{
    CLog log(fds[1], false, clock.Function());
    CServiceEventLog events(log);
    SessionDetail session;
    session.nNumber = 4242;
    session.strAddress = "127.0.0.1";
    session.nPort = 40001;
    session.nBlocksSent = 3;
    session.nBytesSent = 512;
    session.strBooking = "all";
    events.OnSessionOpened(session);
    events.OnSessionEnded(session, SessionEndReason::kClientClosed);
    // A client that retries in a loop comes from a new port each time: still one fault.
    for (uint16_t port = 50000; port < 50010; ++port)
        events.OnConnectionRefused("10.1.2.3", port, RefusalReason::kLimitReached);
    events.OnConnectionRefused("10.1.2.4", 50000, RefusalReason::kLimitReached);
    events.OnConnectionRefused("10.1.2.3", 50011, RefusalReason::kDeniedAddress);
    events.OnSessionEnded(session, SessionEndReason::kNotReading);
    events.OnSessionEnded(session, SessionEndReason::kNotReading);
    SourceStateSnapshot before;
    SourceStateSnapshot now{SourceState::kFileUnreadable, "20240101.msg: Permission denied", 7};
    events.OnSourceStateChanged(before, now);
    log.Stop(2000);

    EXPECT_EQ(Read(),
              "info: session 4242 opened for 127.0.0.1:40001, booking all\n"
              "info: session 4242 of 127.0.0.1:40001 closed: client closed (3 blocks, 512 bytes sent)\n"
              "warning: refused a connection from 10.1.2.3:50000: limit reached\n"
              "warning: refused a connection from 10.1.2.4:50000: limit reached\n"
              "warning: refused a connection from 10.1.2.3:50011: denied address\n"
              "warning: session 4242 of 127.0.0.1:40001 dropped: client not reading (3 blocks, 512 bytes sent)\n"
              "error: source: file unreadable: 20240101.msg: Permission denied (was stopped)\n"
              "warning: session 4242 of 127.0.0.1:40001 dropped: client not reading (3 blocks, 512 bytes sent) "
              "(repeated 1 time in the last minute)\n"
              "warning: refused a connection from 10.1.2.3:50009: limit reached (repeated 9 times in the last "
              "minute)\n");
}

}  // namespace
}  // namespace qv
