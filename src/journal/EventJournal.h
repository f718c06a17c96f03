// The event journal: every record the service numbered, kept on disk for a while so that a client
// that was away can be sent what it missed, and where the source stopped reading.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/EventClass.h"
#include "model/MetadataRecord.h"
#include "model/ReadPosition.h"
#include "platform/ThreadOwner.h"

namespace qv {

inline constexpr uint64_t kDefaultJournalMaxRecords = 1000000;
inline constexpr uint32_t kDefaultJournalMaxAgeDays = 30;
inline constexpr uint32_t kMaxJournalAgeDays = 36500;
inline constexpr const char* kDefaultJournalFile = "journal.sqlite3";
// Records waiting for the disk beyond this mean the disk cannot keep up: the journal gives up
// rather than hold the memory or slow the source.
inline constexpr std::size_t kMaxJournalBacklog = 200000;

struct JournalSettings {
    std::string strPath;
    uint64_t nMaxRecords = kDefaultJournalMaxRecords;  // at least 1
    uint32_t nMaxAgeDays = kDefaultJournalMaxAgeDays;  // at least 1
    // Reads the class of records stored before the journal kept it; none reads them as other.
    BlockClassifier classifyOld = nullptr;
};

// One journalled record.
struct JournalEntry {
    uint64_t nSequence = 0;
    int64_t nTimeMs = 0;  // when the service took it, milliseconds since 1970 (UTC)
    int32_t nDeviceId = -1;
    std::string strDeviceName;
    std::string strText;
    EventClass eClass = EventClass::kOther;
    int32_t nCode = -1;
};

// Writes on a thread of its own fed by a queue, one transaction a batch, so that Append never
// waits on the disk. A journal that cannot be opened, read or written says so once through the
// report function and from then on takes nothing: the live stream goes on without it.
//
// Threads: Append and SavePosition on the source's thread (inside the service's PushRecords);
// Read, Flush, Pin, Unpin, FirstHeld and the figures on any thread; Open and Close on the
// owner's thread, Close before the journal goes. Report is called on whichever thread met the
// fault, at most once.
class CEventJournal : public IReadPositionStore {
public:
    // Milliseconds since 1970 (UTC). Injectable for tests of the age bound.
    using Clock = std::function<int64_t()>;
    using Report = std::function<void(const std::string&)>;

    CEventJournal(JournalSettings settings, Report report, Clock clock = {});
    ~CEventJournal() override;
    CEventJournal(const CEventJournal&) = delete;
    CEventJournal& operator=(const CEventJournal&) = delete;

    // Owner's thread, once. Opens (or creates) the file in WAL mode and starts the writer; false,
    // reported, when the file cannot be used.
    bool Open();
    // Owner's thread. Writes what is queued, then stops the writer. Idempotent.
    void Close();

    // Any thread. The file, as the settings name it.
    const std::string& Path() const { return m_settings.strPath; }
    // Any thread. False once the journal failed or before it opened.
    bool IsWorking() const { return m_bWorking.load(); }

    // Source thread; never blocks on the disk. Numbers must rise, except after a restart that
    // reads records again from a saved position: a number written again replaces its record.
    void Append(uint64_t sequence, const MetadataRecord& record);
    // Source thread. Committed together with the records appended before it.
    void SavePosition(const std::string& position) override;
    // Any thread. The last committed position; empty when none was.
    std::string LoadPosition() override;
    // Any thread. The number of the last record appended before the committed position, 0 when
    // none: a source that reads again from the position numbers again from there.
    uint64_t PositionSequence();
    // Any thread. The highest number committed or queued; 0 when none.
    uint64_t LastSequence() const { return m_nLast.load(); }
    // Any thread. The lowest number held (or queued), 0 when the journal holds nothing.
    uint64_t FirstHeld();
    // Source thread (inside the service's PushRecords), or the owner's before records come.
    // Numbers `first` to `last` were handed out but never reached this journal (it was restored
    // from an older copy, or its last records were lost with the process): kept with the records,
    // so that a resume over them is told, in this run and the next.
    void AddGap(uint64_t first, uint64_t last);
    // Any thread. The ranges of numbers that were handed out and are not held, within the
    // records held, in rising order.
    std::vector<std::pair<uint64_t, uint64_t>> Gaps();

