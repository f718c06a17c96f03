// The Soyal source: record decoding, following day files, and the model's path to the service.
#include <gtest/gtest.h>

#include <thread>

#include "QueueMessageTarget.h"
#include "ScratchDir.h"
#include "SoyalRecords.h"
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

const std::string kWorkedExample = "<Start>\n"
                                   "2011/05/03 14:22:07\n"
                                   "Station Num: 2\n"
                                   "<Information>\n"
                                   " Normal Access\n"
                                   " Node number: 2\n"
                                   " Door number: 1\n"
                                   " Attendance: off duty\n"
                                   "<CardInformation>\n"
                                   " Card Address: 00012\n"
                                   " Card Id: 00123, 45678\n"
                                   "\n"
                                   "<End>";

std::string Decode(const SoyalFields& fields, bool* made = nullptr)
{
    const SoyalRecord bytes = MakeSoyalRecord(fields);
    MetadataRecord record;
    const bool result = CAcSoyalConnector::DecodeRecord(bytes.data(), record);
    if (made)
        *made = result;
    return record.strText;
}

TEST(SoyalDecode, WorkedExampleByteForByte)
{
    SoyalFields fields;
    fields.time = At(2011, 5, 3, 14, 22, 7);
    const SoyalRecord bytes = MakeSoyalRecord(fields);
    MetadataRecord record;
    ASSERT_TRUE(CAcSoyalConnector::DecodeRecord(bytes.data(), record));
    EXPECT_EQ(record.strText, kWorkedExample);
    EXPECT_EQ(record.nDeviceId, 2);
    EXPECT_EQ(record.strDeviceName, "");
    EXPECT_EQ(record.time.second, 7);
}

// One field changed from the worked example; the line that must then appear in the block.
struct DecodeCase {
    const char* name;
    void (*change)(SoyalFields&);
    std::string line;
};

void PrintTo(const DecodeCase& c, std::ostream* out)
{
    *out << c.name;
}

