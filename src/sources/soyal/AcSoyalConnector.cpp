// Day-file reading, record decoding and block formatting for Soyal 701 Server.
#include "sources/soyal/AcSoyalConnector.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "service/TCPSessionMgr.h"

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

// Orders two times by their fields; a record time has no milliseconds (0).
int Compare(const LocalTime& a, const LocalTime& b)
{
    const int left[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
    const int right[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
    for (int i = 0; i < 7; ++i) {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace

bool CAcSoyalConnector::IsValidRecordTime(const LocalTime& time)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (time.month < 1 || time.month > 12 || time.hour > 23 || time.minute > 59 || time.second > 60)
        return false;
    const bool leap = time.year % 4 == 0 && (time.year % 100 != 0 || time.year % 400 == 0);
    const int days = kDays[time.month - 1] + (time.month == 2 && leap ? 1 : 0);
    return time.day >= 1 && time.day <= days;
}

const char* CAcSoyalConnector::MessageText(uint8_t code)
{
    for (const MessageEntry& entry : kMessages) {
        if (entry.code == code)
            return entry.text;
    }
    return "";
}

std::string CAcSoyalConnector::DayFileName(const std::string& folder, const LocalTime& date)
{
    char name[32];
    std::snprintf(name, sizeof name, "/%04d%02d%02d.msg", date.year, date.month, date.day);
    return folder + name;
}

std::string CAcSoyalConnector::FormatBlock(const LocalTime* time, int32_t station, const std::string& body)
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

bool CAcSoyalConnector::DecodeRecord(const uint8_t* record, MetadataRecord& result)
{
    if (record[0] == 0)
        return false;
    const int node = record[2];
    const int door = record[19];
    const uint32_t cardAddress = Word(record + 11);
    const uint32_t cardFirst = Word(record + 17);
    const uint32_t cardSecond = Word(record + 21);
    const char* attendance = kAttendance[(record[13] >> 5) & 0x07];

    LocalTime time;
    time.year = 2000 + record[9];
    time.month = record[8];
    time.day = record[7];
    time.hour = record[5];
    time.minute = record[4];
    time.second = record[3];
    time.millisecond = 0;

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

CAcSoyalConnector::CAcSoyalConnector(CTCPSessionMgr* service) : m_pService(service), m_clock(&GetLocalTime) {}

CAcSoyalConnector::~CAcSoyalConnector()
{
    StopReading();
}

void CAcSoyalConnector::SetCallback(SourceRecordCallback callback, void* context)
{
    m_pCallback = callback;
    m_pContext = context;
}

bool CAcSoyalConnector::SetFolder(const std::string& folder)
{
    m_strFolder = folder;
    return true;
}

void CAcSoyalConnector::SetClock(std::function<LocalTime()> clock)
{
    m_clock = std::move(clock);
}

void CAcSoyalConnector::StartReading()
{
    m_startTime = m_clock();
    if (m_pService)
        m_pService->SetSourceStatus(kSourceWaiting);
    if (!IsRunning())
        StartThread();
}

void CAcSoyalConnector::StopReading()
{
    EndThread(10000, false);
}

std::size_t CAcSoyalConnector::GetPendingCount()
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    return m_pending.size();
}

void CAcSoyalConnector::ReadNewRecords()
{
    const std::string name = DayFileName(m_strFolder, m_clock());
    if (name != m_strPositionFile) {
        m_nReadPosition = 0;
        m_strPositionFile = name;
    }
    // Without blocking: a FIFO in the day file's place would otherwise hold the reader, and with
    // it every stop, until some writer opened it.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        if (name != m_strRefusedFile) {
            m_strRefusedFile = name;
            if (m_pService)
                m_pService->AddLog(FormatLocalTime(m_clock(), kTimeFormat) + "Day file " + name +
                                   " is not a regular file; it is skipped");
        }
        return;
    }
    m_strRefusedFile.clear();
    const long size = static_cast<long>(status.st_size);
    if (size < m_nReadPosition) {
        // Shorter than what was read: the file was replaced under the same name. Read it anew;
        // the start-time test keeps what was delivered before from coming again.
        m_nReadPosition = 0;
    }
    if (size <= m_nReadPosition) {
        close(fd);
        return;
    }
    const std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(size - m_nReadPosition), kSoyalMaxChunk);
    uint8_t buffer[kSoyalMaxChunk];
    std::size_t got = 0;
    while (got < chunk) {
        const ssize_t n =
            pread(fd, buffer + got, chunk - got, static_cast<off_t>(m_nReadPosition) + static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got < chunk)
        return;  // left as it is for the next pass

    const std::size_t whole = chunk - chunk % kSoyalRecordSize;
    for (std::size_t at = 0; at < whole; at += kSoyalRecordSize) {
        MetadataRecord record;
        // A record whose date bytes form no date is damaged; it is skipped like an old one, since
        // no start moment could ever tell whether it was delivered before.
        if (!DecodeRecord(buffer + at, record) || !IsValidRecordTime(record.time) ||
            Compare(record.time, m_startTime) < 0)
            continue;
        LogRecord(record);
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_pending.push_back(std::move(record));
    }
    m_nReadPosition += static_cast<int32_t>(whole);
}

bool CAcSoyalConnector::DeliverOne()
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    if (m_pending.empty())
        return false;
    const MetadataRecord& record = m_pending.front();
    if (m_pContext != nullptr && m_pCallback != nullptr)
        m_pCallback(record.nDeviceId, record.strDeviceName, record.strText.data(),
                    static_cast<int32_t>(record.strText.size()), m_pContext);
    m_pending.pop_front();
    return true;
}

void CAcSoyalConnector::LogRecord(const MetadataRecord& record)
{
    if (m_pService)
        m_pService->AddLog(FormatLocalTime(m_clock(), kTimeFormat) + record.strText);
}

int32_t CAcSoyalConnector::ThreadMain()
{
    int32_t command = 0;
    for (;;) {
        if (PeekCommand(&command)) {
            ReplyCommand(0);
            if (command == 0)
                return 0;
        }
        ReadNewRecords();
        DeliverOne();
        std::this_thread::sleep_for(std::chrono::milliseconds(kSoyalPassMs));
    }
}

}  // namespace qv
