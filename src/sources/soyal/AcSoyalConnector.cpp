// Day-file reading, record decoding and block formatting for Soyal 701 Server.
#include "sources/soyal/AcSoyalConnector.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
int64_t DayNumber(int year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t DayNumber(const LocalTime& date)
{
    return DayNumber(date.year, date.month, date.day);
}

// The calendar date of a day number (the inverse of DayNumber).
LocalTime DateOf(int64_t days)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    LocalTime date;
    date.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    date.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    date.year = static_cast<int>(yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0));
    return date;
}

// Before every record: a resumed reader lets each record through the start-moment test.
LocalTime EarliestTime()
{
    LocalTime time;
    time.year = 0;
    return time;
}

// A whole unsigned decimal of `text` from `at` up to the next space; false when there is none.
bool TakeNumber(const std::string& text, std::size_t& at, int base, uint64_t& value)
{
    const std::size_t end = text.find(' ', at);
    if (end == std::string::npos || end == at || end - at > 20)
        return false;
    const std::string digits = text.substr(at, end - at);
    char* stop = nullptr;
    errno = 0;
    value = std::strtoull(digits.c_str(), &stop, base);
    if (errno != 0 || *stop != '\0' || !std::isxdigit(static_cast<unsigned char>(digits[0])))
        return false;
    at = end + 1;
    return true;
}

// The stamp of a record, before any of it is formatted: old records are skipped on this alone.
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

CAcSoyalConnector::CAcSoyalConnector(ISourceHost* service)
    : m_pService(service), m_clock(&GetLocalTime), m_steady([] { return std::chrono::steady_clock::now(); })
{
}

CAcSoyalConnector::~CAcSoyalConnector()
{
    StopReading();
}

void CAcSoyalConnector::SetCallback(SourceRecordCallback callback, void* context)
{
    m_pCallback = callback;
    m_pContext = context;
}

void CAcSoyalConnector::SetBatchCallback(SourceBatchCallback callback, void* context)
{
    m_pBatchCallback = callback;
    m_pBatchContext = context;
}

bool CAcSoyalConnector::SetFolder(const std::string& folder)
{
    // Another folder's day file is not "the old day": nothing of it is read to its end.
    if (folder != m_strFolder) {
        m_strPositionFile.clear();
        m_nReadPosition = 0;
        m_bHaveIdentity = false;
        m_bHaveResumeCheck = false;
    }
    m_strFolder = folder;
    return true;
}

void CAcSoyalConnector::SetPositionStore(IReadPositionStore* store)
{
    m_pStore = store;
}

uint64_t CAcSoyalConnector::RecordCheck(const uint8_t* record)
{
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (std::size_t i = 0; i < kSoyalRecordSize; ++i)
        hash = (hash ^ record[i]) * 0x100000001b3ull;
    return hash;
}

// "OFFSET CHECK STAMP COUNT[:DIGEST,...] SINCE FILE": the next whole record's byte offset in
// the day file FILE (a full path, last so that it may hold spaces), the check of the record
// before it, the newest stamp handed on with how many records carried it and the digests of
// the first of them (what a file found replaced is read again past; "-" and 0 when none; texts
// of older versions have no digests), and the start moment whose older records are not
// delivered ("-" when none), which a restart keeps: it carries on the reading that began then.
std::string CAcSoyalConnector::FormatPosition(const Position& position, bool afterRecord) const
{
    char head[128];
    std::string text;
    std::snprintf(head, sizeof head, "%lld %016llx ", static_cast<long long>(position.offset),
                  static_cast<unsigned long long>(position.check));
    text += head;
    if (afterRecord && m_bHaveNewest) {
        const LocalTime& stamp = m_newestStamp;
        std::snprintf(head, sizeof head, "%04d%02d%02d%02d%02d%02d %u", stamp.year, stamp.month, stamp.day, stamp.hour,
                      stamp.minute, stamp.second, m_nNewestCount);
        text += head;
        for (std::size_t i = 0; i < m_newestDigests.size(); ++i) {
            std::snprintf(head, sizeof head, "%c%016llx", i == 0 ? ':' : ',',
                          static_cast<unsigned long long>(m_newestDigests[i]));
            text += head;
        }
        text += ' ';
    } else {
        text += "- 0 ";
    }
    const LocalTime& since = m_startTime;
    if (since.year > 0) {
        std::snprintf(head, sizeof head, "%04d%02d%02d%02d%02d%02d%03d ", since.year, since.month, since.day,
                      since.hour, since.minute, since.second, since.millisecond);
        text += head;
    } else {
        text += "- ";
    }
    return text + position.file;
}

