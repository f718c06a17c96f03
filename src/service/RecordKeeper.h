// The record keeper: the numbers records are handed out under, the journal that keeps them, the
// source's read position committed with them, and what a resume can be sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "journal/EventJournal.h"
#include "model/MetadataRecord.h"
#include "service/SequenceMark.h"
#include "service/SequenceReserve.h"

namespace qv {

struct RecordKeepingSettings {
    std::string strFolder;  // where the numbering's files are, and a relative journal file
    bool bJournal = true;
    std::string strJournalFile = kDefaultJournalFile;
    uint64_t nMaxRecords = kDefaultJournalMaxRecords;
    uint32_t nMaxAgeDays = kDefaultJournalMaxAgeDays;
    CEventJournal::Clock clock;             // tests; empty for the system's
    BlockClassifier classifyOld = nullptr;  // the source kind's, for records journalled without a class
};

// What a client that asked to resume after a number is sent, besides the live records.
struct ResumePlan {
    std::string strGapLines;  // the reply's "Resume-Gap:" lines, each with its CR LF
    bool bReplay = false;     // journalled records numbered above nAfter, up to nUpTo, come first
    uint64_t nAfter = 0;
    uint64_t nUpTo = 0;
    uint64_t nPin = 0;  // holds them against pruning; Unpin once the replay is done
};

// A number handed out names one record for ever: across kills, lagging disks, restored or lost
// journals. The reservation in the state file is on disk before a number under it is used, the
// mapped mark knows the exact last one within a boot, and a journal that lacks numbers that were
// handed out keeps them as a gap that a resume is told of.
//
// Threads: every operation but Journal(), Unpin, ReadAll and SavePosition runs under the caller's
// lock (the service's session lock), which orders the numbers; those four may run on any thread
// once Open returned (SavePosition on the source's). Faults
// are told through `report`, once each, on the thread that met them; `missing` is told how many
// handed-out numbers the journal lacked when the run began.
class CRecordKeeper {
public:
    using Report = std::function<void(const std::string&)>;
    using Missing = std::function<void(uint64_t)>;

    CRecordKeeper(Report report, Missing missing) : m_report(std::move(report)), m_missing(std::move(missing)) {}
    ~CRecordKeeper() { Close(); }
    CRecordKeeper(const CRecordKeeper&) = delete;
    CRecordKeeper& operator=(const CRecordKeeper&) = delete;

    // Once, before any number is taken: finds where the numbering goes on, opening the journal
    // when it is on. Without it, numbers start at 1 and nothing is kept (tests, tools).
    void Open(const RecordKeepingSettings& settings);
    // Once the source is gone: what was pushed is written, and the exact next number is on disk.
    void Close();

    // The number of the next record, which goes to the journal under it.
    uint64_t Take(const MetadataRecord& record);
    // The number of the last record taken; 0 before the first.
    uint64_t Last() const { return m_nLast; }
    // The journal, or null when it is off; it may have failed since (IsWorking). Lives as long as
    // the keeper once opened.
    CEventJournal* Journal() const { return m_pJournal.get(); }
    // What a client resuming after `after` is sent, the records numbered up to now being the
    // replay's and every later one live.
    ResumePlan PlanResume(uint64_t after);
    // Any thread: the replay is done (or abandoned).
    void Unpin(uint64_t pin);
    // Any thread once opened. Hands `visit` every journalled record numbered above `after`, in
    // order, `chunk` read at a time, until it answers false; false when there is no working
    // journal or it cannot be read. Waits up to `flushMs` for records still on their way to it.
    bool ReadAll(uint64_t after, uint32_t flushMs, std::size_t chunk,
                 const std::function<bool(uint64_t sequence, const MetadataRecord& record)>& visit);

    // The journal's committed position; numbering goes on from the records before it, so records
    // read again keep their numbers. Empty without a working journal.
    std::string LoadPosition();
    void SavePosition(const std::string& position);

private:
    // Before the first number of a run: a journal that ends below the numbers handed out keeps the
    // missing ones as a gap, said once.
    void RecordJournalGap();
    void Reserve(uint64_t sequence);
    std::string GapLines(uint64_t after, uint64_t replayAfter, uint64_t upTo) const;

    const Report m_report;
    const Missing m_missing;
    bool m_bOpened = false;
    bool m_bClosed = false;
    uint64_t m_nLast = 0;
    bool m_bAnyTaken = false;  // a record was numbered in this run
    // Numbers below this may have been handed out before this run.
    uint64_t m_nFloor = 1;
    uint64_t m_nReservedUpTo = 0;   // numbers below this are covered by the state file
    uint64_t m_nStoredReserve = 0;  // the reservation on disk, never lowered
    bool m_bReserveFailed = false;
    bool m_bReserveJournalled = false;
    // The last run kept a working journal to its end, so a source that reads again from its
    // committed position may number again from there.
    bool m_bNumbersFromJournal = false;
    // Numbers handed out before this run that the journal does not hold; first > last for none.
    uint64_t m_nGapFirst = 1;
    uint64_t m_nGapLast = 0;
    std::unique_ptr<CSequenceReserve> m_pReserve;
    std::unique_ptr<CSequenceMark> m_pMark;
    std::unique_ptr<CEventJournal> m_pJournal;
};

}  // namespace qv
