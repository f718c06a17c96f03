// The bridge's stop signals and console: a stop is seen only while the main thread waits, and the
// console is written only as far as it takes data, never holding up a stop.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "app/ConsoleOutput.h"
#include "app/StopSignals.h"

namespace qv {
namespace {

bool Readable(int fd, const sigset_t* mask, long milliseconds)
{
    pollfd entry{fd, POLLIN, 0};
    const timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    return ppoll(&entry, 1, &wait, mask) == 1;
}

TEST(StopSignals, EachStopSignalWakesThePipeOnlyWhileWaitingWithTheMask)
{
    CStopSignals stop;
    std::string error;
    ASSERT_TRUE(stop.Prepare(error)) << error;
    for (const int signal : CStopSignals::kSignals) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(raise(signal), 0);
        // Blocked outside the wait: the signal stays pending and nothing has been written.
        EXPECT_FALSE(Readable(stop.GetWakeHandle(), nullptr, 0));
        // The wait with the mask takes it: the handler runs (the wait ends interrupted) and the
        // pipe then holds its byte.
        Readable(stop.GetWakeHandle(), &stop.GetWaitMask(), 10000);
        EXPECT_TRUE(Readable(stop.GetWakeHandle(), nullptr, 0));
        char byte = 0;
        while (read(stop.GetWakeHandle(), &byte, 1) == 1) {
        }
    }
}

// A pipe whose reader never reads, filled so that no further byte fits.
class FullPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(m_fds, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string chunk(4096, 'x');
        while (write(m_fds[1], chunk.data(), chunk.size()) > 0) {
        }
        char byte = 'x';
        while (write(m_fds[1], &byte, 1) == 1) {
        }
        ASSERT_EQ(errno, EAGAIN);
        sigemptyset(&m_noMask);
    }
    void TearDown() override
    {
        for (const int fd : m_fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    // Reads everything in the pipe; the tail is what was written last.
    std::string Drain()
    {
        std::string all;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(m_fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(got));
        return all;
    }

    int m_fds[2] = {-1, -1};
    sigset_t m_noMask;
};

TEST_F(FullPipe, WritesOnlyWhatThePipeTakesAndKeepsTheRest)
{
    CConsoleOutput output(m_fds[1], m_noMask);
    output.Add("first\n");
    output.Add("second\n");
    std::string error;
    EXPECT_TRUE(output.WriteSome(error)) << error;
    EXPECT_EQ(output.PendingSize(), 13u);
    // A flush bounded in time gives up with the text still pending.
    EXPECT_TRUE(output.Flush(50, error)) << error;
    EXPECT_EQ(output.PendingSize(), 13u);

    Drain();
    const std::string big(3 * PIPE_BUF, 'b');
    output.Add(big);
    ASSERT_TRUE(output.WriteSome(error)) << error;
    EXPECT_EQ(output.PendingSize(), 13u + big.size() - PIPE_BUF) << "one write takes at most PIPE_BUF bytes";
    ASSERT_TRUE(output.Flush(10000, error)) << error;
    EXPECT_FALSE(output.HasPending());
    EXPECT_EQ(Drain(), "first\nsecond\n" + big);
}

TEST_F(FullPipe, StopSignalCutsTheFlushShortAndKeepsTheText)
{
    CStopSignals stop;
    std::string error;
    ASSERT_TRUE(stop.Prepare(error)) << error;
    CConsoleOutput output(m_fds[1], stop.GetWaitMask());
    output.Add("never read\n");
    ASSERT_EQ(raise(SIGTERM), 0);
    // Without the stop the flush would wait out its whole time and the signal would stay pending.
    EXPECT_TRUE(output.Flush(30000, error)) << error;
    EXPECT_EQ(output.PendingSize(), 11u);
    EXPECT_TRUE(Readable(stop.GetWakeHandle(), nullptr, 0));
}

TEST_F(FullPipe, OutputThatIsGoneFails)
{
    std::signal(SIGPIPE, SIG_IGN);
    close(m_fds[0]);
    m_fds[0] = -1;
    CConsoleOutput output(m_fds[1], m_noMask);
    output.Add("lost\n");
    std::string error;
    EXPECT_FALSE(output.WriteSome(error));
    EXPECT_NE(error.find("standard output cannot be written"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(output.Flush(10000, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace qv