namespace {

// A time field of a position: "-" (none) or `digits` digits, YYYYMMDDhhmmss and, with 17, the
// milliseconds. False when it is neither.
bool TakeTime(const std::string& text, std::size_t& at, std::size_t digits, bool& have, LocalTime& time)
{
    if (text.compare(at, 2, "- ") == 0) {
        at += 2;
        have = false;
        return true;
    }
    uint64_t value = 0;
    if (text.find(' ', at) != at + digits || !TakeNumber(text, at, 10, value))
        return false;
    if (digits == 17) {
        time.millisecond = static_cast<int>(value % 1000);
        value /= 1000;
    } else {
        time.millisecond = 0;
    }
    time.year = static_cast<int>(value / 10000000000ull);
    time.month = static_cast<int>(value / 100000000ull % 100);
    time.day = static_cast<int>(value / 1000000ull % 100);
    time.hour = static_cast<int>(value / 10000ull % 100);
    time.minute = static_cast<int>(value / 100ull % 100);
    time.second = static_cast<int>(value % 100);
    have = true;
    return CAcSoyalConnector::IsValidRecordTime(time);
}

// The count of the newest stamp's records and, after a colon, the digests of some of them,
// separated by commas (none in texts of older versions); false when the field is neither.
bool TakeStampRecords(const std::string& text, std::size_t& at, uint64_t& count, std::vector<uint64_t>& digests)
{
    const std::size_t end = text.find(' ', at);
    if (end == std::string::npos)
        return false;
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon > end)
        return TakeNumber(text, at, 10, count) && count <= UINT32_MAX;
    std::string head = text.substr(at, colon - at) + ' ';
    std::size_t headAt = 0;
    if (!TakeNumber(head, headAt, 10, count) || count > UINT32_MAX)
        return false;
    std::string list = text.substr(colon + 1, end - colon - 1);
    std::replace(list.begin(), list.end(), ',', ' ');
    list += ' ';
    digests.clear();
    for (std::size_t listAt = 0; listAt < list.size();) {
        uint64_t digest = 0;
        if (digests.size() >= count || digests.size() >= kSoyalMaxStampDigests || !TakeNumber(list, listAt, 16, digest))
            return false;
        digests.push_back(digest);
    }
    at = end + 1;
    return !digests.empty();
}

}  // namespace

bool CAcSoyalConnector::ResumeFrom(const std::string& text)
{
    if (text.empty())
        return false;
    std::size_t at = 0;
    uint64_t offset = 0;
    uint64_t check = 0;
    uint64_t count = 0;
    std::vector<uint64_t> digests;
    Position position;
    bool haveStamp = false;
    LocalTime stamp{};
    bool haveSince = false;
    LocalTime since = EarliestTime();
    bool valid = TakeNumber(text, at, 10, offset) && offset <= static_cast<uint64_t>(INT64_MAX) &&
                 TakeNumber(text, at, 16, check) && TakeTime(text, at, 14, haveStamp, stamp) &&
                 TakeStampRecords(text, at, count, digests) && TakeTime(text, at, 17, haveSince, since);
    position.file = valid ? text.substr(at) : std::string();
    // The file must be a day file of the folder being read: its name gives the day.
    LocalTime date = EarliestTime();
    const std::size_t nameAt = position.file.size() >= 13 ? position.file.size() - 12 : 0;
    if (valid && nameAt > 0) {
        int year = 0, month = 0, day = 0;
        if (std::sscanf(position.file.c_str() + nameAt, "%4d%2d%2d", &year, &month, &day) == 3) {
            date.year = year;
            date.month = month;
            date.day = day;
            date.hour = date.minute = date.second = date.millisecond = 0;
        }
    }
    const LocalTime today = m_clock();
    if (!valid || !IsValidRecordTime(date) || DayFileName(m_strFolder, date) != position.file) {
        Log("The saved read position is not one of the folder " + m_strFolder + " ('" + text.substr(0, 200) +
            "'); reading starts from now");
        return false;
    }
    if (DayNumber(date) > DayNumber(today)) {
        Log("The saved read position " + position.file + " lies after today; reading starts from now");
        return false;
    }
    m_bResumed = true;
    m_resumeSince = haveSince ? since : EarliestTime();
    m_bHaveNewest = haveStamp;
    m_newestStamp = stamp;
    m_nNewestCount = haveStamp ? static_cast<uint32_t>(count) : 0;
    m_newestDigests = haveStamp ? digests : std::vector<uint64_t>();
    m_strSavedPosition = text;
    if (DayNumber(date) < DayNumber(today) - kSoyalResumeMaxDays) {
        MoveToDay(DateOf(DayNumber(today) - kSoyalResumeMaxDays));
        Log("The saved read position " + position.file + " is more than " + std::to_string(kSoyalResumeMaxDays) +
            " days old; reading resumes with " + m_strPositionFile);
        return true;
    }
    MoveToDay(date);
    m_nReadPosition = static_cast<int64_t>(offset);
    m_bHaveResumeCheck = offset >= kSoyalRecordSize;
    m_nResumeCheck = check;
    // Met already, as the records before the offset are: a record with the same bytes written
    // after the offset is another one, while a replaced file read again skips these.
    for (const uint64_t digest : m_newestDigests) {
        Taken& taken = m_taken[digest];
        ++taken.taken;
        ++taken.seen;
    }
    Log("Reading resumes at byte " + std::to_string(offset) + " of " + position.file);
    return true;
}

