// The model base: defaults, Initialize/Uninitialize, and the start/stop command loop.
#include <gtest/gtest.h>

#include "TestModel.h"

namespace qv {
namespace {

using test::TestModel;

TEST(ModelBase, DefaultsOfTheBase)
{
    CMetadataModelBase* model = nullptr;
    struct Plain : CMetadataModelBase {
        ~Plain() override { EndCommandLoop(); }
    } plain;
    model = &plain;
    EXPECT_EQ(model->GetSourceTypeName(), "");
    EXPECT_EQ(model->GetApplicationName(), "Quorvelline Application");
    EXPECT_EQ(model->CreateSettingsPage(nullptr), nullptr);
    EXPECT_FALSE(model->Connect());
    EXPECT_FALSE(model->Disconnect());
    EXPECT_EQ(model->GetDeviceText(), "");
    std::string section = "kept";
    std::vector<SourceSetting> settings;
    EXPECT_FALSE(model->GetSourceSettings(section, settings));
    EXPECT_EQ(section, "kept");
    EXPECT_FALSE(model->ApplySourceSettings({{"k", "v"}}));
    EXPECT_TRUE(model->IsInitialized());  // construction ran the base's own OnInitialize
}

TEST(ModelBase, ConstructedAndDestroyedWithoutStartCallsNoSourceHook)
{
    auto model = std::make_unique<TestModel>();
    TestModel* raw = model.get();
    EXPECT_TRUE(raw->IsInitialized());
    EXPECT_EQ(raw->initializeCalls.load(), 0);
    model.reset();  // would crash or count if a source hook ran; the counters die with it
}

TEST(ModelBase, UninitializeAndInitializeRunTheHooksOnce)
{
    TestModel model;
    EXPECT_TRUE(model.Uninitialize());
    EXPECT_EQ(model.uninitializeCalls.load(), 1);
    EXPECT_TRUE(model.Uninitialize());  // second time: no hook
    EXPECT_EQ(model.uninitializeCalls.load(), 1);

    model.initializeResult = false;
    EXPECT_FALSE(model.Initialize());
    EXPECT_FALSE(model.IsInitialized());
    model.initializeResult = true;
    EXPECT_TRUE(model.Initialize());
    EXPECT_TRUE(model.Initialize());
    EXPECT_EQ(model.initializeCalls.load(), 2);

    model.uninitializeResult = false;
    EXPECT_FALSE(model.Uninitialize());
    EXPECT_TRUE(model.IsInitialized());  // a failed hook leaves the flag set
    model.uninitializeResult = true;
}

// The command loop's edge cases, one row each: a sequence of start/stop commands and hook
// results, with what the loop must have done.
struct LoopCase {
    const char* name;
    bool startResult;
    bool stopResult;
    std::vector<int> commands;  // 1 start, 2 stop, anything else ignored; each waited for
    std::vector<bool> results;  // what each waiting Start/Stop returns
    int startCalls;
    int stopCalls;
    bool startedAtEnd;
};

void PrintTo(const LoopCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(CommandLoop, CarriesOutCommandsInOrder)
{
    const LoopCase& c = GetParam();
    TestModel model;
    model.startResult = c.startResult;
    model.stopResult = c.stopResult;
    ASSERT_TRUE(model.StartThread());
    std::vector<bool> results;
    for (int command : c.commands) {
        if (command == 1)
            results.push_back(model.Start(true));
        else if (command == 2)
            results.push_back(model.Stop(true));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(model.startCalls.load(), c.startCalls);
    EXPECT_EQ(model.stopCalls.load(), c.stopCalls);
    EXPECT_EQ(model.IsStarted(), c.startedAtEnd);
    model.EndCommandLoop();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLoop,
    ::testing::Values(LoopCase{"StartThenStop", true, true, {1, 2}, {true, true}, 1, 1, false},
                      LoopCase{"SecondStartDoesNotCallOnStartAgain", true, true, {1, 1}, {true, true}, 1, 0, true},
                      LoopCase{"StopClearsTheFlagEvenWhenOnStopFails", true, false, {1, 2}, {true, true}, 1, 1, false},
                      LoopCase{"StopAfterAFailedStartReportsStopped", false, true, {1, 2}, {false, true}, 1, 1, false},
                      LoopCase{"RestartAfterStop", true, true, {1, 2, 1}, {true, true, true}, 2, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelBase, UnknownCommandsAreTakenOffTheQueueAndIgnored)
{
    TestModel model;
    ASSERT_TRUE(model.StartThread());
    EXPECT_TRUE(model.Start(false));  // without waiting: true at once
    EXPECT_TRUE(model.Stop(true));    // the start ran first, in order
    EXPECT_EQ(model.startCalls.load(), 1);
    EXPECT_EQ(model.stopCalls.load(), 1);
    model.EndCommandLoop();
}

TEST(ModelBase, UninitializeOfAStartedModelStopsItFirst)
{
    TestModel model;
    ASSERT_TRUE(model.StartThread());
    ASSERT_TRUE(model.Start(true));
    EXPECT_TRUE(model.Uninitialize());
    EXPECT_EQ(model.stopCalls.load(), 1);
    EXPECT_FALSE(model.IsStarted());
    model.EndCommandLoop();
}

TEST(ModelBase, WaitingWithoutACommandLoopReturnsAtOnce)
{
    TestModel model;
    EXPECT_FALSE(model.Start(true));  // no loop ever runs: not started, and no hang
    EXPECT_TRUE(model.Stop(true));
    EXPECT_EQ(model.startCalls.load(), 0);
}

// A host that only keeps what reaches it: the model needs no service to hand records on.
class KeepingHost : public ISourceHost {
public:
    void PushRecord(const MetadataRecord& record) override { records.push_back(record); }
    void PushRecords(const std::vector<MetadataRecord>& batch) override
    {
        records.insert(records.end(), batch.begin(), batch.end());
    }
    bool AddLog(const std::string&) override { return true; }
    int32_t GetSourceStatus() override { return kSourceStopped; }
    void SetSourceStatus(int32_t) override {}
    IReadPositionStore* GetCommittedPositionStore() override { return nullptr; }
    std::string GetAppFolder() override { return {}; }

    std::vector<MetadataRecord> records;
};

// The record a source built reaches the host whole, each field as the source set it, one at a
// time or in a batch; without a host it goes nowhere.
TEST(ModelBase, ForwardedRecordsReachTheHostWhole)
{
    const auto made = [](int32_t device, const char* text) {
        MetadataRecord record;
        record.nDeviceId = device;
        record.nSecondId = 4711;
        record.strDeviceName = "Main Door";
        record.time = LocalTime{2026, 12, 14, 9, 30, 15, 250, 1};
        record.strText = std::string(text, 9);  // with an embedded NUL
        record.bReady = true;
        return record;
    };
    const auto same = [](const MetadataRecord& a, const MetadataRecord& b) {
        return a.nDeviceId == b.nDeviceId && a.nSecondId == b.nSecondId && a.strDeviceName == b.strDeviceName &&
               a.time.day == b.time.day && a.time.second == b.time.second && a.time.millisecond == b.time.millisecond &&
               a.strText == b.strText && a.bReady == b.bReady;
    };
    TestModel model;
    MetadataRecord lost = made(1, "no host\0!");
    CMetadataModelBase::ForwardRecord(lost, &model);  // nothing to reach, nothing to crash

    KeepingHost host;
    model.SetService(&host);
    MetadataRecord one = made(2, "one\0block");
    CMetadataModelBase::ForwardRecord(one, &model);
    std::vector<MetadataRecord> batch{made(3, "two\0block"), made(4, "three\0blk")};
    CMetadataModelBase::ForwardRecords(batch, &model);

    ASSERT_EQ(host.records.size(), 3u);
    EXPECT_TRUE(same(host.records[0], made(2, "one\0block")));
    EXPECT_TRUE(same(host.records[1], made(3, "two\0block")));
    EXPECT_TRUE(same(host.records[2], made(4, "three\0blk")));
}

}  // namespace
}  // namespace qv
