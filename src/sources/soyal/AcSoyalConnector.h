// Follows the day files a Soyal 701 Server writes: it reads what was appended to today's file as
// soon as the folder says it changed (and on a periodic look besides), decodes the 100-byte
// records into metadata blocks, and hands the blocks stamped from the start of reading on to a
// callback, at most as fast as its pace allows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "model/MetadataRecord.h"
#include "model/ReadPosition.h"
#include "model/SourceFigures.h"
#include "model/SourceHost.h"
#include "platform/FolderWatch.h"
#include "platform/VoThread.h"
#include "service/SettingsTable.h"
#include "sources/SourceRecordCallback.h"
#include "sources/soyal/AcSoyalBlocks.h"

namespace qv {

// Records handed on in one pass without a limit, and records kept in memory while the pace holds
// them back; beyond either the rest stays in the day file until there is room.
inline constexpr std::size_t kSoyalMaxPassRecords = 10240;
inline constexpr std::size_t kSoyalMaxWaiting = 10240;
// Bytes looked at in one pass: old records are skipped at disk speed, but a stop still comes soon.
inline constexpr std::size_t kSoyalMaxScanBytes = 16u << 20;
// How far back a resumed reader goes: a position in an older day file resumes with the day file
// of this many days ago, from its start, so that a bridge left off for long does not bury its
// subscribers under years of records.
inline constexpr int kSoyalResumeMaxDays = 31;

class CAcSoyalConnector : public CVoThread {
public:
    // `service` receives the log lines and the source status; null in tests that need neither.
    explicit CAcSoyalConnector(ISourceHost* service);
    // Stops reading; undelivered blocks are dropped.
    ~CAcSoyalConnector() override;

    // Controller thread, while stopped.
    virtual void SetCallback(SourceRecordCallback callback, void* context);
    // Controller thread, while stopped. Without a limit, everything a pass read goes here at once
    // (when set) rather than record by record through the callback.
    void SetBatchCallback(SourceBatchCallback callback, void* context);
    bool SetFolder(const std::string& folder);
    const std::string& GetFolder() const { return m_strFolder; }
    // Controller thread, while stopped. At most `perSecond` records a second (0: no limit), and a
    // look at the day file every `milliseconds` even when the folder sends no change notification.
    void SetPace(int32_t perSecond, int32_t milliseconds);
    // Controller thread, while stopped. Where the figures are counted; the reader's own otherwise.
    void SetFigures(CSourceFigures* figures);
    CSourceFigures& GetFigures() { return *m_pFigures; }
    // Controller thread, while stopped. Where the position after the last record handed on is
    // kept, right after each handing on; none (the default) keeps it nowhere. With a store the
    // reader also reads every day file between an old day and today, not only the old day's rest.
    void SetPositionStore(IReadPositionStore* store);
    // Controller thread, while stopped, after SetFolder. Carries on from a position the store was
    // given: the rest of that day file, then each later day file up to today, every record
    // whatever its stamp. False (reading starts as without it, the reason logged) when the text
    // is empty, no position, of another folder, or of a day after today.
    bool ResumeFrom(const std::string& position);
    // The position after the last record handed on, as the store is given it; empty before any.
    // Reading thread or a stopped reader.
    std::string GetSavedPosition() const { return m_strSavedPosition; }

    // Controller thread. Records stamped before this moment's second are never delivered, unless
    // reading resumes from a position. Keeps the read position and the pending blocks.
    void StartReading();
    // Controller thread. Returns once the reading thread has stopped.
    void StopReading();

    // The clocks the reader reads: local time (dates of day files, the start moment, log stamps)
    // and the steady clock of the pace and of the figures. Controller thread, while stopped; tests
    // use them to cross midnight, stamp records around the start and step the pace.
    void SetClock(std::function<LocalTime()> clock);
    void SetSteadyClock(std::function<SteadyTime()> clock);

    // "%s/%04d%02d%02d.msg"
    static std::string DayFileName(const std::string& folder, const LocalTime& date);

    // Reading thread (or a test with no thread). The two halves of one pass: reading returns true
    // when more is there to read at once; delivering hands on what the pace allows now.
    bool ReadNewRecords();
    std::size_t DeliverDue();

    // Reading thread or a stopped reader.
    int64_t GetReadPosition() const { return m_nReadPosition; }
    std::size_t GetPendingCount();

protected:
    int32_t ThreadMain() override;

private:
    // Where reading stands right after a record: what a restart needs to carry on from there.
    struct Position {
        std::string file;  // empty: no position kept (no store)
        int64_t offset = 0;
        uint64_t check = 0;  // digest of the record before the offset, to tell a replaced file
    };
    struct Pending {
        MetadataRecord record;
        SteadyTime readAt;
        Position after;
    };
    // kMore: more to read at once; kHeld: more to read once the pace has made room.
    enum class FileRead { kNothing, kRead, kMore, kHeld };