void CAcSoyalConnector::SetPace(int32_t perSecond, int32_t milliseconds)
{
    m_nMaxPerSecond = std::max(0, perSecond);
    m_nPollMs = std::max(1, milliseconds);
}

void CAcSoyalConnector::SetFigures(CSourceFigures* figures)
{
    m_pFigures = figures ? figures : &m_ownFigures;
}

void CAcSoyalConnector::SetClock(std::function<LocalTime()> clock)
{
    m_clock = std::move(clock);
}

void CAcSoyalConnector::SetSteadyClock(std::function<SteadyTime()> clock)
{
    m_steady = std::move(clock);
}

void CAcSoyalConnector::StartReading()
{
    m_startTime = m_bResumed ? m_resumeSince : m_clock();
    // Kept before anything is handed on: a restart before the first record then still carries
    // on from this start, rather than from its own and without what was written in between.
    if (m_pStore != nullptr && !m_bResumed) {
        Position start;
        start.file = DayFileName(m_strFolder, m_clock());
        m_strStartPosition = FormatPosition(start, false);
    }
    if (m_pService)
        m_pService->SetSourceStatus(kSourceWaiting);
    m_bStopAsked = false;
    if (!IsRunning())
        StartThread();
}

void CAcSoyalConnector::StopReading()
{
    // The thread may be waiting for the folder or its pace: it must look for the command now.
    m_bStopAsked = true;
    m_watch.Wake();
    EndThread(10000, false);
    m_pFigures->SetState(SourceState::kStopped);
}

std::size_t CAcSoyalConnector::GetPendingCount()
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    return m_pending.size();
}

void CAcSoyalConnector::Log(const std::string& text)
{
    if (m_pService)
        m_pService->AddLog(FormatLocalTime(m_clock(), kTimeFormat) + text);
}

bool CAcSoyalConnector::ReadNewRecords()
{
    const LocalTime today = m_clock();
    const std::string name = DayFileName(m_strFolder, today);
    if (name != m_strPositionFile) {
        // The old day is read to its end first: what was written in its last moments counts too.
        if (!m_strPositionFile.empty()) {
            const FileRead old = ReadDayFile(m_strPositionFile);
            if (old == FileRead::kMore || old == FileRead::kHeld)
                return old == FileRead::kMore;
            // A reader that keeps its position also reads the days in between, which only a
            // restart after more than a day leaves behind; a missing day file is passed over.
            if (m_pStore != nullptr && DayNumber(m_positionDate) + 1 < DayNumber(today)) {
                MoveToDay(DateOf(DayNumber(m_positionDate) + 1));
                return true;
            }
        }
        MoveToDay(today);
    }
    return ReadDayFile(name) == FileRead::kMore;
}

void CAcSoyalConnector::MoveToDay(const LocalTime& date)
{
    m_strPositionFile = DayFileName(m_strFolder, date);
    m_positionDate = date;
    m_nReadPosition = 0;
    m_bHaveIdentity = false;
    m_bHaveResumeCheck = false;
    m_taken.clear();
}

