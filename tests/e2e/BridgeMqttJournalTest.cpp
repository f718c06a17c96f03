// The whole bridge publishing at QoS 1 with its event journal while the broker, or the bridge
// itself, goes away in the middle of a stream: a persistent subscriber still gets every record
// written to the day file, in order. QoS 1 allows duplicates; they are counted, not refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "MqttBroker.h"
#include "ScratchDir.h"
#include "SoyalRecords.h"
#include "Waiting.h"

namespace qv {
namespace {

using test::ChildProcess;
using test::MqttBroker;
using test::MqttSubscriber;

constexpr uint32_t kRecords = 2000;
// 200 records a second: the whole stream takes about ten seconds, so every disruption below
// falls while records are being read, journalled and published.
constexpr uint32_t kBatch = 10;
constexpr auto kBatchPause = std::chrono::milliseconds(50);
constexpr const char* kPrefix = "site";

std::string TwoDigits(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string DayFile(const std::string& folder, const LocalTime& date)
{
    return folder + "/" + std::to_string(date.year) + TwoDigits(date.month) + TwoDigits(date.day) + ".msg";
}

// The reader follows today's file: a stream that crossed midnight would be split over two files.
void WaitIfNearMidnight()
{
    const LocalTime now = GetLocalTime();
    const int left = (23 - now.hour) * 3600 + (59 - now.minute) * 60 + (60 - now.second);
    if (left < 90)
        std::this_thread::sleep_for(std::chrono::seconds(left + 1));
}

// What the subscriber saw of the records: the card numbers in order of first arrival, and how
// many arrived again.
struct Arrivals {
    std::vector<uint32_t> firsts;
    std::size_t duplicates = 0;
    std::vector<std::string> unreadable;  // record payloads without a card number
};

Arrivals ArrivalsOf(const std::vector<test::ReceivedMessage>& messages)
{
    Arrivals arrivals;
    std::set<uint32_t> seen;
    const std::string statusTopic = std::string(kPrefix) + "/status";
    for (const test::ReceivedMessage& message : messages) {
        if (message.topic == statusTopic)
            continue;
        const std::size_t at = message.payload.find(" Card Id: ");
        unsigned first = 0, second = 0;
        if (at == std::string::npos ||
            std::sscanf(message.payload.c_str() + at, " Card Id: %u, %u", &first, &second) != 2) {
            arrivals.unreadable.push_back(message.topic + ": " + message.payload.substr(0, 120));
            continue;
        }
        const uint32_t number = first * 65536 + second;
        if (seen.insert(number).second)
            arrivals.firsts.push_back(number);
        else
            ++arrivals.duplicates;
    }
    return arrivals;
}

std::vector<uint32_t> OneTo(uint32_t last)
{
    std::vector<uint32_t> numbers;
    for (uint32_t k = 1; k <= last; ++k)
        numbers.push_back(k);
    return numbers;
}

class BridgeMqttJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::MosquittoPath().empty())
            GTEST_SKIP() << "the mosquitto broker is not installed (scripts/install-deps.sh installs it)";
        WaitIfNearMidnight();
        ASSERT_EQ(mkdir((m_scratch / "days").c_str(), 0700), 0);
        ASSERT_TRUE(m_broker.Start()) << m_broker.Log();
        m_subscriber = std::make_unique<MqttSubscriber>(m_broker.Port(), std::string(kPrefix) + "/#", 1, true,
                                                        "journal-subscriber");
        ASSERT_TRUE(m_subscriber->Ready());
    }
    void TearDown() override
    {
        if (m_writer.joinable())
            m_writer.join();
    }

    // The same application folder each time: the journal, the read position and the broker's
    // last acknowledged number carry over from one run to the next.
    std::unique_ptr<ChildProcess> StartBridge()
    {
        auto bridge = std::make_unique<ChildProcess>(
            QV_BRIDGE_PATH, std::vector<std::string>{
                                "--config-dir", m_scratch / "app", "--port", std::to_string(m_nPort), "--soyal-folder",
                                m_scratch / "days", "--resume-source", "--max-events-per-second", "0", "--mqtt-host",
                                "127.0.0.1", "--mqtt-port", std::to_string(m_broker.Port()), "--mqtt-prefix", kPrefix,
                                "--mqtt-qos", "1", "--mqtt-client-id", "journal-bridge"});
        EXPECT_TRUE(bridge->OutHas("listening on port")) << bridge->err;
        return bridge;
    }

    // Appends the numbered records to today's day file from a thread of its own, a batch at a
    // time, each stamped a little ahead: the bridge sends nothing from before it started reading.
    void StartWriting(uint32_t records = kRecords)
    {
        m_writer = std::thread([this, records] {
            const std::string folder = m_scratch / "days";
            for (uint32_t next = 1; next <= records;) {
                test::SoyalFields fields;
                fields.time = test::AddSeconds(GetLocalTime(), 2);
                std::vector<test::SoyalRecord> batch;
                for (uint32_t end = std::min(next + kBatch, records + 1); next < end; ++next) {
                    fields.cardFirst = static_cast<uint16_t>(next >> 16);
                    fields.cardSecond = static_cast<uint16_t>(next);
                    batch.push_back(test::MakeSoyalRecord(fields));
                }
                if (!test::AppendRecords(DayFile(folder, GetLocalTime()), batch)) {
                    m_bWriteFailed = true;
                    return;
                }
                m_nWritten = next - 1;
                std::this_thread::sleep_for(kBatchPause);
            }
        });
    }