    FileRead ReadDayFile(const std::string& name);
    // Another file under the day file's name than the one read before, or the file cut shorter
    // than what was read: reading starts again from its start. Then remembers which file it is.
    void StartAgainIfReplaced(int fd, dev_t device, ino_t inode, int64_t size);
    // Says why a day file could not be opened: no folder, no file yet, or no right to read it.
    void NoteOpenFailure(const std::string& name, int error);
    // The records of `buffer` (which starts `context` bytes before the read position) up to
    // `length`; `tear` is how far the file's end lies off the 100-byte grid. Moves the position.
    void TakeRecords(const uint8_t* buffer, std::size_t context, std::size_t length, std::size_t tear,
                     std::size_t& accepted);
    void TakeRecord(const uint8_t* record, std::size_t& accepted);
    bool IsPlausible(const uint8_t* record) const;
    // The whole of `length` bytes at `offset`, or false.
    static bool ReadAt(int fd, uint8_t* buffer, std::size_t length, int64_t offset);
    // `why` completes the log line "Day file NAME ...".
    void StartFileAgain(const std::string& why);
    void MoveToDay(const LocalTime& date);
    // True when a record with these bytes was taken before and this reading of the file from its
    // start has not yet met as many as were taken; otherwise counts it as taken now.
    bool TakenBefore(uint64_t digest);
    // Reading thread: `stamp` and `digest` of a record as it is handed on.
    void NoteHandedOn(const LocalTime& stamp, uint64_t digest);
    // With `afterRecord`, the newest stamp handed on and its records come along.
    std::string FormatPosition(const Position& position, bool afterRecord) const;
    void UpdateWaiting();
    uint32_t MillisecondsToNextDelivery();
    void LogRecord(const MetadataRecord& record);
    void Log(const std::string& text);

    ISourceHost* m_pService;
    SourceRecordCallback m_pCallback = nullptr;
    void* m_pContext = nullptr;
    SourceBatchCallback m_pBatchCallback = nullptr;
    void* m_pBatchContext = nullptr;
    std::mutex m_pendingLock;
    std::deque<Pending> m_pending;
    std::string m_strFolder;
    LocalTime m_startTime{};
    int32_t m_nMaxPerSecond = kSoyalDefaultMaxEventsPerSecond;
    int32_t m_nPollMs = kSoyalDefaultPollIntervalMs;
    SteadyTime m_nextDelivery{};

    // The day file being read: its name and date, how far it was read, and which file it is.
    int64_t m_nReadPosition = 0;
    std::string m_strPositionFile;
    LocalTime m_positionDate{};
    bool m_bHaveIdentity = false;
    dev_t m_fileDevice = 0;
    ino_t m_fileInode = 0;
    uint8_t m_lastRecord[kSoyalRecordSize] = {};  // the 100 bytes before the read position
    std::string m_strRefusedFile;                 // the day file last told to be no regular file
    // A resumed position's file is told apart from another under its name by this alone: the
    // identity of the file read before is not known across a restart.
    bool m_bHaveResumeCheck = false;
    uint64_t m_nResumeCheck = 0;
    bool m_bResumed = false;
    LocalTime m_resumeSince{};
    std::string m_strStartPosition;  // to be kept before the first record is handed on
    IReadPositionStore* m_pStore = nullptr;
    std::string m_strSavedPosition;
    std::vector<uint8_t> m_buffer;

    // The records taken from the day file being read, by the digest of their bytes: how many
    // were taken, and how many the current reading of the file from its start has met. A file
    // read again from its start (replaced, or cut shorter) skips a record only while fewer with
    // its bytes were met than taken: what was sent never comes again, and whatever else the
    // file holds, whatever its stamp, does.
    struct Taken {
        uint32_t taken = 0;
        uint32_t seen = 0;
    };
    std::unordered_map<uint64_t, Taken> m_taken;

    // The newest stamp handed on, how many records carried it and the digests of the first
    // kSoyalMaxStampDigests of them: all that the read position can tell a restart, which finds
    // the file replaced, about what was sent.
    bool m_bHaveNewest = false;
    LocalTime m_newestStamp{};
    uint32_t m_nNewestCount = 0;
    std::vector<uint64_t> m_newestDigests;

    CFolderWatch m_watch;
    std::atomic<bool> m_bStopAsked{false};
    CSourceFigures m_ownFigures;
    CSourceFigures* m_pFigures = &m_ownFigures;
    std::function<LocalTime()> m_clock;
    std::function<SteadyTime()> m_steady;
};

}  // namespace qv
