// The event journal on its own: retention by count and by age on an injected clock, pins that
// hold records for a replay, the position committed with its records, and files it cannot use.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

#include "ScratchDir.h"
#include "Waiting.h"
#include "journal/EventJournal.h"

namespace qv {
namespace {

using test::ScratchDir;
using test::WaitFor;

constexpr int64_t kHourMs = 60LL * 60 * 1000;

MetadataRecord Block(uint64_t number)
{
    MetadataRecord record;
    record.nDeviceId = static_cast<int32_t>(number % 7);
    record.strDeviceName = number % 2 ? "Door \x01" : "";
    record.strText = "block " + std::to_string(number) + "\r\nwith a second line\xff";
    record.eClass = kAllEventClasses[number % kAllEventClasses.size()];
    record.nCode = number % 3 == 0 ? -1 : static_cast<int32_t>(number);
    return record;
}

class JournalTest : public ::testing::Test {
protected:
    std::unique_ptr<CEventJournal> Make(uint64_t maxRecords = 1000, uint32_t maxAgeDays = 30)
    {
        JournalSettings settings;
        settings.strPath = scratch / "journal.sqlite3";
        settings.nMaxRecords = maxRecords;
        settings.nMaxAgeDays = maxAgeDays;
        return std::make_unique<CEventJournal>(
            settings, [this](const std::string& text) { reports.push_back(text); }, [this] { return now.load(); });
    }
    // The numbers the journal holds, as a replay would read them.
    std::vector<uint64_t> Held(CEventJournal& journal)
    {
        std::vector<JournalEntry> entries;
        EXPECT_TRUE(journal.Read(0, UINT64_MAX, 1000000, entries));
        std::vector<uint64_t> numbers;
        for (const JournalEntry& entry : entries)
            numbers.push_back(entry.nSequence);
        return numbers;
    }
    static std::vector<uint64_t> Range(uint64_t first, uint64_t last)
    {
        std::vector<uint64_t> numbers;
        for (uint64_t n = first; n <= last; ++n)
            numbers.push_back(n);
        return numbers;
    }

