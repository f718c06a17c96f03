// The Soyal record layout, the message and attendance tables, and the block format.
#include "sources/soyal/AcSoyalBlocks.h"

#include <cstdio>
#include <string_view>

namespace qv {

namespace {

// Searched from the top; the first entry with the code wins. The two fingerprint failures have
// codes of their own (40 and 41, free otherwise) so that both can be told apart.
constexpr SoyalMessage kMessages[] = {
    {0, "Sitecode Error", EventClass::kDenied},
    {1, "Keyin the invalid card number", EventClass::kDenied},
    {3, "Invalid card", EventClass::kDenied},
    {4, "Time Zone error", EventClass::kDenied},
    {5, "Door Group error", EventClass::kDenied},
    {6, "Expiry Date", EventClass::kDenied},
    {7, "Over access times", EventClass::kDenied},
    {8, "PIN Code error", EventClass::kDenied},
    {9, "**** Press duress PB ****", EventClass::kAlarm},
    {10, "Access by Card and PIN", EventClass::kGranted},
    {11, "Normal Access", EventClass::kGranted},
    {12, "Force Controller Relay ON", EventClass::kDoor},
    {13, "Force Controller Relay Off", EventClass::kDoor},
    {14, "Arming", EventClass::kController},
    {15, "Disarm", EventClass::kController},
    {16, "Egress", EventClass::kDoor},
    {17, "Alarming", EventClass::kAlarm},
    {20, "Controller Power Off", EventClass::kController},
    {21, "Duress", EventClass::kAlarm},
    {22, "Help of guard", EventClass::kAlarm},
    {23, "Cleaner access", EventClass::kGranted},
    {24, "Controller Power On", EventClass::kController},
    {25, "Force Controller Relay On/Off Error", EventClass::kController},
    {26, "Reader Return to Normal(RTN)", EventClass::kController},
    {27, "HELP PB", EventClass::kAlarm},
    {28, "Access by PIN", EventClass::kGranted},
    {29, "716E Digital Input Actived", EventClass::kInput},
    {30, "Anti-Pass back error", EventClass::kDenied},
    {31, "721H/727H Off Line", EventClass::kController},
    {32, "721H/727H On Line", EventClass::kController},
    {33, "PIN Changed", EventClass::kOther},
    {34, "PIN Changed Error", EventClass::kOther},
    {35, "Enter Auto Door Open Procedure", EventClass::kDoor},
    {36, "Exit Auto Door Open Procedure", EventClass::kDoor},
    {37, "Auto Disarm", EventClass::kController},
    {38, "Auto Armming", EventClass::kController},
    {39, "Access by FingerPrint", EventClass::kGranted},
    {40, "Finger Image Failed", EventClass::kDenied},
    {41, "Access via Fingerprint Error", EventClass::kDenied},
    {42, "Remote Key:Up", EventClass::kDoor},
    {43, "Disable Reader", EventClass::kController},
    {44, "Enable Reader", EventClass::kController},
    {45, "Remote Key:Panic", EventClass::kAlarm},
    {46, "Entrance", EventClass::kOther},
    {47, "Appearance", EventClass::kOther},
    {48, "ETriger counter", EventClass::kOther},
    {49, "Latch Relay status on/off alternately when open door via PC, Sub Func:1 on /0 off", EventClass::kDoor},
    {52, "Flash Card But No Open Door", EventClass::kDenied},
    {53, "Enter/Exit Edit Mode", EventClass::kController},
    {55, "Global free access (Controller in global free mode)", EventClass::kDoor},
    {56, "Finger Image Failed", EventClass::kDenied},
};

constexpr const char* kAttendance[8] = {"on duty",   "off duty", "overtime in", "overtime out",
                                        "break out", "break in", "go out",      "return"};

uint32_t Word(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
}

// The text of a message code; empty for a code without an entry.
const char* MessageText(uint8_t code)
{
    for (const SoyalMessage& entry : kMessages) {
        if (entry.code == code)
            return entry.text;
    }
    return "";
}

// The line of the block that carries the message text, right after "<Information>\n ".
constexpr std::string_view kInformationTag = "<Information>\n ";

}  // namespace

std::span<const SoyalMessage> SoyalMessages()
{
    return kMessages;
}

EventClass SoyalMessageClass(uint8_t code)
{
    for (const SoyalMessage& entry : kMessages) {
        if (entry.code == code)
            return entry.eClass;
    }
    return EventClass::kOther;
}

void ClassifySoyalBlock(const std::string& block, EventClass& eventClass, int32_t& code)
{
    eventClass = EventClass::kOther;
    code = -1;
    const std::size_t at = block.find(kInformationTag);
    if (at == std::string::npos)
        return;
    const std::size_t start = at + kInformationTag.size();
    const std::size_t end = block.find('\n', start);
    if (end == std::string::npos)
        return;
    const std::string_view text(block.data() + start, end - start);
    // An empty text belongs to many codes and tells none of them; a text two codes share (40 and
    // 56) tells the class, which they share, but not the code.
    if (text.empty())
        return;
    bool found = false;
    for (const SoyalMessage& entry : kMessages) {
        if (text != entry.text)
            continue;
        eventClass = entry.eClass;
        code = found ? -1 : entry.code;
        found = true;
    }
}

LocalTime RecordTime(const uint8_t* record)
{
    LocalTime time;
    time.year = 2000 + record[9];
    time.month = record[8];
    time.day = record[7];
    time.hour = record[5];
    time.minute = record[4];
    time.second = record[3];
    time.millisecond = 0;
    return time;
}

std::string FormatBlock(const LocalTime* time, int32_t station, const std::string& body)
{
    const LocalTime when = time ? *time : GetLocalTime();
    std::string block = "<Start>\n";
    // Printed field by field rather than through strftime: a record's date bytes may form no
    // calendar date, and such a record still prints exactly what it holds.
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", when.year, when.month, when.day, when.hour,
                  when.minute, when.second);
    block += stamp;
    block += "\nStation Num: " + std::to_string(station) + "\n";
    block += body;
    block += "\n<End>";
    return block;
}

bool DecodeRecord(const uint8_t* record, MetadataRecord& result)
{
    if (record[0] == 0)
        return false;
    const int node = record[2];
    const int door = record[19];
    const uint32_t cardAddress = Word(record + 11);
    const uint32_t cardFirst = Word(record + 17);
    const uint32_t cardSecond = Word(record + 21);
    const char* attendance = kAttendance[(record[13] >> 5) & 0x07];

    const LocalTime time = RecordTime(record);

    char information[512];
    std::snprintf(information, sizeof information,
                  "<Information>\n %s\n Node number: %d\n Door number: %d\n Attendance: %s\n", MessageText(record[1]),
                  node, door, attendance);
    char card[160];
    std::snprintf(card, sizeof card, "<CardInformation>\n Card Address: %05u\n Card Id: %05u, %05u\n", cardAddress,
                  cardFirst, cardSecond);

    result.nDeviceId = node;
    result.time = time;
    result.eClass = SoyalMessageClass(record[1]);
    result.nCode = record[1];
    result.strText = FormatBlock(&time, node, std::string(information) + card);
    return true;
}

}  // namespace qv