void CAcSoyalConnector::StartFileAgain(const std::string& why)
{
    Log("Day file " + m_strPositionFile + " " + why + "; it is read again from its start");
    m_nReadPosition = 0;
    for (auto& [digest, taken] : m_taken)
        taken.seen = 0;
}

bool CAcSoyalConnector::TakenBefore(uint64_t digest)
{
    Taken& taken = m_taken[digest];
    if (++taken.seen <= taken.taken)
        return true;
    ++taken.taken;
    return false;
}

void CAcSoyalConnector::NoteHandedOn(const LocalTime& stamp, uint64_t digest)
{
    const int order = m_bHaveNewest ? Compare(stamp, m_newestStamp) : 1;
    if (order > 0) {
        m_bHaveNewest = true;
        m_newestStamp = stamp;
        m_nNewestCount = 0;
        m_newestDigests.clear();
    }
    if (order >= 0) {
        ++m_nNewestCount;
        if (m_newestDigests.size() < kSoyalMaxStampDigests)
            m_newestDigests.push_back(digest);
    }
}

void CAcSoyalConnector::NoteOpenFailure(const std::string& name, int error)
{
    if (error != ENOENT && error != ENOTDIR) {
        m_pFigures->SetState(SourceState::kFileUnreadable, name + ": " + std::strerror(error));
        return;
    }
    if (m_strFolder.empty()) {
        m_pFigures->SetState(SourceState::kFolderMissing, "no folder is set");
        return;
    }
    struct stat folder {};
    if (stat(m_strFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        m_pFigures->SetState(SourceState::kFolderMissing, m_strFolder);
    else
        m_pFigures->SetState(SourceState::kWaitingForFile, name);
}

CAcSoyalConnector::FileRead CAcSoyalConnector::ReadDayFile(const std::string& name)
{
    // Without blocking: a FIFO in the day file's place would otherwise hold the reader, and with
    // it every stop, until some writer opened it.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        NoteOpenFailure(name, errno);
        return FileRead::kNothing;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        m_pFigures->SetState(SourceState::kFileUnreadable, name + ": not a regular file");
        if (name != m_strRefusedFile) {
            m_strRefusedFile = name;
            Log("Day file " + name + " is not a regular file; it is skipped");
        }
        return FileRead::kNothing;
    }
    m_strRefusedFile.clear();
    m_pFigures->SetState(SourceState::kReading, name);
    const int64_t size = static_cast<int64_t>(status.st_size);
    // Another file under the same name (deleted and written again, perhaps to the same size), or
    // one cut shorter than what was read: read it from its start; what was sent is not sent again.
    // A file made again at once may get the old one's inode number, so the last record read must
    // also still be where it was.
    bool replaced = m_bHaveIdentity && (status.st_dev != m_fileDevice || status.st_ino != m_fileInode);
    const bool moved = replaced;
    if (!replaced && m_bHaveIdentity && m_nReadPosition >= static_cast<int64_t>(kSoyalRecordSize) &&
        size >= m_nReadPosition) {
        uint8_t check[kSoyalRecordSize];
        replaced = ReadAt(fd, check, kSoyalRecordSize, m_nReadPosition - static_cast<int64_t>(kSoyalRecordSize)) &&
                   std::memcmp(check, m_lastRecord, kSoyalRecordSize) != 0;
    } else if (!m_bHaveIdentity && m_bHaveResumeCheck && size >= m_nReadPosition) {
        uint8_t check[kSoyalRecordSize];
        replaced = ReadAt(fd, check, kSoyalRecordSize, m_nReadPosition - static_cast<int64_t>(kSoyalRecordSize)) &&
                   RecordCheck(check) != m_nResumeCheck;
    }
    m_bHaveResumeCheck = false;
    if (size < m_nReadPosition)
        StartFileAgain("is shorter than the " + std::to_string(m_nReadPosition) + " bytes read");
    else if (replaced)
        StartFileAgain(moved ? "was replaced by another file" : "was written again");
    m_bHaveIdentity = true;
    m_fileDevice = status.st_dev;
    m_fileInode = status.st_ino;

    FileRead result = FileRead::kRead;
    std::size_t accepted = 0;
    std::size_t scanned = 0;
    for (;;) {
        const int64_t available = size - m_nReadPosition;
        if (available < static_cast<int64_t>(kSoyalRecordSize))
            break;
        // A full waiting list is emptied by the pace, not by reading again at once.
        if (GetPendingCount() >= kSoyalMaxWaiting) {
            result = FileRead::kHeld;
            break;
        }
        if (accepted >= kSoyalMaxPassRecords || scanned >= kSoyalMaxScanBytes) {
            result = FileRead::kMore;
            break;
        }
        // The record before the position comes along: a record torn by a writer that stopped
        // half-way shows only against its neighbours.
        const std::size_t context = m_nReadPosition >= static_cast<int64_t>(kSoyalRecordSize) ? kSoyalRecordSize : 0;
        const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(available, 64 * 1024)) + context;
        m_buffer.resize(want);
        if (!ReadAt(fd, m_buffer.data(), want, m_nReadPosition - static_cast<int64_t>(context)))
            break;  // left as it is for the next pass
        const std::size_t tear = static_cast<std::size_t>(available % static_cast<int64_t>(kSoyalRecordSize));
        const int64_t before = m_nReadPosition;
        TakeRecords(m_buffer.data(), context, want, tear, accepted);
        scanned += want;
        if (m_nReadPosition == before)
            break;
    }
    if (m_nReadPosition >= static_cast<int64_t>(kSoyalRecordSize))
        ReadAt(fd, m_lastRecord, kSoyalRecordSize, m_nReadPosition - static_cast<int64_t>(kSoyalRecordSize));
    close(fd);
    return result;
}