    ScratchDir scratch;
    std::atomic<int64_t> now{1700000000000};
    std::vector<std::string> reports;
};

TEST_F(JournalTest, RecordsAndPositionSurviveAReopenByteForByte)
{
    {
        auto journal = Make();
        ASSERT_TRUE(journal->Open());
        for (uint64_t n = 1; n <= 3; ++n)
            journal->Append(n, Block(n));
        journal->SavePosition("day 20240102 offset 300");
        journal->Append(4, Block(4));
        ASSERT_TRUE(journal->Flush(10000));
        EXPECT_EQ(journal->LoadPosition(), "day 20240102 offset 300");
        // Closed without the writer being asked for anything more: what Flush saw committed stays.
    }
    auto journal = Make();
    ASSERT_TRUE(journal->Open());
    EXPECT_EQ(journal->LoadPosition(), "day 20240102 offset 300");
    EXPECT_EQ(journal->PositionSequence(), 3u);  // the records before it, not the one after
    EXPECT_EQ(journal->LastSequence(), 4u);
    EXPECT_EQ(journal->FirstHeld(), 1u);
    std::vector<JournalEntry> entries;
    ASSERT_TRUE(journal->Read(1, 3, 10, entries));
    ASSERT_EQ(entries.size(), 2u);
    for (const JournalEntry& entry : entries) {
        const MetadataRecord expected = Block(entry.nSequence);
        EXPECT_EQ(entry.strText, expected.strText);
        EXPECT_EQ(entry.strDeviceName, expected.strDeviceName);
        EXPECT_EQ(entry.nDeviceId, expected.nDeviceId);
        EXPECT_EQ(entry.eClass, expected.eClass);
        EXPECT_EQ(entry.nCode, expected.nCode);
        EXPECT_EQ(entry.nTimeMs, now.load());
    }
    // A number written again (a source reading again from its position) replaces its record.
    MetadataRecord again = Block(4);
    again.strText = "read again";
    journal->Append(4, again);
    ASSERT_TRUE(journal->Flush(10000));
    entries.clear();
    ASSERT_TRUE(journal->Read(3, 4, 10, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].strText, "read again");
    EXPECT_TRUE(reports.empty());
}

TEST_F(JournalTest, CountBoundKeepsTheNewestAndWaitsForAPin)
{
    auto journal = Make(10);
    ASSERT_TRUE(journal->Open());
    const uint64_t pin = journal->Pin(3);
    for (uint64_t n = 1; n <= 25; ++n)
        journal->Append(n, Block(n));
    ASSERT_TRUE(journal->Flush(10000));
    // The pinned replay still finds everything from 3 on.
    // The first number is told before the older records go; what is read follows shortly.
    ASSERT_TRUE(WaitFor([&] { return journal->FirstHeld() == 3 && Held(*journal) == Range(3, 25); }, 10000))
        << journal->FirstHeld();
    journal->Unpin(pin);
    ASSERT_TRUE(WaitFor([&] { return journal->FirstHeld() == 16 && Held(*journal) == Range(16, 25); }, 10000))
        << journal->FirstHeld();
}

TEST_F(JournalTest, AgeBoundFollowsTheClock)
{
    auto journal = Make(1000, 1);
    ASSERT_TRUE(journal->Open());
    for (uint64_t n = 1; n <= 5; ++n)
        journal->Append(n, Block(n));
    now += 12 * kHourMs;
    for (uint64_t n = 6; n <= 10; ++n)
        journal->Append(n, Block(n));
    ASSERT_TRUE(journal->Flush(10000));
    EXPECT_EQ(Held(*journal), Range(1, 10));

    now += 13 * kHourMs;  // the first five are a day and an hour old
    ASSERT_TRUE(WaitFor([&] { return journal->FirstHeld() == 6 && Held(*journal) == Range(6, 10); }, 10000))
        << journal->FirstHeld();

    now += 12 * kHourMs;  // all of them
    ASSERT_TRUE(WaitFor([&] { return journal->FirstHeld() == 0 && Held(*journal).empty(); }, 10000))
        << journal->FirstHeld();
    // Numbering is not the journal's: the next record keeps its own number.
    journal->Append(11, Block(11));
    EXPECT_EQ(journal->FirstHeld(), 11u);
    EXPECT_EQ(journal->LastSequence(), 11u);
}

// The writer leaves the database alone until the first record it keeps for age grows too old;
// whatever took that answer away makes it look again: a pin that held old records back, and the
// count bound removing the record it kept while older-stamped ones stay behind it.
TEST_F(JournalTest, AgeBoundLooksAgainOnceItsLastAnswerNoLongerHolds)
{
    {
        auto journal = Make(1000, 1);
        ASSERT_TRUE(journal->Open());
        const uint64_t pin = journal->Pin(1);
        for (uint64_t n = 1; n <= 5; ++n)
            journal->Append(n, Block(n));
        ASSERT_TRUE(journal->Flush(10000));
        now += 25 * kHourMs;
        // The pass after 6 is written looks at the age with the pin held; 7's commit comes after it.
        journal->Append(6, Block(6));
        ASSERT_TRUE(journal->Flush(10000));
        journal->Append(7, Block(7));
        ASSERT_TRUE(journal->Flush(10000));
        EXPECT_EQ(journal->FirstHeld(), 1u);
        journal->Unpin(pin);
        now += 2000;
        ASSERT_TRUE(WaitFor([&] { return journal->FirstHeld() == 6 && Held(*journal) == Range(6, 7); }, 10000))
            << journal->FirstHeld();
    }
    std::filesystem::remove(scratch / "journal.sqlite3");
    auto journal = Make(2, 1);
    ASSERT_TRUE(journal->Open());
    now += 12 * kHourMs;
    journal->Append(1, Block(1));
    ASSERT_TRUE(journal->Flush(10000));
    now -= 12 * kHourMs;  // the clock was set back
    journal->Append(2, Block(2));
    journal->Append(3, Block(3));
    ASSERT_TRUE(journal->Flush(10000));
    ASSERT_TRUE(WaitFor([&] { return Held(*journal) == Range(2, 3); }, 10000)) << journal->FirstHeld();
    now += 25 * kHourMs;  // 2 and 3 are a day and an hour old, and nothing young is held
    ASSERT_TRUE(WaitFor([&] { return journal->FirstHeld() == 0 && Held(*journal).empty(); }, 10000))
        << journal->FirstHeld();
}

// A file that is not a database, and a folder that is not there: reported once, and from then on
// the journal takes records without complaint and without keeping them.
TEST_F(JournalTest, UnusableFileIsReportedOnceAndTakesNothing)
{
    struct Case {
        const char* name;
        bool garbage;
        const char* file;
    };
    for (const Case& c :
         {Case{"not a database", true, "journal.sqlite3"}, Case{"no folder", false, "gone/j.sqlite3"}}) {
        SCOPED_TRACE(c.name);
        reports.clear();
        if (c.garbage)
            test::WriteFile(scratch / c.file, std::string(8192, '\x5a'));
        JournalSettings settings;
        settings.strPath = scratch / c.file;
        CEventJournal journal(
            settings, [this](const std::string& text) { reports.push_back(text); }, [this] { return now.load(); });
        EXPECT_FALSE(journal.Open());
        EXPECT_FALSE(journal.IsWorking());
        for (uint64_t n = 1; n <= 3; ++n)
            journal.Append(n, Block(n));
        journal.SavePosition("p");
        EXPECT_FALSE(journal.Flush(100));
        std::vector<JournalEntry> entries;
        EXPECT_FALSE(journal.Read(0, 10, 10, entries));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(settings.strPath), std::string::npos) << reports[0];
        std::string problem;
        EXPECT_FALSE(CEventJournal::Check(settings.strPath, problem));
        EXPECT_NE(problem.find(settings.strPath), std::string::npos) << problem;
    }
}

TEST_F(JournalTest, CheckPassesAJournalAndAPlaceForOne)
{
    std::string problem;
    EXPECT_TRUE(CEventJournal::Check(scratch / "journal.sqlite3", problem)) << problem;
    {
        auto journal = Make();
        ASSERT_TRUE(journal->Open());
        journal->Append(1, Block(1));
        ASSERT_TRUE(journal->Flush(10000));
        EXPECT_TRUE(CEventJournal::Check(scratch / "journal.sqlite3", problem)) << problem;
    }
    EXPECT_TRUE(CEventJournal::Check(scratch / "journal.sqlite3", problem)) << problem;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Numbers handed out but never written are kept as a gap across a reopen, and the count bound
// counts records, not numbers: a gap does not push out records it should keep.
TEST_F(JournalTest, GapsSurviveAReopenAndTheCountBoundCountsRecords)
{
    {
        auto journal = Make(10);
        ASSERT_TRUE(journal->Open());
        for (uint64_t n = 1; n <= 5; ++n)
            journal->Append(n, Block(n));
        journal->AddGap(6, 100);
        ASSERT_TRUE(journal->Flush(10000));
    }
    auto journal = Make(10);
    ASSERT_TRUE(journal->Open());
    EXPECT_EQ(journal->Gaps(), (std::vector<std::pair<uint64_t, uint64_t>>{{6, 100}}));
    for (uint64_t n = 101; n <= 108; ++n)
        journal->Append(n, Block(n));
    ASSERT_TRUE(journal->Flush(10000));
    std::vector<uint64_t> kept = Range(4, 5);
    for (uint64_t n : Range(101, 108))
        kept.push_back(n);
    // The first held number moves before the prune's delete: wait for the records themselves.
    EXPECT_TRUE(WaitFor([&] { return journal->FirstHeld() == 4 && Held(*journal) == kept; }, 10000))
        << journal->FirstHeld();
    EXPECT_EQ(Held(*journal), kept);
    EXPECT_TRUE(reports.empty());
}

// A second journal on the same file (another bridge's settings naming it) is refused, said once.
TEST_F(JournalTest, SecondWriterOfOneFileIsRefused)
{
    auto first = Make();
    ASSERT_TRUE(first->Open());
    auto second = Make();
    EXPECT_FALSE(second->Open());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("is in use by another process"), std::string::npos) << reports[0];
    first->Append(1, Block(1));
    ASSERT_TRUE(first->Flush(10000));
    EXPECT_EQ(Held(*first), Range(1, 1));
}

// A journal written before records kept their class: it opens, takes its step once, keeps its
// records, reads their class back from the block through the source's classifier, and stores new
// records' classes beside them.
TEST_F(JournalTest, JournalFromBeforeClassesIsUpgradedAndKeepsItsRecords)
{
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((scratch / "journal.sqlite3").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE events(seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, "
                               "device_id INTEGER NOT NULL, device_name BLOB NOT NULL, block BLOB NOT NULL);"
                               "CREATE TABLE state(key TEXT PRIMARY KEY, value);"
                               "CREATE TABLE gaps(first INTEGER PRIMARY KEY, last INTEGER NOT NULL);"
                               "INSERT INTO events VALUES(1, 1700000000000, 7, '', 'an alarm');"
                               "INSERT INTO events VALUES(2, 1700000000000, 7, '', 'something');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const auto classify = [](const std::string& block, EventClass& eventClass, int32_t& code) {
        eventClass = block == "an alarm" ? EventClass::kAlarm : EventClass::kOther;
        code = block == "an alarm" ? 9 : -1;
    };
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        JournalSettings settings;
        settings.strPath = scratch / "journal.sqlite3";
        settings.classifyOld = classify;
        CEventJournal journal(
            settings, [this](const std::string& text) { reports.push_back(text); }, [this] { return now.load(); });
        ASSERT_TRUE(journal.Open());
        if (opening == 0) {
            MetadataRecord record = Block(3);
            record.eClass = EventClass::kDenied;
            record.nCode = 3;
            record.strText = "an alarm";  // the stored class wins over what the text would say
            journal.Append(3, record);
            ASSERT_TRUE(journal.Flush(10000));
        }
        std::vector<JournalEntry> entries;
        ASSERT_TRUE(journal.Read(0, UINT64_MAX, 10, entries));
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].strText, "an alarm");
        EXPECT_EQ(entries[0].eClass, EventClass::kAlarm);
        EXPECT_EQ(entries[0].nCode, 9);
        EXPECT_EQ(entries[1].eClass, EventClass::kOther);
        EXPECT_EQ(entries[1].nCode, -1);
        EXPECT_EQ(entries[2].eClass, EventClass::kDenied);
        EXPECT_EQ(entries[2].nCode, 3);
        journal.Close();
        std::string problem;
        EXPECT_TRUE(CEventJournal::Check(settings.strPath, problem)) << problem;
    }
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace qv