class SoyalFieldTable : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(SoyalFieldTable, PrintsTheField)
{
    SoyalFields fields;
    fields.time = At(2011, 5, 3, 14, 22, 7);
    GetParam().change(fields);
    const std::string block = Decode(fields);
    EXPECT_NE(block.find("\n" + GetParam().line + "\n"), std::string::npos) << block;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SoyalFieldTable,
    ::testing::Values(
        DecodeCase{"AttendanceBreakIn", [](SoyalFields& f) { f.byte13 = 0xA0; }, " Attendance: break in"},
        DecodeCase{"LowBitsOfByte13ChangeNothing", [](SoyalFields& f) { f.byte13 = 0xBF; }, " Attendance: break in"},
        DecodeCase{"AttendanceReturn", [](SoyalFields& f) { f.byte13 = 0xE0; }, " Attendance: return"},
        DecodeCase{"AttendanceOnDuty", [](SoyalFields& f) { f.byte13 = 0x1F; }, " Attendance: on duty"},
        DecodeCase{"CardZerosFilled",
                   [](SoyalFields& f) {
                       f.cardFirst = 0;
                       f.cardSecond = 65535;
                   },
                   " Card Id: 00000, 65535"},
        DecodeCase{"CardAddressMax", [](SoyalFields& f) { f.cardAddress = 65535; }, " Card Address: 65535"},
        DecodeCase{"UnknownCodeIsOneSpace", [](SoyalFields& f) { f.code = 2; }, " "},
        DecodeCase{"CodeAbove56IsOneSpace", [](SoyalFields& f) { f.code = 200; }, " "},
        DecodeCase{"Egress", [](SoyalFields& f) { f.code = 16; }, " Egress"},
        DecodeCase{"FingerImageFailedKeepsCode56", [](SoyalFields& f) { f.code = 56; }, " Finger Image Failed"},
        DecodeCase{"FingerImageFailedOn40", [](SoyalFields& f) { f.code = 40; }, " Finger Image Failed"},
        DecodeCase{"FingerprintErrorOn41", [](SoyalFields& f) { f.code = 41; }, " Access via Fingerprint Error"},
        DecodeCase{"NodeTwiceAndDoor",
                   [](SoyalFields& f) {
                       f.node = 254;
                       f.door = 9;
                   },
                   " Node number: 254"},
        DecodeCase{"InvalidDatePrintsWhatItHolds",
                   [](SoyalFields& f) {
                       f.time.month = 0;
                       f.time.day = 32;
                   },
                   "2011/00/32 14:22:07"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoyalDecode, ByteZeroMakesNoBlock)
{
    SoyalFields fields;
    fields.byte0 = 0;
    bool made = true;
    Decode(fields, &made);
    EXPECT_FALSE(made);
}

// A reader on a scratch folder with a clock the test moves.
class SoyalReading : public ::testing::Test {
protected:
    void SetUp() override
    {
        reader.SetFolder(folder.Path());
        reader.SetClock([this] { return now; });
        reader.SetCallback(
            [](int32_t, std::string, const char* text, int32_t length, void* context) {
                static_cast<std::vector<std::string>*>(context)->emplace_back(text, static_cast<std::size_t>(length));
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
    void Pass()
    {
        reader.ReadNewRecords();
        reader.DeliverOne();
    }

    test::ScratchDir folder;
    LocalTime now = At(2026, 12, 13, 10, 0, 0, 500);
    std::vector<std::string> delivered;
    CAcSoyalConnector reader{nullptr};
};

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

TEST_F(SoyalReading, BurstIsReadTenRecordsAPassAndDeliveredOneAPass)
{
    std::vector<SoyalRecord> burst;
    for (int i = 0; i < 30; ++i)
        burst.push_back(RecordAt(At(2026, 12, 13, 10, 0, 1), static_cast<uint8_t>(i + 1)));
    ASSERT_TRUE(test::AppendRecords(DayFile(), burst));
    for (int pass = 1; pass <= 3; ++pass) {
        Pass();
        EXPECT_EQ(reader.GetReadPosition(), pass * 1000);
        EXPECT_EQ(delivered.size(), static_cast<std::size_t>(pass));
    }
    for (int pass = 0; pass < 40; ++pass)
        Pass();
    ASSERT_EQ(delivered.size(), 30u);
    for (int i = 0; i < 30; ++i)  // in file order
        EXPECT_NE(delivered[i].find("Station Num: " + std::to_string(i + 1) + "\n"), std::string::npos);
}

TEST_F(SoyalReading, OnlyRecordsFromTheStartMomentOnAreDelivered)
{
    // Reading started at 10:00:00.500: the same second counts as earlier.
    ASSERT_TRUE(test::AppendRecords(DayFile(),
                                    {RecordAt(At(2026, 12, 13, 9, 59, 59), 1), RecordAt(At(2026, 12, 13, 10, 0, 0), 2),
                                     RecordAt(At(2026, 12, 13, 10, 0, 1), 3)}));
    for (int pass = 0; pass < 5; ++pass)
        Pass();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].find("Station Num: 3\n"), std::string::npos);
}

TEST_F(SoyalReading, MidnightSwitchesToTheNewDayFileAtItsStart)
{
    const std::string oldFile = DayFile();
    ASSERT_TRUE(test::AppendRecords(oldFile, {RecordAt(At(2026, 12, 13, 23, 59, 58), 1)}));
    Pass();
    now = At(2026, 12, 14, 0, 0, 1);
    ASSERT_TRUE(test::AppendRecords(oldFile, {RecordAt(At(2026, 12, 13, 23, 59, 59), 2)}));  // too late
    ASSERT_TRUE(test::AppendRecords(DayFile(), {RecordAt(At(2026, 12, 14, 0, 0, 0), 3)}));
    Pass();
    EXPECT_EQ(reader.GetReadPosition(), 100);
    for (int pass = 0; pass < 3; ++pass)
        Pass();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_NE(delivered[0].find("Station Num: 1\n"), std::string::npos);
    EXPECT_NE(delivered[1].find("Station Num: 3\n"), std::string::npos);
}

TEST_F(SoyalReading, MissingFolderPollsQuietly)
{
    reader.SetFolder(folder / "not-there");
    Pass();
    EXPECT_EQ(reader.GetReadPosition(), 0);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(SoyalReading, ReplacedShorterFileIsReadAgainWithoutRepeats)
{
    ASSERT_TRUE(test::AppendRecords(DayFile(),
                                    {RecordAt(At(2026, 12, 13, 10, 0, 1), 1), RecordAt(At(2026, 12, 13, 10, 0, 2), 2),
                                     RecordAt(At(2026, 12, 13, 10, 0, 3), 3)}));
    Pass();
    EXPECT_EQ(reader.GetReadPosition(), 300);
    // Replaced by a shorter file: an old record and a new one.
    std::remove(DayFile().c_str());
    ASSERT_TRUE(test::AppendRecords(DayFile(),
                                    {RecordAt(At(2026, 12, 13, 9, 0, 0), 4), RecordAt(At(2026, 12, 13, 10, 0, 4), 5)}));
    Pass();
    EXPECT_EQ(reader.GetReadPosition(), 200);
    for (int pass = 0; pass < 5; ++pass)
        Pass();
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_NE(delivered[3].find("Station Num: 5\n"), std::string::npos);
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
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].find("Station Num: 3\n"), std::string::npos);
    EXPECT_EQ(reader.GetReadPosition(), 300);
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
    const std::string block = Decode(fields);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the earlier record is in the past now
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

}  // namespace
}  // namespace qv
