// Chaos runs of the whole chain: soyal-sim writes numbered records into a day file while the
// bridge (with its event journal and --resume-source) and a resuming quorvelline-sub are killed
// with SIGKILL at random moments and started again, as a supervisor would; and a journal that
// can no longer be written in the middle of a run. Bounded: each case ends well within a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "ScratchDir.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using test::ChildProcess;

// The card ids of the blocks in `out`, in order (soyal-sim --number-cards: the k-th record
// carries k). False, with `problem` set, when the bytes are not whole Soyal blocks throughout.
bool CardNumbers(const std::string& out, std::vector<uint32_t>& numbers, std::string& problem)
{
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find("<End>\r\n", at);
        const std::size_t card = out.find(" Card Id: ", at);
        unsigned first = 0, second = 0;
        if (out.compare(at, 8, "<Start>\n") != 0 || end == std::string::npos || card > end ||
            std::sscanf(out.c_str() + card, " Card Id: %u, %u", &first, &second) != 2) {
            problem = "no whole block at byte " + std::to_string(at) + " after " + std::to_string(numbers.size()) +
                      " blocks: '" + out.substr(at, 80) + "'";
            return false;
        }
        numbers.push_back(first * 65536 + second);
        at = end + 7;
    }
    return true;
}

std::vector<uint32_t> OneTo(uint32_t last)
{
    std::vector<uint32_t> numbers;
    for (uint32_t k = 1; k <= last; ++k)
        numbers.push_back(k);
    return numbers;
}

class Chaos : public ::testing::Test {
protected:
    // Through sh, which leaves SIGXFSZ ignored for the bridge: a file-size limit then fails its
    // writes, as a full or read-only disk would, instead of killing it.
    std::unique_ptr<ChildProcess> StartBridge(bool resumeSource = true)
    {
        std::vector<std::string> args{"-c",
                                      "trap '' XFSZ; exec \"$0\" \"$@\"",
                                      QV_BRIDGE_PATH,
                                      "--config-dir",
                                      app,
                                      "--port",
                                      std::to_string(port),
                                      "--soyal-folder",
                                      days,
                                      "--max-events-per-second",
                                      "0"};
        if (resumeSource)
            args.push_back("--resume-source");
        auto bridge = std::make_unique<ChildProcess>("/bin/sh", args);
        EXPECT_TRUE(bridge->OutHas("listening on port")) << bridge->err;
        return bridge;
    }
    // Appends to one regular file across its runs, as a pipeline's `>> file` does.
    std::unique_ptr<ChildProcess> StartSubscriber(const std::vector<std::string>& options)
    {
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >>\"$OUT\"", QV_SUB_TOOL_PATH, "--port",
                                      std::to_string(port)};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<ChildProcess>("/bin/sh", args, "", std::vector<test::EnvChange>{{"OUT", out}});
    }
    // Records carry whole seconds, and a fresh start sends those of its own second too: records
    // that must not come again are written in an earlier second.
    static void WaitForTheNextSecond()
    {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto intoSecond = now - std::chrono::duration_cast<std::chrono::seconds>(now);
        std::this_thread::sleep_for(std::chrono::seconds(1) - intoSecond + std::chrono::milliseconds(20));
    }
    std::size_t BlocksOut() const
    {
        const std::string bytes = test::ReadFile(out);
        std::size_t count = 0;
        for (std::size_t at = bytes.find("<End>\r\n"); at != std::string::npos; at = bytes.find("<End>\r\n", at + 1))
            ++count;
        return count;
    }

    test::ScratchDir scratch;
    const std::string app = scratch / "app";
    const std::string days = scratch / "days";
    const std::string out = scratch / "out";
    const std::string position = scratch / "position";
    const uint16_t port = test::PickFreePort();
};