bool CAcSoyalConnector::ReadAt(int fd, uint8_t* buffer, std::size_t length, int64_t offset)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, buffer + got, length - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool CAcSoyalConnector::IsPlausible(const uint8_t* record) const
{
    if (record[0] == 0)
        return false;
    const LocalTime time = RecordTime(record);
    if (!IsValidRecordTime(time))
        return false;
    const int64_t days = DayNumber(time.year, time.month, time.day) -
                         DayNumber(m_positionDate.year, m_positionDate.month, m_positionDate.day);
    return days >= -1 && days <= 1;
}

void CAcSoyalConnector::TakeRecords(const uint8_t* buffer, std::size_t context, std::size_t length, std::size_t tear,
                                    std::size_t& accepted)
{
    std::size_t at = context;
    while (at + kSoyalRecordSize <= length) {
        // A file whose end lies off the 100-byte grid may hold a torn record: a writer that
        // stopped mid-record and then went on with whole ones. From there on the grid's records
        // are the two halves of neighbours, while the records one tear further along are whole.
        // A record that makes no sense where the shifted grid holds two in a row that do, is
        // taken as the place to move to the shifted grid.
        if (tear != 0 && !IsPlausible(buffer + at)) {
            const std::size_t back = at + tear - kSoyalRecordSize;  // the first whole record after the tear
            const std::size_t ahead = at + tear;
            if (at + tear >= kSoyalRecordSize && ahead + kSoyalRecordSize <= length && IsPlausible(buffer + back) &&
                IsPlausible(buffer + ahead)) {
                Log("Day file " + m_strPositionFile + ": a torn record at byte " +
                    std::to_string(m_nReadPosition - static_cast<int64_t>(kSoyalRecordSize - tear)) +
                    "; reading goes on " + std::to_string(tear) + " bytes further");
                m_nReadPosition += static_cast<int64_t>(back) - static_cast<int64_t>(at);
                return;  // the next round reads from the shifted grid, with the file's end on it
            }
        }
        TakeRecord(buffer + at, accepted);
        at += kSoyalRecordSize;
        m_nReadPosition += static_cast<int64_t>(kSoyalRecordSize);
    }
}

void CAcSoyalConnector::TakeRecord(const uint8_t* bytes, std::size_t& accepted)
{
    if (bytes[0] == 0)
        return;
    const LocalTime stamp = RecordTime(bytes);
    // A record whose date bytes form no date is damaged; it is skipped like an old one, since no
    // start moment could ever tell whether it was delivered before. A record has whole seconds:
    // one of the start's own second may have been written after the start, so it comes.
    LocalTime startSecond = m_startTime;
    startSecond.millisecond = 0;
    if (!IsValidRecordTime(stamp) || Compare(stamp, startSecond) < 0)
        return;
    const uint64_t digest = RecordCheck(bytes);
    if (TakenBefore(digest))
        return;
    MetadataRecord record;
    DecodeRecord(bytes, record);
    LogRecord(record);
    m_pFigures->AddRead(1, stamp);
    ++accepted;
    Position after;
    after.check = digest;
    if (m_pStore != nullptr) {
        after.file = m_strPositionFile;
        after.offset = m_nReadPosition + static_cast<int64_t>(kSoyalRecordSize);
    }
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_pending.push_back(Pending{std::move(record), m_steady(), std::move(after)});
}