    // A sanitizer's report in a killed run would otherwise go unseen: it exits with no status.
    static void Kill(ChildProcess& bridge)
    {
        bridge.Signal(SIGKILL);
        bridge.Finish();
        EXPECT_EQ(bridge.err.find("Sanitizer"), std::string::npos) << bridge.err;
    }

    // Waits until `count` records are written, taking the bridge's output meanwhile.
    bool WaitWritten(uint32_t count, ChildProcess& bridge)
    {
        return test::WaitFor(
            [&] {
                bridge.Ended();
                return m_nWritten.load() >= count || m_bWriteFailed;
            },
            30000);
    }

    // Waits for every record, then checks them and reports the duplicates.
    void ExpectEveryRecord(ChildProcess& bridge, const std::string& what, uint32_t records = kRecords)
    {
        m_writer.join();
        ASSERT_FALSE(m_bWriteFailed);
        // Looked at every 50 ms: counting copies every message so far.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        bool all = false;
        while (!all && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bridge.Ended();
            all = ArrivalsOf(m_subscriber->Messages()).firsts.size() >= records;
        }
        // Anything published past the last would show now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Arrivals arrivals = ArrivalsOf(m_subscriber->Messages());
        bridge.Signal(SIGTERM);
        EXPECT_EQ(bridge.Finish(), 0) << bridge.err;
        EXPECT_TRUE(all) << arrivals.firsts.size() << " of " << records << " arrived\n" << bridge.err << m_broker.Log();
        EXPECT_TRUE(arrivals.unreadable.empty()) << arrivals.unreadable.front();
        EXPECT_EQ(arrivals.firsts, OneTo(records)) << bridge.err;
        std::printf("%s: %u records, %zu arrived more than once\n", what.c_str(), records, arrivals.duplicates);
        RecordProperty("duplicates", static_cast<int>(arrivals.duplicates));
    }

    test::ScratchDir m_scratch;
    const uint16_t m_nPort = test::PickFreePort();
    // The subscriber's session and what is queued for it outlive a restart of the broker.
    MqttBroker m_broker{m_scratch.Path()};
    std::unique_ptr<MqttSubscriber> m_subscriber;
    std::thread m_writer;
    std::atomic<uint32_t> m_nWritten{0};
    std::atomic<bool> m_bWriteFailed{false};
};

TEST_F(BridgeMqttJournalTest, BrokerStoppedInTheMiddleOfAStreamLosesNothing)
{
    std::unique_ptr<ChildProcess> bridge = StartBridge();
    StartWriting();
    ASSERT_TRUE(WaitWritten(500, *bridge));
    // SIGTERM, not SIGKILL: mosquitto writes its persistence only when it exits, so a killed broker
    // loses the subscriber's session and what it acknowledged but had not delivered yet. Its
    // durability is not under test; to the bridge both are a connection that drops.
    m_broker.Stop();
    // About two seconds away: the bridge finds it gone and retries more than once meanwhile.
    ASSERT_TRUE(WaitWritten(900, *bridge));
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log();
    ExpectEveryRecord(*bridge, "broker restart");
}

TEST_F(BridgeMqttJournalTest, KilledBridgeResumesPublishingAfterTheLastAcknowledgedRecord)
{
    std::unique_ptr<ChildProcess> bridge = StartBridge();
    StartWriting();
    // Twice, the second time soon after the restart, while the replay of the first may still run.
    for (const auto& [kill, restart] : {std::pair<uint32_t, uint32_t>{600, 800}, {1000, 1100}}) {
        ASSERT_TRUE(WaitWritten(kill, *bridge));
        Kill(*bridge);
        ASSERT_TRUE(WaitWritten(restart, *bridge));
        bridge = StartBridge();
    }
    ExpectEveryRecord(*bridge, "bridge killed");
}

TEST_F(BridgeMqttJournalTest, BridgeKilledBeforeTheBrokerEverAnsweredLosesNothing)
{
    // The subscriber's session is kept while the broker is away.
    m_broker.Stop();
    std::unique_ptr<ChildProcess> bridge = StartBridge();
    constexpr uint32_t kFew = 300;
    StartWriting(kFew);
    ASSERT_TRUE(WaitWritten(kFew, *bridge));
    // Time to read and journal them all (a 200 ms pass): records only in the day file would be
    // read again by the next run anyway, and make this case pass without testing anything.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Kill(*bridge);
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log();
    bridge = StartBridge();
    ExpectEveryRecord(*bridge, "bridge killed before the broker answered", kFew);
}

}  // namespace
}  // namespace qv
