// The Soyal source: following day files, the read position across restarts, and the model's path
// to the service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "QueueMessageTarget.h"
#include "ScratchDir.h"
#include "SoyalRecords.h"
#include "Waiting.h"
#include "platform/LocalTime.h"
#include "platform/Tick.h"
#include "service/Messages.h"
#include "service/TCPSessionMgr.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

namespace qv {
namespace {

using test::MakeSoyalRecord;
using test::SoyalFields;
using test::SoyalRecord;

LocalTime At(int year, int month, int day, int hour, int minute, int second, int millisecond = 0)
{
    LocalTime time;
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.millisecond = millisecond;
    return time;
}

// The station numbers of blocks, in order.
std::vector<int> StationsOf(const std::vector<std::string>& blocks)
{
    std::vector<int> stations;
    for (const std::string& block : blocks) {
        const std::size_t at = block.find("Station Num: ");
        stations.push_back(at == std::string::npos ? -1 : std::stoi(block.substr(at + 13)));
    }
    return stations;
}

// A reader on a scratch folder with clocks the test moves: each pass is 200 ms of steady time.
class SoyalReading : public ::testing::Test {
protected:
    void SetUp() override
    {
        reader.SetFolder(folder.Path());
        reader.SetClock([this] { return now; });
        reader.SetSteadyClock([this] { return steady; });
        reader.SetCallback(
            [](MetadataRecord& record, void* context) {
                static_cast<std::vector<std::string>*>(context)->push_back(std::move(record.strText));
            },
            &delivered);
        start();
    }
    // The start of reading without its thread: the passes are run by the test.
    void start()
    {
        reader.StartReading();
        reader.StopReading();
    }
    std::string DayFile() const { return CAcSoyalConnector::DayFileName(folder.Path(), now); }
    SoyalRecord RecordAt(const LocalTime& time, uint8_t node = 2)
    {
        SoyalFields fields;
        fields.time = time;
        fields.node = node;
        return MakeSoyalRecord(fields);
    }
    void Pass(std::chrono::milliseconds step = std::chrono::milliseconds(200))
    {
        reader.ReadNewRecords();
        reader.DeliverDue();
        steady += step;
    }
    // The station numbers delivered, in order.
    std::vector<int> Stations() const { return StationsOf(delivered); }

