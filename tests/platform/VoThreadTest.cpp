// The worker-thread hand-off: start, stop, restart, commands and their failures.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Tick.h"
#include "platform/VoThread.h"

namespace qv {
namespace {

// A worker whose body is given by the test; it exposes the worker-side operations.
class TestThread : public CVoThread {
public:
    std::function<int32_t(TestThread&)> body;
    ~TestThread() override { StopThread(10000, false); }

    using CVoThread::HasThreadEnded;
    using CVoThread::PeekCommand;
    using CVoThread::ReplyCommand;
    using CVoThread::WaitCommand;
    using CVoThread::WaitThreadEnd;

protected:
    int32_t ThreadMain() override { return body(*this); }
};

// Answers every command with ten times its value and returns on 0.
int32_t CommandLoop(TestThread& self)
{
    for (;;) {
        const int32_t command = self.WaitCommand();
        self.ReplyCommand(command * 10);
        if (command == 0)
            return 0;
    }
}

TEST(VoThread, StartStopAndRestart)
{
    TestThread worker;
    worker.body = CommandLoop;
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.SendCommand(1), kCommandFailed);  // never started: fails at once

    ASSERT_TRUE(worker.StartThread());
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_FALSE(worker.StartThread());  // a second start while a thread is held is refused
    EXPECT_EQ(worker.SendCommand(4), 40);
    EXPECT_EQ(worker.SendCommand(0), 0);
    worker.StopThread(10000, false);
    EXPECT_FALSE(worker.IsRunning());
    worker.StopThread(10000, false);  // a second stop does nothing

    ASSERT_TRUE(worker.StartThread());
    EXPECT_EQ(worker.SendCommand(7), 70);
    EXPECT_EQ(worker.SendCommand(0), 0);
    worker.StopThread(10000, false);
}

TEST(VoThread, SendCommandFailsOnceTheBodyReturned)
{
    TestThread worker;
    worker.body = [](TestThread&) { return 3; };
    ASSERT_TRUE(worker.StartThread());
    ASSERT_TRUE(worker.WaitThreadEnd(5000));
    EXPECT_TRUE(worker.IsRunning());  // the ended thread still counts until it is taken back
    EXPECT_TRUE(worker.HasThreadEnded());
    EXPECT_EQ(worker.SendCommand(1), kCommandFailed);
    worker.StopThread(0, true);
    EXPECT_FALSE(worker.IsRunning());
}

TEST(VoThread, CommandLeftUnansweredByAnEndingBodyDoesNotHangTheController)
{
    TestThread worker;
    worker.body = [](TestThread& self) {
        while (!self.PeekCommand(nullptr))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;  // returns without ReplyCommand
    };
    ASSERT_TRUE(worker.StartThread());
    EXPECT_EQ(worker.SendCommand(9), kCommandFailed);
    worker.StopThread(5000, false);

    // The stale command does not reach the next thread.
    std::atomic<bool> sawStale{false};
    CEvent looked(true, false);
    worker.body = [&](TestThread& self) {
        sawStale = self.PeekCommand(nullptr);
        looked.Set();
        return CommandLoop(self);
    };
    ASSERT_TRUE(worker.StartThread());
    ASSERT_TRUE(looked.Wait(5000));
    EXPECT_EQ(worker.SendCommand(0), 0);
    worker.StopThread(5000, false);
    EXPECT_FALSE(sawStale.load());
}

TEST(VoThread, PendingCommandIsSeenByEveryPeekUntilAnswered)
{
    TestThread worker;
    std::vector<int32_t> seen;
    worker.body = [&](TestThread& self) {
        int32_t command = 0;
        while (!self.PeekCommand(&command))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 3; ++i) {
            int32_t again = -1;
            EXPECT_TRUE(self.PeekCommand(&again));
            seen.push_back(again);
        }
        self.ReplyCommand(command + 1);
        return CommandLoop(self);
    };
    ASSERT_TRUE(worker.StartThread());
    EXPECT_EQ(worker.SendCommand(5), 6);
    EXPECT_EQ(worker.SendCommand(0), 0);
    worker.StopThread(5000, false);
    EXPECT_EQ(seen, (std::vector<int32_t>{5, 5, 5}));
}

TEST(VoThread, ConcurrentControllersAreServedOneAtATime)
{
    TestThread worker;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    worker.body = [&](TestThread& self) {
        for (;;) {
            const int32_t command = self.WaitCommand();
            if (++inside > 1)
                ++overlaps;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --inside;
            self.ReplyCommand(command * 10);
            if (command == 0)
                return 0;
        }
    };
    ASSERT_TRUE(worker.StartThread());
    std::atomic<int> wrongReplies{0};
    std::vector<std::thread> controllers;
    for (int c = 1; c <= 4; ++c) {
        controllers.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                const int32_t command = c * 1000 + i;
                if (worker.SendCommand(command) != command * 10)
                    ++wrongReplies;
            }
        });
    }
    for (std::thread& controller : controllers)
        controller.join();
    EXPECT_EQ(wrongReplies.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(worker.SendCommand(0), 0);
    worker.StopThread(5000, false);
}

TEST(VoThread, StopTimeOutLeavesTheThreadAndAllowsANewStart)
{
    TestThread worker;
    CEvent gate(true, false);
    CEvent firstBodyLeft(true, false);
    std::atomic<int> runs{0};
    worker.body = [&](TestThread& self) -> int32_t {
        if (++runs == 1) {
            gate.Wait(20000);  // ignores every command until the test opens the gate
            firstBodyLeft.Set();
            return 1;
        }
        return CommandLoop(self);
    };
    ASSERT_TRUE(worker.StartThread());
    const uint32_t start = GetTickCount32();
    worker.StopThread(100, true);
    EXPECT_LT(GetTickCount32() - start, 5000u);
    EXPECT_FALSE(worker.IsRunning());

    ASSERT_TRUE(worker.StartThread());
    EXPECT_EQ(worker.SendCommand(2), 20);
    EXPECT_EQ(worker.SendCommand(0), 0);
    worker.StopThread(5000, false);

    gate.Set();
    // Once its body has returned, the left thread no longer touches the object.
    ASSERT_TRUE(firstBodyLeft.Wait(5000));
}

TEST(VoThread, ThreadGetsTheSmallStackReservation)
{
    TestThread worker;
    std::size_t stackSize = 0;
    worker.body = [&](TestThread&) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stackSize);
            pthread_attr_destroy(&attributes);
        }
        return 0;
    };
    ASSERT_TRUE(worker.StartThread());
    worker.StopThread(5000, false);
    EXPECT_GE(stackSize, 0x40000u);
    EXPECT_LT(stackSize, 0x200000u);  // far below the 8 MiB default; sanitizers add some
}

}  // namespace
}  // namespace qv
