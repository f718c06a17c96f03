// The Soyal blocks on their own: the worked example byte for byte, and each field of a record as
// the block prints it.
#include <gtest/gtest.h>

#include <algorithm>

#include "SoyalRecords.h"
#include "sources/soyal/AcSoyalBlocks.h"

namespace qv {
namespace {

using test::MakeSoyalRecord;
using test::SoyalFields;
using test::SoyalRecord;

LocalTime WorkedExampleTime()
{
    LocalTime time;
    time.year = 2011;
    time.month = 5;
    time.day = 3;
    time.hour = 14;
    time.minute = 22;
    time.second = 7;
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
    const bool result = DecodeRecord(bytes.data(), record);
    if (made)
        *made = result;
    return record.strText;
}

TEST(SoyalDecode, WorkedExampleByteForByte)
{
    SoyalFields fields;
    fields.time = WorkedExampleTime();
    const SoyalRecord bytes = MakeSoyalRecord(fields);
    MetadataRecord record;
    ASSERT_TRUE(DecodeRecord(bytes.data(), record));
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
    fields.time = WorkedExampleTime();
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

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The codes whose class matters most, checked against their texts; then every code: the class and
// code ride with the record, and a block read back gives the same pair wherever its text is
// distinct.
TEST(SoyalClasses, EveryCodeHasItsClass)
{
    const struct {
        uint8_t code;
        const char* text;
        EventClass expected;
    } rows[] = {
        {11, " Normal Access\n", EventClass::kGranted},
        {3, " Invalid card\n", EventClass::kDenied},
        {9, " **** Press duress PB ****\n", EventClass::kAlarm},
        {21, " Duress\n", EventClass::kAlarm},
        {31, " 721H/727H Off Line\n", EventClass::kController},
        {32, " 721H/727H On Line\n", EventClass::kController},
        {29, " 716E Digital Input Actived\n", EventClass::kInput},
        {35, " Enter Auto Door Open Procedure\n", EventClass::kDoor},
        {2, "<Information>\n \n", EventClass::kOther},
    };
    for (const auto& row : rows) {
        SoyalFields fields;
        fields.code = row.code;
        MetadataRecord record;
        ASSERT_TRUE(DecodeRecord(MakeSoyalRecord(fields).data(), record));
        EXPECT_NE(record.strText.find(row.text), std::string::npos) << record.strText;
        EXPECT_EQ(record.eClass, row.expected) << int(row.code);
    }
    for (int code = 0; code < 256; ++code) {
        SoyalFields fields;
        fields.code = static_cast<uint8_t>(code);
        MetadataRecord record;
        ASSERT_TRUE(DecodeRecord(MakeSoyalRecord(fields).data(), record));
        EXPECT_EQ(record.nCode, code);
        EXPECT_EQ(record.eClass, SoyalMessageClass(static_cast<uint8_t>(code)));
        EventClass readClass = EventClass::kGranted;
        int32_t readCode = 0;
        ClassifySoyalBlock(record.strText, readClass, readCode);
        EXPECT_EQ(readClass, record.eClass) << code;
        // 40 and 56 both print "Finger Image Failed": the text tells neither code.
        const bool sharedText = code == 40 || code == 56;
        const bool hasText = std::any_of(SoyalMessages().begin(), SoyalMessages().end(),
                                         [&](const SoyalMessage& entry) { return entry.code == code; });
        EXPECT_EQ(readCode, !hasText || sharedText ? -1 : code) << code;
    }
}

}  // namespace
}  // namespace qv