    test::ScratchDir folder;
    LocalTime now = At(2026, 12, 13, 10, 0, 0, 500);
    SteadyTime steady = SteadyTime{} + std::chrono::hours(1);
    std::vector<std::string> delivered;
    CAcSoyalConnector reader{nullptr};
};

TEST_F(SoyalReading, AnotherFolderStartsFreshInsteadOfFinishingTheOldFolderFirst)
{
    ASSERT_TRUE(test::AppendBytes(DayFile(), RecordAt(At(2026, 12, 13, 10, 0, 1), 1).data(), 100));
    Pass();
    ASSERT_EQ(Stations(), (std::vector<int>{1}));
    ASSERT_TRUE(test::AppendBytes(DayFile(), RecordAt(At(2026, 12, 13, 10, 0, 2), 2).data(), 100));

    test::ScratchDir other;
    reader.SetFolder(other.Path());
    start();
    ASSERT_TRUE(test::AppendBytes(CAcSoyalConnector::DayFileName(other.Path(), now),
                                  RecordAt(At(2026, 12, 13, 10, 0, 3), 3).data(), 100));
    for (int i = 0; i < 5; ++i)
        Pass();
    EXPECT_EQ(Stations(), (std::vector<int>{1, 3})) << "the folder left behind is not the old day";
}

TEST_F(SoyalReading, PartialRecordIsReadAgainOnceComplete)
{
    const SoyalRecord records[3] = {RecordAt(At(2026, 12, 13, 10, 0, 1), 1), RecordAt(At(2026, 12, 13, 10, 0, 1), 2),
                                    RecordAt(At(2026, 12, 13, 10, 0, 1), 3)};
    ASSERT_TRUE(test::AppendBytes(DayFile(), records[0].data(), 100));
    ASSERT_TRUE(test::AppendBytes(DayFile(), records[1].data(), 100));
    ASSERT_TRUE(test::AppendBytes(DayFile(), records[2].data(), 50));
    reader.ReadNewRecords();
    EXPECT_EQ(reader.GetReadPosition(), 200);
    EXPECT_EQ(reader.GetPendingCount(), 2u);
    reader.ReadNewRecords();
    EXPECT_EQ(reader.GetReadPosition(), 200);
    ASSERT_TRUE(test::AppendBytes(DayFile(), records[2].data() + 50, 50));
    reader.ReadNewRecords();
    EXPECT_EQ(reader.GetReadPosition(), 300);
    EXPECT_EQ(reader.GetPendingCount(), 3u);
}

TEST_F(SoyalReading, OldRecordsAreSkippedInOnePassAndTheLiveOneFollowsAtOnce)
{
    // 30,000 records from before the start cost one pass, not 3,000 of them.
    std::vector<uint8_t> old;
    for (int i = 0; i < 30000; ++i) {
        const SoyalRecord record = RecordAt(At(2026, 12, 13, 9, 0, i % 60), static_cast<uint8_t>(i % 200 + 1));
        old.insert(old.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(test::AppendBytes(DayFile(), old.data(), old.size()));
    ASSERT_TRUE(test::AppendRecords(DayFile(), {RecordAt(At(2026, 12, 13, 10, 0, 1), 250)}));
    Pass();
    EXPECT_EQ(reader.GetReadPosition(), 3000100);
    EXPECT_EQ(Stations(), std::vector<int>{250});
    const SourceFiguresSnapshot figures = reader.GetFigures().Snapshot(steady);
    EXPECT_EQ(figures.nRead, 1u);
    EXPECT_EQ(figures.nSent, 1u);
    EXPECT_EQ(figures.nWaiting, 0u);
    EXPECT_EQ(figures.lastRecordTime.second, 1);
}

// A burst under each pace: everything arrives, in file order, and never faster than the limit.
struct PaceCase {
    const char* name;
    int32_t perSecond;
    std::size_t firstPass;  // delivered by the pass that read the burst
};

void PrintTo(const PaceCase& c, std::ostream* out)
{
    *out << c.name;
}

class SoyalPace : public SoyalReading, public ::testing::WithParamInterface<PaceCase> {};
TEST_P(SoyalPace, BurstArrivesWholeInOrderAndWithinTheLimit)
{
    reader.SetPace(GetParam().perSecond, 200);
    std::vector<SoyalRecord> burst;
    for (int i = 0; i < 12; ++i)
        burst.push_back(RecordAt(At(2026, 12, 13, 10, 0, 1), static_cast<uint8_t>(i + 1)));
    ASSERT_TRUE(test::AppendRecords(DayFile(), burst));
    std::vector<SteadyTime> when;
    for (int pass = 0; pass < 100; ++pass) {
        const std::size_t before = delivered.size();
        Pass(std::chrono::milliseconds(50));
        when.insert(when.end(), delivered.size() - before, steady);
        if (pass == 0) {
            EXPECT_EQ(delivered.size(), GetParam().firstPass);
        }
    }
    std::vector<int> expected(12);
    for (int i = 0; i < 12; ++i)
        expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(Stations(), expected);
    if (GetParam().perSecond > 0) {
        const auto limit = static_cast<std::size_t>(GetParam().perSecond);
        for (std::size_t i = limit; i < when.size(); ++i)  // any limit+1 deliveries span a second or more
            EXPECT_GE(when[i] - when[i - limit], std::chrono::seconds(1)) << "delivery " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SoyalPace,
                         ::testing::Values(PaceCase{"DefaultFiveASecond", kSoyalDefaultMaxEventsPerSecond, 1},
                                           PaceCase{"NoLimit", 0, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoyalReading, WithoutALimitAPassGoesToTheServiceAsOneBatch)
{
    reader.SetPace(0, 200);
    std::vector<std::size_t> batches;
    reader.SetBatchCallback(
        [](std::vector<MetadataRecord>& records, void* context) {
            static_cast<std::vector<std::size_t>*>(context)->push_back(records.size());
        },
        &batches);
    std::vector<SoyalRecord> burst(50, RecordAt(At(2026, 12, 13, 10, 0, 1)));
    ASSERT_TRUE(test::AppendRecords(DayFile(), burst));
    Pass();
    Pass();
    EXPECT_EQ(batches, std::vector<std::size_t>{50});
    EXPECT_TRUE(delivered.empty());
}

TEST_F(SoyalReading, RecordsFromTheStartsOwnSecondOnAreDelivered)
{
    // Reading started at 10:00:00.500, and a record has whole seconds: one of 10:00:00 may have
    // been written after the start.
    ASSERT_TRUE(test::AppendRecords(DayFile(),
                                    {RecordAt(At(2026, 12, 13, 9, 59, 59), 1), RecordAt(At(2026, 12, 13, 10, 0, 0), 2),
                                     RecordAt(At(2026, 12, 13, 10, 0, 1), 3)}));
    for (int pass = 0; pass < 5; ++pass)
        Pass();
    EXPECT_EQ(Stations(), (std::vector<int>{2, 3}));
}

TEST_F(SoyalReading, MidnightReadsTheOldDayToItsEndThenTheNewDay)
{
    const std::string oldFile = DayFile();
    ASSERT_TRUE(test::AppendRecords(oldFile, {RecordAt(At(2026, 12, 13, 23, 59, 58), 1)}));
    Pass();
    now = At(2026, 12, 14, 0, 0, 1);
    // Written in the last moment of the day, after the old file's last read.
    ASSERT_TRUE(test::AppendRecords(oldFile, {RecordAt(At(2026, 12, 13, 23, 59, 59), 2)}));
    ASSERT_TRUE(test::AppendRecords(DayFile(), {RecordAt(At(2026, 12, 14, 0, 0, 0), 3)}));
    Pass();
    EXPECT_EQ(reader.GetReadPosition(), 100);
    for (int pass = 0; pass < 3; ++pass)
        Pass();
    EXPECT_EQ(Stations(), (std::vector<int>{1, 2, 3}));
}

TEST_F(SoyalReading, MissingFolderPollsQuietly)
{
    reader.SetFolder(folder / "not-there");
    Pass();
    EXPECT_EQ(reader.GetReadPosition(), 0);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(SoyalReading, StateSaysWhatTheReaderFinds)
{
    const auto state = [&] { return reader.GetFigures().State(); };
    reader.SetFolder("");
    Pass();
    EXPECT_EQ(state().state, SourceState::kFolderMissing);
    EXPECT_EQ(state().strReason, "no folder is set");

    reader.SetFolder(folder / "not-there");
    Pass();
    EXPECT_EQ(state().state, SourceState::kFolderMissing);
    EXPECT_EQ(state().strReason, folder / "not-there");

    reader.SetFolder(folder.Path());
    Pass();
    EXPECT_EQ(state().state, SourceState::kWaitingForFile);
    EXPECT_EQ(state().strReason, DayFile());

    ASSERT_EQ(mkdir(DayFile().c_str(), 0700), 0);  // something is there, but no file to read
    Pass();
    EXPECT_EQ(state().state, SourceState::kFileUnreadable);
    ASSERT_EQ(rmdir(DayFile().c_str()), 0);

    test::AppendRecords(DayFile(), {RecordAt(At(2026, 12, 13, 10, 0, 1))});
    Pass();
    EXPECT_EQ(state().state, SourceState::kReading);
    EXPECT_EQ(state().strReason, DayFile());
}

// How the day file changes after the records `sent` (second past 10:00:00, node) were handed
// on: each time it is read again from its start, and of what it then holds only the records
// never taken before come, whatever their stamp; so do three of a later second appended after.
enum class Change { kDelete, kRewriteInPlace, kCut };

struct ReplaceCase {
    const char* name;
    Change change;
    int keepBytes;  // what a cut leaves of the file
    std::vector<std::pair<int, int>> sent;
    std::vector<std::pair<int, int>> written;  // after the change
    std::vector<int> expected;                 // nodes of `sent` and `written` that arrive, in order
};

void PrintTo(const ReplaceCase& c, std::ostream* out)
{
    *out << c.name;
}

class SoyalFileReadAgain : public SoyalReading, public ::testing::WithParamInterface<ReplaceCase> {};
TEST_P(SoyalFileReadAgain, EveryNewRecordComesOnceAndNoOldOneAgain)
{
    const auto records = [&](const std::vector<std::pair<int, int>>& list) {
        std::vector<SoyalRecord> made;
        for (const auto& [second, node] : list)
            made.push_back(RecordAt(At(2026, 12, 13, 10, 0, second), static_cast<uint8_t>(node)));
        return made;
    };
    const auto passes = [&] {
        for (int pass = 0; pass < 20; ++pass)
            Pass();
    };
    ASSERT_TRUE(test::AppendRecords(DayFile(), records(GetParam().sent)));
    passes();
    ASSERT_EQ(delivered.size(), GetParam().sent.size());
    switch (GetParam().change) {
    case Change::kDelete:
        ASSERT_EQ(std::remove(DayFile().c_str()), 0);
        Pass();  // no file for a moment
        ASSERT_TRUE(test::AppendRecords(DayFile(), records(GetParam().written)));
        break;
    case Change::kRewriteInPlace: {
        std::string bytes;
        for (const SoyalRecord& record : records(GetParam().written))
            bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
        test::WriteFile(DayFile(), bytes);  // at once, to the same file
        break;
    }
    case Change::kCut:
        ASSERT_EQ(truncate(DayFile().c_str(), GetParam().keepBytes), 0);
        Pass();  // found shorter
        ASSERT_TRUE(test::AppendRecords(DayFile(), records(GetParam().written)));
        break;
    }
    passes();
    ASSERT_TRUE(test::AppendRecords(DayFile(), records({{6, 21}, {6, 22}, {6, 23}})));
    passes();
    std::vector<int> expected = GetParam().expected;
    expected.insert(expected.end(), {21, 22, 23});
    EXPECT_EQ(Stations(), expected);
}

const std::vector<std::pair<int, int>> kThreeSeconds = {{1, 1}, {2, 2}, {3, 3}};
const std::vector<std::pair<int, int>> kOneSecond = {{5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}};
const std::vector<std::pair<int, int>> kOthersOfThatSecond = {{5, 11}, {5, 12}, {5, 13}, {5, 14}, {5, 15}};
const std::vector<int> kOneSecondThenOthers = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15};

INSTANTIATE_TEST_SUITE_P(
    Table, SoyalFileReadAgain,
    ::testing::Values(ReplaceCase{"CutShorter", Change::kCut, 100, kThreeSeconds, {{4, 5}}, {1, 2, 3, 5}},
                      ReplaceCase{"ReplacedWithEverythingAgain",
                                  Change::kDelete,
                                  0,
                                  kThreeSeconds,
                                  {{1, 1}, {2, 2}, {3, 3}, {4, 5}},
                                  {1, 2, 3, 5}},
                      // Older than the newest record sent, but never sent: it comes.
                      ReplaceCase{"ReplacedByOtherOlderRecords",
                                  Change::kDelete,
                                  0,
                                  kThreeSeconds,
                                  {{2, 9}, {3, 3}, {1, 8}},
                                  {1, 2, 3, 9, 8}},
                      ReplaceCase{"OneSecondDeletedAndWrittenAgain", Change::kDelete, 0, kOneSecond,
                                  kOthersOfThatSecond, kOneSecondThenOthers},
                      ReplaceCase{"OneSecondRewrittenInPlaceAtTheSameSize", Change::kRewriteInPlace, 0, kOneSecond,
                                  kOthersOfThatSecond, kOneSecondThenOthers},
                      ReplaceCase{"OneSecondCutShorter", Change::kCut, 200, kOneSecond, kOthersOfThatSecond,
                                  kOneSecondThenOthers},
                      ReplaceCase{"OneSecondWithSomeOfTheOldOnesAgain",
                                  Change::kRewriteInPlace,
                                  0,
                                  kOneSecond,
                                  {{5, 11}, {5, 2}, {5, 12}, {5, 1}},
                                  {1, 2, 3, 4, 5, 11, 12}},
                      // The same bytes twice (a card shown twice in its second): counted, not merged.
                      ReplaceCase{"IdenticalRecordsCountedOneByOne",
                                  Change::kDelete,
                                  0,
                                  {{5, 1}, {5, 1}},
                                  {{5, 1}, {5, 1}, {5, 1}},
                                  {1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoyalLog, AFileReadAgainSaysWhyOnce)
{
    test::ScratchDir folder;
    CTCPSessionMgr service;
    test::QueueMessageTarget window({WM_CALLBACK_DATA});
    service.m_pMainWnd.Set(&window);
    const LocalTime now = At(2026, 12, 13, 10, 0, 0, 500);
    const std::string dayFile = CAcSoyalConnector::DayFileName(folder.Path(), now);
    {
        CAcSoyalConnector reader(&service);
        reader.SetFolder(folder.Path());
        reader.SetClock([now] { return now; });
        reader.SetPace(0, 200);
        reader.StartReading();
        reader.StopReading();
        const auto passes = [&] {
            for (int pass = 0; pass < 3; ++pass)
                reader.ReadNewRecords();
        };
        SoyalFields fields;
        fields.time = At(2026, 12, 13, 10, 0, 1);
        ASSERT_TRUE(test::AppendRecords(dayFile, {MakeSoyalRecord(fields), MakeSoyalRecord(fields)}));
        passes();
        ASSERT_EQ(truncate(dayFile.c_str(), 100), 0);
        passes();
        fields.node = 7;
        const SoyalRecord other = MakeSoyalRecord(fields);
        test::WriteFile(dayFile, std::string(reinterpret_cast<const char*>(other.data()), other.size()));
        passes();
    }
    service.m_pMainWnd.Set(nullptr);
    std::vector<std::string> notes;
    while (const auto message = window.Next(0)) {
        if (message->text.find("Day file ") != std::string::npos)
            notes.push_back(message->text.substr(message->text.find("Day file ")));
    }
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Day file " + dayFile + " is shorter than the 200 bytes read; it is read again from its start",
                         "Day file " + dayFile + " was written again; it is read again from its start"}));
}

TEST_F(SoyalReading, TornRecordDoesNotMisalignTheRestOfTheDay)
{
    // A writer stopped 37 bytes into a record, then went on with whole ones; each arrives in a
    // pass of its own, as when following the file live.
    ASSERT_TRUE(test::AppendRecords(DayFile(), {RecordAt(At(2026, 12, 13, 10, 0, 1), 1)}));
    Pass();
    const SoyalRecord torn = RecordAt(At(2026, 12, 13, 10, 0, 2), 2);
    ASSERT_TRUE(test::AppendBytes(DayFile(), torn.data(), 37));
    Pass();
    for (int node = 3; node <= 7; ++node) {
        ASSERT_TRUE(
            test::AppendRecords(DayFile(), {RecordAt(At(2026, 12, 13, 10, 0, node), static_cast<uint8_t>(node))}));
        Pass();
        Pass();
    }
    // The torn record's own fields stand in its first 37 bytes, so it is still sent, and every
    // whole record after it is found again.
    EXPECT_EQ(Stations(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(SoyalReading, RecordWithoutAValidDateIsSkippedAndTheRestFollows)
{
    SoyalRecord broken = RecordAt(At(2026, 12, 13, 10, 0, 1), 1);
    broken[8] = 13;  // month 13
    SoyalRecord empty = RecordAt(At(2026, 12, 13, 10, 0, 1), 2);
    empty[0] = 0;
    ASSERT_TRUE(test::AppendRecords(DayFile(), {broken, empty, RecordAt(At(2026, 12, 13, 10, 0, 2), 3)}));
    for (int pass = 0; pass < 3; ++pass)
        Pass();
    EXPECT_EQ(Stations(), std::vector<int>{3});
    EXPECT_EQ(reader.GetReadPosition(), 300);
}

// A store that keeps the position in memory, as a journal or the position file would.
struct MemoryStore : IReadPositionStore {
    std::string LoadPosition() override { return position; }
    void SavePosition(const std::string& text) override
    {
        position = text;
        ++saves;
    }
    std::string position;
    int saves = 0;
};

// Readers that keep their position in one store, each in place of the one before as after a
// restart of the program; the passes are run by the test with clocks it moves.
class SoyalResume : public ::testing::Test {
protected:
    // A new reader that carries on from the store; false when it could not.
    bool Restart(int32_t perSecond = 0)
    {
        reader = std::make_unique<CAcSoyalConnector>(nullptr);
        reader->SetFolder(folder.Path());
        reader->SetClock([this] { return now; });
        reader->SetSteadyClock([this] { return steady; });
        reader->SetPace(perSecond, 200);
        reader->SetCallback(
            [](MetadataRecord& record, void* context) {
                static_cast<std::vector<std::string>*>(context)->push_back(std::move(record.strText));
            },
            &delivered);
        reader->SetPositionStore(&store);
        const bool resumed = reader->ResumeFrom(store.LoadPosition());
        reader->StartReading();
        reader->StopReading();
        return resumed;
    }
    void Passes(int count)
    {
        for (int i = 0; i < count; ++i) {
            reader->ReadNewRecords();
            reader->DeliverDue();
            steady += std::chrono::milliseconds(200);
        }
    }
    std::string FileOf(const LocalTime& day) const { return CAcSoyalConnector::DayFileName(folder.Path(), day); }
    static SoyalRecord RecordAt(const LocalTime& time, uint8_t node)
    {
        SoyalFields fields;
        fields.time = time;
        fields.node = node;
        return MakeSoyalRecord(fields);
    }

    test::ScratchDir folder;
    LocalTime now = At(2026, 12, 13, 10, 0, 0, 500);
    SteadyTime steady = SteadyTime{} + std::chrono::hours(1);
    MemoryStore store;
    std::vector<std::string> delivered;
    std::unique_ptr<CAcSoyalConnector> reader;
};

TEST_F(SoyalResume, PositionFollowsWhatWasHandedOnAndARestartCarriesOnAtTheNextRecord)
{
    EXPECT_FALSE(Restart(kSoyalDefaultMaxEventsPerSecond));  // nothing saved yet: from now on
    const std::string day = FileOf(now);
    ASSERT_TRUE(
        test::AppendRecords(day, {RecordAt(At(2026, 12, 13, 9, 59, 0), 9), RecordAt(At(2026, 12, 13, 10, 0, 1), 1),
                                  RecordAt(At(2026, 12, 13, 10, 0, 2), 2), RecordAt(At(2026, 12, 13, 10, 0, 3), 3)}));
    Passes(1);
    // All four were read, one was handed on: the position is the one after it, not the read end.
    ASSERT_EQ(StationsOf(delivered), std::vector<int>{1});
    EXPECT_EQ(store.saves, 2) << "where reading started, then after the first record";
    EXPECT_EQ(store.position.substr(0, 4), "200 ");

    // The program dies with two records read but not handed on; one more is written meanwhile.
    ASSERT_TRUE(test::AppendRecords(day, {RecordAt(At(2026, 12, 13, 10, 1, 0), 4)}));
    now = At(2026, 12, 13, 10, 5, 0);
    EXPECT_TRUE(Restart(0));
    Passes(2);
    // Stamped before the new start and still sent; the first one not again.
    EXPECT_EQ(StationsOf(delivered), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(store.saves, 3) << "one batch, one save";
    EXPECT_EQ(store.position.substr(0, 4), "500 ");
}

TEST_F(SoyalResume, RestartBeforeAnythingWasHandedOnCarriesOnFromTheFirstStart)
{
    EXPECT_FALSE(Restart());
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 12, 13, 9, 59, 0), 9)}));
    Passes(1);  // only a record from before the start: nothing handed on
    ASSERT_TRUE(delivered.empty());
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 12, 13, 10, 0, 1), 1)}));
    now = At(2026, 12, 13, 10, 5, 0);
    EXPECT_TRUE(Restart());
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 12, 13, 10, 4, 0), 2)}));
    Passes(2);
    // Written after the first start, before the second: sent; older than the first start: not.
    EXPECT_EQ(StationsOf(delivered), (std::vector<int>{1, 2}));
}