void CAcSoyalConnector::UpdateWaiting()
{
    // Caller holds the pending lock.
    m_pFigures->SetWaiting(m_pending.size(), m_pending.empty() ? SteadyTime{} : m_pending.front().readAt);
}

std::size_t CAcSoyalConnector::DeliverDue()
{
    if (!m_strStartPosition.empty()) {
        m_strSavedPosition = std::move(m_strStartPosition);
        m_strStartPosition.clear();
        m_pStore->SavePosition(m_strSavedPosition);
    }
    std::size_t delivered = 0;
    Position handed;  // after the last record handed on
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (!m_pending.empty() && m_nMaxPerSecond == 0) {
            if (m_pBatchCallback != nullptr && m_pBatchContext != nullptr) {
                std::vector<MetadataRecord> batch;
                batch.reserve(m_pending.size());
                for (Pending& pending : m_pending) {
                    NoteHandedOn(pending.record.time, pending.after.check);
                    batch.push_back(std::move(pending.record));
                }
                handed = std::move(m_pending.back().after);
                m_pBatchCallback(batch, m_pBatchContext);
                delivered = m_pending.size();
                m_pending.clear();
            } else {
                handed = std::move(m_pending.back().after);
                for (; !m_pending.empty(); m_pending.pop_front(), ++delivered) {
                    MetadataRecord& record = m_pending.front().record;
                    NoteHandedOn(record.time, m_pending.front().after.check);
                    if (m_pContext != nullptr && m_pCallback != nullptr)
                        m_pCallback(record, m_pContext);
                }
            }
        } else if (!m_pending.empty()) {
            const SteadyTime now = m_steady();
            if (now >= m_nextDelivery) {
                MetadataRecord& record = m_pending.front().record;
                NoteHandedOn(record.time, m_pending.front().after.check);
                if (m_pContext != nullptr && m_pCallback != nullptr)
                    m_pCallback(record, m_pContext);
                handed = std::move(m_pending.front().after);
                m_pending.pop_front();
                delivered = 1;
                // Counted from this delivery, not from when the last was due: a reader that slept
                // through its turn does not make up for it with a burst.
                m_nextDelivery = now + std::chrono::microseconds(1000000 / m_nMaxPerSecond);
            }
        }
        if (delivered > 0)
            m_pFigures->AddSent(delivered);
        UpdateWaiting();
    }
    // Outside the pending lock: the store may wait for a disk.
    if (delivered > 0 && m_pStore != nullptr && !handed.file.empty()) {
        m_strSavedPosition = FormatPosition(handed, true);
        m_pStore->SavePosition(m_strSavedPosition);
    }
    return delivered;
}

uint32_t CAcSoyalConnector::MillisecondsToNextDelivery()
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    if (m_pending.empty())
        return UINT32_MAX;
    if (m_nMaxPerSecond == 0)
        return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_nextDelivery - m_steady()).count() + 1;
    return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

void CAcSoyalConnector::LogRecord(const MetadataRecord& record)
{
    if (m_pService)
        m_pService->AddLog(FormatLocalTime(m_clock(), kTimeFormat) + record.strText);
}

int32_t CAcSoyalConnector::ThreadMain()
{
    std::string watched;
    int32_t command = 0;
    for (;;) {
        if (PeekCommand(&command)) {
            ReplyCommand(0);
            if (command == 0)
                return 0;
        }
        // A folder that is not there yet, or went away, is watched once it is back; until then
        // the periodic look finds its files.
        if (!m_watch.IsWatching() || watched != m_strFolder)
            watched = m_watch.Watch(m_strFolder) ? m_strFolder : std::string();
        const bool more = ReadNewRecords();
        DeliverDue();
        m_pFigures->AddPass();
        if (m_bStopAsked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const uint32_t wait = more ? 0 : std::min(static_cast<uint32_t>(m_nPollMs), MillisecondsToNextDelivery());
        if (wait > 0)
            m_watch.Wait(wait);
    }
}

}  // namespace qv
