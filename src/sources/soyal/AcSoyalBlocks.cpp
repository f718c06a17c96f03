// The Soyal record layout, the message and attendance tables, and the block format.
#include "sources/soyal/AcSoyalBlocks.h"

#include <cstdio>

namespace qv {

namespace {

struct MessageEntry {
    uint8_t code;
    const char* text;
};

// Searched from the top; the first entry with the code wins. The two fingerprint failures have
// codes of their own (40 and 41, free otherwise) so that both can be told apart.
constexpr MessageEntry kMessages[] = {
    {0, "Sitecode Error"},
    {1, "Keyin the invalid card number"},
    {3, "Invalid card"},
    {4, "Time Zone error"},
    {5, "Door Group error"},
    {6, "Expiry Date"},
    {7, "Over access times"},
    {8, "PIN Code error"},
    {9, "**** Press duress PB ****"},
    {10, "Access by Card and PIN"},
    {11, "Normal Access"},
    {12, "Force Controller Relay ON"},
    {13, "Force Controller Relay Off"},
    {14, "Arming"},
    {15, "Disarm"},
    {16, "Egress"},
    {17, "Alarming"},
    {20, "Controller Power Off"},
    {21, "Duress"},
    {22, "Help of guard"},
    {23, "Cleaner access"},
    {24, "Controller Power On"},
    {25, "Force Controller Relay On/Off Error"},
    {26, "Reader Return to Normal(RTN)"},
    {27, "HELP PB"},
    {28, "Access by PIN"},
    {29, "716E Digital Input Actived"},
    {30, "Anti-Pass back error"},
    {31, "721H/727H Off Line"},
    {32, "721H/727H On Line"},
    {33, "PIN Changed"},
    {34, "PIN Changed Error"},
    {35, "Enter Auto Door Open Procedure"},
    {36, "Exit Auto Door Open Procedure"},
    {37, "Auto Disarm"},
    {38, "Auto Armming"},
    {39, "Access by FingerPrint"},
    {40, "Finger Image Failed"},
    {41, "Access via Fingerprint Error"},
    {42, "Remote Key:Up"},
    {43, "Disable Reader"},
    {44, "Enable Reader"},
    {45, "Remote Key:Panic"},
    {46, "Entrance"},
    {47, "Appearance"},
    {48, "ETriger counter"},
    {49, "Latch Relay status on/off alternately when open door via PC, Sub Func:1 on /0 off"},
    {52, "Flash Card But No Open Door"},
    {53, "Enter/Exit Edit Mode"},
    {55, "Global free access (Controller in global free mode)"},
    {56, "Finger Image Failed"},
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
    for (const MessageEntry& entry : kMessages) {
        if (entry.code == code)
            return entry.text;
    }
    return "";
}

}  // namespace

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
    result.strText = FormatBlock(&time, node, std::string(information) + card);
    return true;
}

}  // namespace qv