TEST_F(SoyalResume, RestartAcrossDaysReadsTheOldDaysRestThenEachLaterDayInOrder)
{
    Restart();
    const LocalTime first = At(2026, 12, 13, 23, 59, 0);
    ASSERT_TRUE(test::AppendRecords(FileOf(first), {RecordAt(first, 1)}));
    now = At(2026, 12, 13, 23, 59, 1);
    Passes(1);
    ASSERT_EQ(StationsOf(delivered), std::vector<int>{1});
    // Down for three days: the old day got one more record, the next day has no file at all.
    ASSERT_TRUE(test::AppendRecords(FileOf(first), {RecordAt(At(2026, 12, 13, 23, 59, 59), 2)}));
    ASSERT_TRUE(test::AppendRecords(FileOf(At(2026, 12, 15, 0, 0, 0)), {RecordAt(At(2026, 12, 15, 12, 0, 0), 3)}));
    now = At(2026, 12, 16, 8, 0, 0);
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 12, 16, 7, 0, 0), 4)}));
    EXPECT_TRUE(Restart());
    Passes(6);
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 12, 16, 8, 0, 1), 5)}));
    Passes(1);
    EXPECT_EQ(StationsOf(delivered), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(SoyalResume, GoesBackAtMostItsBoundOfDays)
{
    now = At(2026, 10, 1, 10, 0, 0);
    Restart();
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 10, 1, 10, 0, 1), 1)}));
    Passes(1);
    ASSERT_EQ(StationsOf(delivered), std::vector<int>{1});
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 10, 1, 10, 0, 2), 2)}));
    now = At(2026, 12, 13, 10, 0, 0);  // 73 days later
    const LocalTime bound = At(2026, 11, 12, 0, 0, 0);
    ASSERT_EQ(kSoyalResumeMaxDays, 31);
    ASSERT_TRUE(test::AppendRecords(FileOf(At(2026, 11, 11, 0, 0, 0)), {RecordAt(At(2026, 11, 11, 9, 0, 0), 3)}));
    ASSERT_TRUE(test::AppendRecords(FileOf(bound), {RecordAt(At(2026, 11, 12, 9, 0, 0), 4)}));
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 12, 13, 9, 0, 0), 5)}));
    EXPECT_TRUE(Restart());
    Passes(40);
    EXPECT_EQ(StationsOf(delivered), (std::vector<int>{1, 4, 5}));
}