    // Any thread. Waits until everything appended before the call is committed, at most
    // `milliseconds`; false when it was not (time-out or failure).
    bool Flush(uint32_t milliseconds);
    // Any thread. Records numbered above `after` and at most `upTo`, in order, at most `limit`
    // of them, appended to `out`; false when the journal cannot be read. Reads committed records
    // only: Flush first for what was just appended.
    bool Read(uint64_t after, uint64_t upTo, std::size_t limit, std::vector<JournalEntry>& out);

    // Tests: from the `reads`-th Read on (1 is the next), reading fails as a damaged disk's would.
    void FailReadsFrom(uint64_t reads) { m_nFailReadsFrom = m_nReads.load() + reads; }

    // Any thread. Keeps records numbered `from` and above from being pruned until Unpin, so that
    // a replay finds what FirstHeld promised. Returns the pin for Unpin.
    uint64_t Pin(uint64_t from);
    void Unpin(uint64_t pin);

    // Any thread. Whether the file at `path` could serve as a journal: it opens read and write
    // and passes a quick integrity check, or it does not exist yet and its folder is writable.
    // False with `problem` saying why.
    static bool Check(const std::string& path, std::string& problem);

private:
    struct Item {
        uint64_t nSequence = 0;  // of the record; for a position, the last one appended before it
        int64_t nTimeMs = 0;
        int32_t nDeviceId = -1;
        bool bPosition = false;
        bool bGap = false;  // numbers nSequence to nGapLast were never written
        uint64_t nGapLast = 0;
        EventClass eClass = EventClass::kOther;
        int32_t nCode = -1;
        std::string strDeviceName;
        std::string strText;  // the block, or the position
    };
    struct Database;

    void WriterMain();
    bool WriteBatch(const std::vector<Item>& batch);
    // Writer thread: drops what the bounds no longer allow; false on a fault.
    bool Prune();
    // Under m_pinLock: the lowest number the count bound keeps, the last being `last`.
    uint64_t CountBoundLocked(uint64_t last) const;
    void Fail(const std::string& reason);
    int64_t Now() const;

    const JournalSettings m_settings;
    const Report m_report;
    const Clock m_clock;

    std::unique_ptr<Database> m_writeDb;  // writer thread only (and Open)
    CThreadOwner m_writerThread;
    int m_nLockFd = -1;     // the file, locked while open (owner's thread)
    std::mutex m_readLock;  // guards m_readDb
    std::unique_ptr<Database> m_readDb;

    std::atomic<bool> m_bWorking{false};
    std::atomic<bool> m_bReported{false};
    std::thread m_writer;

    // Guards the queue and the counters below it.
    std::mutex m_queueLock;
    std::condition_variable m_queueWake;  // the writer: work, or stop
    std::condition_variable m_doneWake;   // Flush: a batch was committed
    std::vector<Item> m_queue;
    std::size_t m_nQueuedRecords = 0;
    uint64_t m_nQueuedItems = 0;     // every item ever queued
    uint64_t m_nCommittedItems = 0;  // every item committed (or dropped by a failure)
    uint64_t m_nLastAppended = 0;
    bool m_bStop = false;

    std::atomic<uint64_t> m_nLast{0};
    // Writer thread: the highest number committed. Pruning counts from it, not from what was
    // appended, or it would delete below records still on their way and leave those for good.
    uint64_t m_nWrittenLast = 0;

    // Guards the pins and changes of the lowest number held.
    std::mutex m_pinLock;
    std::map<uint64_t, uint64_t> m_pins;  // pin -> from
    uint64_t m_nNextPin = 1;
    std::atomic<uint64_t> m_nFirst{0};                  // 0: nothing held; written under m_pinLock
    std::vector<std::pair<uint64_t, uint64_t>> m_gaps;  // under m_pinLock

    std::mutex m_positionLock;
    std::string m_strPosition;
    uint64_t m_nPositionSequence = 0;

    int64_t m_nLastAgePrune = 0;  // writer thread
    // Writer thread. The age bound's last answer: the first record young enough to stay, and
    // when it gets too old. Until then, or until that record goes for another reason, asking
    // again would find the same, so an idle writer leaves the database alone.
    uint64_t m_nAgeKept = 0;
    int64_t m_nAgeDueAt = 0;
    std::atomic<uint64_t> m_nReads{0};
    std::atomic<uint64_t> m_nFailReadsFrom{0};  // 0: never
};

}  // namespace qv
