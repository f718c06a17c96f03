// Following the day files of a Soyal 701 Server: reading, the read position, and the pace.
// The record layout and block format are in AcSoyalBlocks, the position's text in AcSoyalPosition.
#include "sources/soyal/AcSoyalConnector.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "sources/soyal/AcSoyalBlocks.h"
#include "sources/soyal/AcSoyalPosition.h"

namespace qv {

namespace {

// Before every record: a resumed reader lets each record through the start-moment test.
LocalTime EarliestTime()
{
    LocalTime time;
    time.year = 0;
    return time;
}

}  // namespace

std::string CAcSoyalConnector::DayFileName(const std::string& folder, const LocalTime& date)
{
    char name[32];
    std::snprintf(name, sizeof name, "/%04d%02d%02d.msg", date.year, date.month, date.day);
    return folder + name;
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

std::string CAcSoyalConnector::FormatPosition(const Position& position, bool afterRecord) const
{
    SoyalPosition text;
    text.offset = position.offset;
    text.check = position.check;
    text.haveNewest = afterRecord && m_bHaveNewest;
    if (text.haveNewest) {
        text.newest = m_newestStamp;
        text.newestCount = m_nNewestCount;
        text.newestDigests = m_newestDigests;
    }
    text.haveSince = m_startTime.year > 0;
    text.since = m_startTime;
    text.file = position.file;
    return FormatSoyalPosition(text);
}

bool CAcSoyalConnector::ResumeFrom(const std::string& text)
{
    if (text.empty())
        return false;
    SoyalPosition position;
    const bool valid = ParseSoyalPosition(text, position);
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
    if (!valid || !IsValidLocalTime(date) || DayFileName(m_strFolder, date) != position.file) {
        Log("The saved read position is not one of the folder " + m_strFolder + " ('" + text.substr(0, 200) +
            "'); reading starts from now");
        return false;
    }
    if (DayNumber(date) > DayNumber(today)) {
        Log("The saved read position " + position.file + " lies after today; reading starts from now");
        return false;
    }
    m_bResumed = true;
    m_resumeSince = position.haveSince ? position.since : EarliestTime();
    m_bHaveNewest = position.haveNewest;
    m_newestStamp = position.newest;
    m_nNewestCount = position.newestCount;
    m_newestDigests = std::move(position.newestDigests);
    m_strSavedPosition = text;
    if (DayNumber(date) < DayNumber(today) - kSoyalResumeMaxDays) {
        MoveToDay(DateOfDayNumber(DayNumber(today) - kSoyalResumeMaxDays));
        Log("The saved read position " + position.file + " is more than " + std::to_string(kSoyalResumeMaxDays) +
            " days old; reading resumes with " + m_strPositionFile);
        return true;
    }
    MoveToDay(date);
    m_nReadPosition = position.offset;
    m_bHaveResumeCheck = position.offset >= static_cast<int64_t>(kSoyalRecordSize);
    m_nResumeCheck = position.check;
    // Met already, as the records before the offset are: a record with the same bytes written
    // after the offset is another one, while a replaced file read again skips these.
    for (const uint64_t digest : m_newestDigests) {
        Taken& taken = m_taken[digest];
        ++taken.taken;
        ++taken.seen;
    }
    Log("Reading resumes at byte " + std::to_string(position.offset) + " of " + position.file);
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
                MoveToDay(DateOfDayNumber(DayNumber(m_positionDate) + 1));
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
    const int order = m_bHaveNewest ? CompareLocalTime(stamp, m_newestStamp) : 1;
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

void CAcSoyalConnector::StartAgainIfReplaced(int fd, dev_t device, ino_t inode, int64_t size)
{
    // Another file under the same name (deleted and written again, perhaps to the same size), or
    // one cut shorter than what was read: read it from its start; what was sent is not sent again.
    // A file made again at once may get the old one's inode number, so the last record read must
    // also still be where it was.
    bool replaced = m_bHaveIdentity && (device != m_fileDevice || inode != m_fileInode);
    const bool moved = replaced;
    if (!replaced && m_bHaveIdentity && m_nReadPosition >= static_cast<int64_t>(kSoyalRecordSize) &&
        size >= m_nReadPosition) {
        uint8_t check[kSoyalRecordSize];
        replaced = ReadAt(fd, check, kSoyalRecordSize, m_nReadPosition - static_cast<int64_t>(kSoyalRecordSize)) &&
                   std::memcmp(check, m_lastRecord, kSoyalRecordSize) != 0;
    } else if (!m_bHaveIdentity && m_bHaveResumeCheck && size >= m_nReadPosition) {
        uint8_t check[kSoyalRecordSize];
        replaced = ReadAt(fd, check, kSoyalRecordSize, m_nReadPosition - static_cast<int64_t>(kSoyalRecordSize)) &&
                   SoyalRecordDigest(check) != m_nResumeCheck;
    }
    m_bHaveResumeCheck = false;
    if (size < m_nReadPosition)
        StartFileAgain("is shorter than the " + std::to_string(m_nReadPosition) + " bytes read");
    else if (replaced)
        StartFileAgain(moved ? "was replaced by another file" : "was written again");
    m_bHaveIdentity = true;
    m_fileDevice = device;
    m_fileInode = inode;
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
    StartAgainIfReplaced(fd, status.st_dev, status.st_ino, size);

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
    if (!IsValidLocalTime(time))
        return false;
    const int64_t days = DayNumber(time) - DayNumber(m_positionDate);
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
    if (!IsValidLocalTime(stamp) || CompareLocalTime(stamp, startSecond) < 0)
        return;
    const uint64_t digest = SoyalRecordDigest(bytes);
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