// How the day file changed while the program was down, after records 10:00:01 to 10:00:03 (the
// position at byte 300): it is read again from its start. Of the records sent, the restart knows
// the bytes of those with the newest stamp alone: those are skipped, every other record comes.
struct ResumeReplaceCase {
    const char* name;
    std::vector<std::pair<int, int>> written;  // second, node
    std::vector<int> expected;
};

void PrintTo(const ResumeReplaceCase& c, std::ostream* out)
{
    *out << c.name;
}

class SoyalResumeReplaced : public SoyalResume, public ::testing::WithParamInterface<ResumeReplaceCase> {};
TEST_P(SoyalResumeReplaced, OnlyWhatWasNotHandedOnComes)
{
    Restart();
    ASSERT_TRUE(test::AppendRecords(FileOf(now),
                                    {RecordAt(At(2026, 12, 13, 10, 0, 1), 1), RecordAt(At(2026, 12, 13, 10, 0, 2), 2),
                                     RecordAt(At(2026, 12, 13, 10, 0, 3), 3)}));
    Passes(1);
    ASSERT_EQ(store.position.substr(0, 4), "300 ");
    ASSERT_EQ(std::remove(FileOf(now).c_str()), 0);
    std::vector<SoyalRecord> written;
    for (const auto& [second, node] : GetParam().written)
        written.push_back(RecordAt(At(2026, 12, 13, 10, 0, second), static_cast<uint8_t>(node)));
    ASSERT_TRUE(test::AppendRecords(FileOf(now), written));
    now = At(2026, 12, 13, 10, 5, 0);
    EXPECT_TRUE(Restart());
    Passes(3);
    EXPECT_EQ(StationsOf(delivered), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SoyalResumeReplaced,
    ::testing::Values(
        ResumeReplaceCase{"ShorterThanThePosition", {{2, 9}, {4, 5}}, {1, 2, 3, 9, 5}},
        // Long enough to read on at byte 300, which would lose node 5: only the
        // record before the position tells that this is another file.
        ResumeReplaceCase{"AsLongAsThePosition", {{2, 9}, {3, 9}, {4, 5}, {5, 6}}, {1, 2, 3, 9, 9, 5, 6}},
        ResumeReplaceCase{"TheLastOneSentAfterAnotherOfItsSecond", {{3, 9}, {3, 3}, {4, 5}}, {1, 2, 3, 9, 5}},
        // The same up to the position, so read on from there: the same bytes once
        // more are another record.
        ResumeReplaceCase{"TheSameThenTheLastOneOnceMore", {{1, 1}, {2, 2}, {3, 3}, {3, 3}, {4, 5}}, {1, 2, 3, 3, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoyalResume, PositionWithoutTheDigestsOfEarlierVersionsStillResumes)
{
    Restart();
    ASSERT_TRUE(test::AppendRecords(
        FileOf(now), {RecordAt(At(2026, 12, 13, 10, 0, 1), 1), RecordAt(At(2026, 12, 13, 10, 0, 2), 2)}));
    Passes(1);
    const std::size_t colon = store.position.find(':');
    ASSERT_NE(colon, std::string::npos) << store.position;
    store.position.erase(colon, store.position.find(' ', colon) - colon);
    ASSERT_TRUE(test::AppendRecords(FileOf(now), {RecordAt(At(2026, 12, 13, 10, 0, 3), 3)}));
    now = At(2026, 12, 13, 10, 5, 0);
    EXPECT_TRUE(Restart());
    Passes(2);
    EXPECT_EQ(StationsOf(delivered), (std::vector<int>{1, 2, 3}));
}

// Saved texts a reader cannot carry on from: it starts from now, as without the setting.
class SoyalResumeRefused : public SoyalResume, public ::testing::WithParamInterface<const char*> {};
TEST_P(SoyalResumeRefused, StartsFromNow)
{
    std::string text = GetParam();
    const std::size_t folderAt = text.find("DIR");
    if (folderAt != std::string::npos)
        text.replace(folderAt, 3, folder.Path());
    store.position = text;
    ASSERT_TRUE(test::AppendRecords(FileOf(now),
                                    {RecordAt(At(2026, 12, 13, 9, 0, 0), 1), RecordAt(At(2026, 12, 13, 10, 0, 1), 2)}));
    EXPECT_FALSE(Restart());
    Passes(2);
    EXPECT_EQ(StationsOf(delivered), std::vector<int>{2});
}

INSTANTIATE_TEST_SUITE_P(Table, SoyalResumeRefused,
                         ::testing::Values("", "garbage", "100", "100 0 - 0 - /elsewhere/20261213.msg",
                                           "100 0 - 0 - DIR/20261214.msg",  // tomorrow: the clock went back
                                           "x 0 - 0 - DIR/20261213.msg", "-100 0 - 0 - DIR/20261213.msg",
                                           "100 0 20261313100000 1 - DIR/20261213.msg",
                                           "100 0 - 0 2026121310000 DIR/20261213.msg", "100 0 - 0 - DIR/notaday.msg",
                                           "100 0 20261213100000 1: - DIR/20261213.msg",
                                           "100 0 20261213100000 1:xyz - DIR/20261213.msg",
                                           "100 0 20261213100000 1:1,2 - DIR/20261213.msg"));  // more than counted

// The reader's own thread with the real clocks: a record stamped a little ahead of now.
SoyalRecord LiveRecord(uint8_t node)
{
    SoyalFields fields;
    fields.time = test::AddSeconds(GetLocalTime(), 2);
    fields.node = node;
    return MakeSoyalRecord(fields);
}

struct LiveReader {
    explicit LiveReader(const std::string& folder, int32_t pollMs)
    {
        reader.SetFolder(folder);
        reader.SetPace(kSoyalDefaultMaxEventsPerSecond, pollMs);
        reader.SetCallback([](MetadataRecord& record,
                              void* context) { static_cast<LiveReader*>(context)->nodes.push_back(record.nDeviceId); },
                           this);
        reader.StartReading();
    }
    bool WaitForCount(std::size_t count)
    {
        return test::WaitFor([&] { return reader.GetFigures().Snapshot().nSent >= count; }, 10000);
    }
    // The thread watches its folder before its first look, and counts the pass after it.
    bool WaitForFirstLook(SourceState state)
    {
        return test::WaitFor(
            [&] {
                const SourceStateSnapshot now = reader.GetFigures().State();
                return now.nPasses >= 1 && now.state == state;
            },
            10000);
    }
    CAcSoyalConnector reader{nullptr};
    std::vector<int32_t> nodes;  // the reader's thread only, read once it stopped
};

TEST(SoyalLive, ChangeNotificationDeliversLongBeforeTheNextLook)
{
    test::ScratchDir folder;
    // A look once a minute: only the notification can bring these records within the wait.
    LiveReader live(folder.Path(), 60000);
    ASSERT_TRUE(live.WaitForFirstLook(SourceState::kWaitingForFile));  // the watch is in place
    const std::string dayFile = CAcSoyalConnector::DayFileName(folder.Path(), GetLocalTime());
    ASSERT_TRUE(test::AppendRecords(dayFile, {LiveRecord(1)}));  // creates the file
    EXPECT_TRUE(live.WaitForCount(1));
    ASSERT_TRUE(test::AppendRecords(dayFile, {LiveRecord(2)}));  // appends to it
    EXPECT_TRUE(live.WaitForCount(2));
    const auto stopAsked = std::chrono::steady_clock::now();
    live.reader.StopReading();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(30));  // not the minute
    EXPECT_EQ(live.nodes, (std::vector<int32_t>{1, 2}));
}

TEST(SoyalLive, FolderMissingAtStartIsFollowedOnceItAppears)
{
    test::ScratchDir parent;
    const std::string folder = parent / "701Server";
    LiveReader live(folder, kSoyalDefaultPollIntervalMs);
    ASSERT_TRUE(live.WaitForFirstLook(SourceState::kFolderMissing));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string dayFile = CAcSoyalConnector::DayFileName(folder, GetLocalTime());
    ASSERT_TRUE(test::AppendRecords(dayFile, {LiveRecord(1)}));
    EXPECT_TRUE(live.WaitForCount(1));
    ASSERT_TRUE(test::AppendRecords(dayFile, {LiveRecord(2)}));
    EXPECT_TRUE(live.WaitForCount(2));
    live.reader.StopReading();
    EXPECT_EQ(live.nodes, (std::vector<int32_t>{1, 2}));
}

TEST(SoyalModel, NamesAndHooksWithoutReader)
{
    CMetadataModelBaseAcSoyal model;
    EXPECT_EQ(model.GetSourceTypeName(), "Soyal");
    EXPECT_EQ(model.GetApplicationName(), "Soyal Application");
    EXPECT_EQ(model.GetFolder(), "C:\\Program Files\\701Server");
    EXPECT_TRUE(model.Connect());
    EXPECT_TRUE(model.Disconnect());
    EXPECT_FALSE(model.OnStart());  // no reader yet
    EXPECT_TRUE(model.OnStop());
}

// The pace settings as the archive holds them: a value that is not a number in range keeps
// what the model has.
TEST(SoyalModel, PaceSettingsRoundTripAndBadValuesKeepTheDefaults)
{
    CMetadataModelBaseAcSoyal model;
    std::string section;
    std::vector<SourceSetting> settings;
    ASSERT_TRUE(model.GetSourceSettings(section, settings));
    EXPECT_EQ(section, "SoyalApp");
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings[1].strKey, "MaxEventsPerSecond");
    EXPECT_EQ(settings[1].strValue, "5");
    EXPECT_EQ(settings[2].strKey, "PollIntervalMs");
    EXPECT_EQ(settings[2].strValue, "200");
    EXPECT_EQ(settings[3].strKey, "ResumeAfterRestart");
    EXPECT_EQ(settings[3].strValue, "0");
    model.ApplySourceSettings({{"MaxEventsPerSecond", "-1"}, {"PollIntervalMs", "5"}});
    EXPECT_EQ(model.GetMaxEventsPerSecond(), 5);
    EXPECT_EQ(model.GetPollIntervalMs(), 200);
    model.ApplySourceSettings({{"MaxEventsPerSecond", "0"}, {"PollIntervalMs", "1000"}, {"ResumeAfterRestart", "1"}});
    EXPECT_EQ(model.GetMaxEventsPerSecond(), 0);
    EXPECT_EQ(model.GetPollIntervalMs(), 1000);
    EXPECT_TRUE(model.GetResumeAfterRestart());
    model.ApplySourceSettings({{"MaxEventsPerSecond", ""}, {"PollIntervalMs", "12x"}, {"ResumeAfterRestart", "2"}});
    EXPECT_EQ(model.GetMaxEventsPerSecond(), 0);
    EXPECT_EQ(model.GetPollIntervalMs(), 1000);
    EXPECT_TRUE(model.GetResumeAfterRestart());
}

TEST(SoyalModel, ReadingReachesTheServiceAndARestartSkipsWhatCameBefore)
{
    test::ScratchDir folder;
    CTCPSessionMgr service;  // the build's model: Soyal
    auto* model = dynamic_cast<CMetadataModelBaseAcSoyal*>(service.GetModel());
    ASSERT_NE(model, nullptr);
    test::QueueMessageTarget window({WM_DATA_SENT, WM_CALLBACK_DATA});
    service.m_pMainWnd.Set(&window);
    model->SetFolder(folder.Path());

    const LocalTime now = GetLocalTime();
    const std::string dayFile = CAcSoyalConnector::DayFileName(folder.Path(), now);
    SoyalFields fields;
    fields.time = test::AddSeconds(now, 2);
    ASSERT_TRUE(service.StartSource());
    EXPECT_EQ(service.GetSourceStatus(), kSourceStarted);
    ASSERT_TRUE(test::AppendRecords(dayFile, {MakeSoyalRecord(fields)}));

    // The log line first (time stamp, then the block), then the block as sent with no session.
    auto message = window.Next(10000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, WM_CALLBACK_DATA);
    MetadataRecord decoded;
    ASSERT_TRUE(DecodeRecord(MakeSoyalRecord(fields).data(), decoded));
    const std::string& block = decoded.strText;
    ASSERT_GE(message->text.size(), 8u);
    EXPECT_EQ(message->text.substr(8), block);
    message = window.Next(10000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, WM_DATA_SENT);
    EXPECT_EQ(message->text, block + "\r\n");
    EXPECT_EQ(message->lParam, 0);

    EXPECT_TRUE(service.StopSource());
    EXPECT_EQ(model->GetReader(), nullptr);
    EXPECT_EQ(service.GetSourceStatus(), kSourceStopped);

    // A new start reads the day file from its start again but delivers nothing older than itself.
    // Not before the earlier record's second is over: a start in that second delivers it again.
    const double after = LocalTimeToUnixSeconds(fields.time) + 1;
    ASSERT_TRUE(test::WaitFor([&] { return LocalTimeToUnixSeconds(GetLocalTime()) >= after; }, 10000));
    fields.time = test::AddSeconds(GetLocalTime(), 2);
    fields.node = 9;
    ASSERT_TRUE(service.StartSource());
    ASSERT_TRUE(test::AppendRecords(dayFile, {MakeSoyalRecord(fields)}));
    message = window.Next(10000);
    ASSERT_TRUE(message);
    EXPECT_NE(message->text.find("Station Num: 9\n"), std::string::npos);
    message = window.Next(10000);
    ASSERT_TRUE(message);
    EXPECT_NE(message->text.find("Station Num: 9\n"), std::string::npos);
    EXPECT_FALSE(window.Next(600));  // the first record did not come again
    service.StopSource();
    service.m_pMainWnd.Set(nullptr);
}

// Two runs of the model's reader, on its own thread, with a record written between them while
// reading was off: only with the setting does the second run send it, from the position file
// in the application folder; without it nothing of the setting is left behind.
class SoyalModelResume : public ::testing::TestWithParam<bool> {};
TEST_P(SoyalModelResume, RecordWrittenWhileStoppedComesOnlyWithTheSetting)
{
    test::ScratchDir folder;
    test::ScratchDir appFolder;
    CTCPSessionMgr service;
    service.m_strAppFolder = appFolder.Path();
    auto* model = dynamic_cast<CMetadataModelBaseAcSoyal*>(service.GetModel());
    ASSERT_NE(model, nullptr);
    test::QueueMessageTarget window({WM_DATA_SENT, WM_CALLBACK_DATA});
    service.m_pMainWnd.Set(&window);
    model->SetFolder(folder.Path());
    model->SetMaxEventsPerSecond(0);
    model->SetResumeAfterRestart(GetParam());

    LocalTime now = At(2026, 12, 13, 10, 0, 0, 500);
    const std::string dayFile = CAcSoyalConnector::DayFileName(folder.Path(), now);
    const auto run = [&](uint8_t node, std::vector<int>& sent) {
        ASSERT_TRUE(model->OnInitialize());
        model->GetReader()->SetClock([now] { return now; });
        ASSERT_TRUE(model->OnStart());
        SoyalFields fields;
        fields.time = test::AddSeconds(now, 1);
        fields.node = node;
        ASSERT_TRUE(test::AppendRecords(dayFile, {MakeSoyalRecord(fields)}));
        for (;;) {
            const auto message = window.Next(10000);
            ASSERT_TRUE(message) << "no block with station " << int{node};
            if (message->message != WM_DATA_SENT)
                continue;
            sent.push_back(StationsOf({message->text}).front());
            if (sent.back() == node)
                break;
        }
        model->OnStop();
        model->OnUninitialize();
    };
    std::vector<int> sent;
    run(1, sent);
    SoyalFields between;
    between.time = At(2026, 12, 13, 10, 0, 30);
    between.node = 2;
    ASSERT_TRUE(test::AppendRecords(dayFile, {MakeSoyalRecord(between)}));
    now = At(2026, 12, 13, 10, 5, 0);
    run(3, sent);
    service.m_pMainWnd.Set(nullptr);

    const std::string position = test::ReadFile(appFolder / kSoyalPositionFileName);
    if (GetParam()) {
        EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(position.substr(0, 4), "300 ") << position;
    } else {
        EXPECT_EQ(sent, (std::vector<int>{1, 3}));
        EXPECT_EQ(position, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Setting, SoyalModelResume, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace qv