TEST_F(Chaos, KilledBridgeAndSubscriberLoseNothingAndRepeatNothing)
{
    constexpr uint32_t kRecords = 5000;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto between = [&random](int low, int high) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
    };

    // The journal starts empty, so "all it keeps" is every record from the first on.
    test::WriteFile(position, "0\n");
    const std::vector<std::string> resume{"--resume", position};
    std::unique_ptr<ChildProcess> bridge = StartBridge();
    std::unique_ptr<ChildProcess> subscriber = StartSubscriber(resume);
    WaitForTheNextSecond();
    ChildProcess sim(QV_SOYAL_SIM_PATH,
                     {"--folder", days, "--rate", "400", "--count", std::to_string(kRecords), "--number-cards"});
    int subscriberRuns = 1;
    // A subscriber that ended (its stream broke with the bridge, or no bridge listened) is
    // started again, as its pipeline would be.
    const auto keepSubscribed = [&](Clock::duration span) {
        const Clock::time_point until = Clock::now() + span;
        while (Clock::now() < until) {
            if (subscriber->Ended()) {
                subscriber->Finish();
                subscriber = StartSubscriber(resume);
                ++subscriberRuns;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };

    // Four kills of the bridge and five of the subscriber, in a random order, over the ~12 s of
    // writing.
    std::vector<bool> killBridge{true, true, true, true, false, false, false, false, false};
    std::shuffle(killBridge.begin(), killBridge.end(), random);
    for (const bool ofBridge : killBridge) {
        keepSubscribed(between(400, 1400));
        if (!ofBridge) {
            subscriber->Signal(SIGKILL);  // started again by keepSubscribed
            continue;
        }
        bridge->Signal(SIGKILL);
        bridge->Finish();
        keepSubscribed(between(0, 400));
        bridge = StartBridge();
    }
    EXPECT_EQ(sim.Finish(40000), 0) << sim.err;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (BlocksOut() < kRecords && Clock::now() < deadline)
        keepSubscribed(std::chrono::milliseconds(200));
    keepSubscribed(std::chrono::milliseconds(300));  // anything past the last would show now

    subscriber->Signal(SIGKILL);
    subscriber->Finish();
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;

    std::vector<uint32_t> numbers;
    std::string problem;
    EXPECT_TRUE(CardNumbers(test::ReadFile(out), numbers, problem)) << problem;
    EXPECT_GE(subscriberRuns, 6);
    ASSERT_EQ(numbers.size(), kRecords) << "subscriber runs: " << subscriberRuns;
    EXPECT_EQ(numbers, OneTo(kRecords));
}

// How many blocks of `out` come from station `station`.
std::size_t StationBlocks(const std::string& out, int station)
{
    const std::string tag = "\nStation Num: " + std::to_string(station) + "\n";
    std::size_t count = 0;
    for (std::size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
        ++count;
    return count;
}

// The bridge is killed while another connection holds the journal's write lock (as a slow disk
// would keep its commits back): the numbers it handed out meanwhile are never handed out again,
// so a subscriber that resumes after the last of them receives the records that come next.
TEST_F(Chaos, KilledWhileTheJournalLaggedHandsOutNoNumberTwice)
{
    test::WriteFile(position, "0\n");
    const std::vector<std::string> resume{"--resume", position};
    std::unique_ptr<ChildProcess> bridge = StartBridge(false);
    std::unique_ptr<ChildProcess> subscriber = StartSubscriber(resume);
    const auto waitForBlocks = [&](std::size_t count) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (BlocksOut() < count && Clock::now() < deadline) {
            if (subscriber->Ended()) {
                subscriber->Finish();
                subscriber = StartSubscriber(resume);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return BlocksOut();
    };
    const auto write = [&](int count, int station) {
        ChildProcess sim(QV_SOYAL_SIM_PATH, {"--folder", days, "--rate", "0", "--count", std::to_string(count),
                                             "--nodes", std::to_string(station) + "-" + std::to_string(station)});
        EXPECT_EQ(sim.Finish(20000), 0) << sim.err;
    };
    write(50, 1);
    ASSERT_EQ(waitForBlocks(50), 50u);

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((app + "/journal.sqlite3").c_str(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 10000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    write(100, 2);
    EXPECT_EQ(waitForBlocks(150), 150u);
    bridge->Signal(SIGKILL);
    bridge->Finish();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    // A fresh start sends what is stamped in its own second too: the old records must be older.
    WaitForTheNextSecond();
    bridge = StartBridge(false);
    write(10, 3);
    EXPECT_EQ(waitForBlocks(160), 160u);
    subscriber->Signal(SIGKILL);
    subscriber->Finish();
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;
    const std::string bytes = test::ReadFile(out);
    EXPECT_EQ(StationBlocks(bytes, 1), 50u);
    EXPECT_EQ(StationBlocks(bytes, 2), 100u);
    EXPECT_EQ(StationBlocks(bytes, 3), 10u);
    EXPECT_NE(bridge->err.find("older than the numbers handed out"), std::string::npos) << bridge->err;
}

TEST_F(Chaos, JournalThatCannotBeWrittenMidwayIsReportedAndTheLiveStreamGoesOn)
{
    constexpr uint32_t kRecords = 400;
    std::unique_ptr<ChildProcess> bridge = StartBridge();
    std::unique_ptr<ChildProcess> subscriber = StartSubscriber({"--count", std::to_string(kRecords)});
    ASSERT_TRUE(subscriber->ErrorLineHas("session")) << subscriber->err;
    WaitForTheNextSecond();
    ChildProcess sim(QV_SOYAL_SIM_PATH,
                     {"--folder", days, "--rate", "200", "--count", std::to_string(kRecords), "--number-cards"});
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (BlocksOut() < kRecords / 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Root writes through any file mode, so the bridge's file-size limit goes to nothing
    // instead: from here on every write to the journal fails.
    const rlimit nothing{0, 0};
    ASSERT_EQ(prlimit(bridge->Pid(), RLIMIT_FSIZE, &nothing, nullptr), 0);

    EXPECT_EQ(subscriber->Finish(30000), 0) << subscriber->err;
    EXPECT_EQ(sim.Finish(), 0) << sim.err;
    EXPECT_TRUE(bridge->ErrorLineHas("the event journal")) << bridge->err;
    EXPECT_NE(bridge->err.find("no longer journalled"), std::string::npos) << bridge->err;
    bridge->Signal(SIGTERM);
    EXPECT_EQ(bridge->Finish(), 0) << bridge->err;

    std::vector<uint32_t> numbers;
    std::string problem;
    EXPECT_TRUE(CardNumbers(test::ReadFile(out), numbers, problem)) << problem;
    EXPECT_EQ(numbers, OneTo(kRecords));
}

}  // namespace
}  // namespace qv
