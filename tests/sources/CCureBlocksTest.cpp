// The CCure block texts on their own: each part's exact layout and the frame around a body.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sources/ccure/AcTycoBlocks.h"

namespace qv {
namespace {

TEST(CCureBlocks, EachPartHasItsLayout)
{
    CDoorInfo door;
    door.m_nId = 12;
    door.m_strName = "Main Door";
    door.m_nState = 1;
    CInputInfo input;
    input.m_nId = 20;
    input.m_strName = "Forced";
    input.m_nState = 0;
    input.m_nType = 3;
    CEventInfo event;
    event.m_nId = 30;
    event.m_strName = "Lobby_Forced";
    event.m_nActive = 1;
    event.m_nPriority = 5;
    event.m_strDescription = "Forced entry";
    const struct {
        const char* name;
        std::string built;
        const char* expected;
    } rows[] = {
        {"door", DoorPart(door), "<DoorInformation>\n Door Id: 12\n Door Name: Main Door\n Door State: 1 \n"},
        {"input", InputPart(input),
         "<InputInformation>\n Input Id: 20\n Input Name: Forced\n Input State: 0 \n Input Type: 3 \n"},
        {"event", EventPart(event, "Door forced"),
         "<Event>\n Event Id: 30\n Event Name: Lobby_Forced\n Event Priority: 5 \n Event Active: 1 \n"
         " Event Message: Door forced \n Event Desc: Forced entry \n"},
        {"card admitted", CardPart(true, 4711, 305), "<Card_Admit>\n Card number: 4711\n Person ID: 305\n"},
        {"card rejected", CardPart(false, 4712, -1), "<Card_Reject>\n Card number: 4712\n Person ID: -1\n"},
        {"state change", StateChangePart(20, "Input Forced active"),
         "<State_Change>\n Object ID: 20\n Input Forced active\n"},
        {"person", PersonPart(305, "Staff 42"), "<Person_Info>\n Person ID: 305\n Person name: Staff 42\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.built, row.expected);
    }
}

TEST(CCureBlocks, FrameStampsTheGivenTimeAndEndsWithoutALineFeed)
{
    const LocalTime time{2011, 5, 3, 9, 2, 7};
    EXPECT_EQ(FormatBlock(&time, "Main Door", "<Person_Info>\n Person ID: 305\n Person name: Staff 42\n"),
              "<Start>\n2011/05/03 09:02:07\nDevice_Name: Main Door\n"
              "<Person_Info>\n Person ID: 305\n Person name: Staff 42\n"
              "\n<End>");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Every journal class code has its class, through its name; codes that name no class are other.
TEST(CCureBlocks, KindsMapToClasses)
{
    const struct {
        uint8_t code;
        EventClass expected;
    } rows[] = {
        {0, EventClass::kOther},      {1, EventClass::kOther},       {2, EventClass::kGranted},
        {3, EventClass::kDenied},     {4, EventClass::kOther},       {5, EventClass::kInput},
        {6, EventClass::kOther},      {7, EventClass::kController},  {8, EventClass::kController},
        {9, EventClass::kController}, {10, EventClass::kController}, {11, EventClass::kOther},
        {13, EventClass::kOther},     {15, EventClass::kOther},      {16, EventClass::kOther},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TycoJournalClass(row.code), row.expected) << int(row.code);
    EXPECT_EQ(kTycoEventReportClass, EventClass::kAlarm);
    // Every named class has exactly one row, and so has the event report.
    std::vector<std::string> kinds;
    for (const TycoKindClass& row : TycoKindClasses())
        kinds.push_back(row.kind);
    for (int code = 1; code <= 15; ++code)
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), JournalClassName(static_cast<uint8_t>(code))), 1) << code;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::string(kTycoEventReportKind)), 1);
    EXPECT_EQ(kinds.size(), 14u);
}

TEST(CCureBlocks, OldBlocksAreClassifiedByTheirFirstPart)
{
    EXPECT_EQ(ClassifyTycoBlock("not a block"), EventClass::kOther);
    EXPECT_EQ(ClassifyTycoBlock(FormatBlock(nullptr, "Main Door", DoorPart(CDoorInfo{}) + "\n<End>")),
              EventClass::kOther);
}

}  // namespace
}  // namespace qv
