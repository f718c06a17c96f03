// The record keeper: numbering, its files, the journal, and the resume arithmetic.
#include "service/RecordKeeper.h"

#include <algorithm>
#include <climits>

namespace qv {

void CRecordKeeper::Open(const RecordKeepingSettings& settings)
{
    if (m_bOpened)
        return;
    m_bOpened = true;
    const auto inFolder = [&](const std::string& name) {
        return name.empty() || name[0] == '/' || settings.strFolder.empty() ? name : settings.strFolder + "/" + name;
    };
    m_pReserve = std::make_unique<CSequenceReserve>(inFolder(kSequenceStateFile));
    uint64_t nextFree = 1;
    bool journalled = false;
    if (!m_pReserve->Load(nextFree, journalled))
        m_report("the sequence state file '" + m_pReserve->Path() +
                 "' cannot be read; numbers go on from what the journal holds, or from 1");
    m_nStoredReserve = nextFree;
    m_pMark = std::make_unique<CSequenceMark>(inFolder(kSequenceMarkFile));
    uint64_t given = 0;
    // Within this boot the mark is exact; after a power loss only the reservation, which was on
    // disk before any number under it was used, can be trusted.
    uint64_t next = m_pMark->Open(given) ? given + 1 : nextFree;
    if (settings.bJournal) {
        JournalSettings journal;
        journal.strPath = inFolder(settings.strJournalFile);
        journal.nMaxRecords = std::max<uint64_t>(settings.nMaxRecords, 1);
        journal.nMaxAgeDays = std::max<uint32_t>(settings.nMaxAgeDays, 1);
        journal.classifyOld = settings.classifyOld;
        m_pJournal = std::make_unique<CEventJournal>(journal, m_report, settings.clock);
        if (m_pJournal->Open()) {
            const uint64_t last = m_pJournal->LastSequence();
            // A number handed out is never handed out again, whatever the journal's file went
            // through: numbers the journal lacks are a gap. Only a source that reads again from
            // the journal's committed position may number again below the mark (LoadPosition):
            // it gives the same records the same numbers.
            m_bNumbersFromJournal = journalled && last != 0;
            if (last + 1 < next) {
                m_nGapFirst = last + 1;
                m_nGapLast = next - 1;
            }
            next = std::max(next, last + 1);
        }
    }
    m_nFloor = next;
    m_nLast = next - 1;
    m_pMark->Start(m_nLast);
    m_nReservedUpTo = 0;  // the first record writes a reservation
}

void CRecordKeeper::Close()
{
    if (!m_bOpened || m_bClosed)
        return;
    m_bClosed = true;
    const bool journalled = m_pJournal && m_pJournal->IsWorking();
    // What the source pushed last is written before the journal goes.
    if (m_pJournal)
        m_pJournal->Close();
    // A clean end knows its last number exactly: the next run goes on right after it rather than
    // after the reservation, so a client is never told of numbers nobody was given.
    const uint64_t next = std::max(m_nFloor, m_nLast + 1);
    if (m_pReserve->Store(next, journalled))
        m_nStoredReserve = next;
}

void CRecordKeeper::RecordJournalGap()
{
    if (m_nGapFirst > m_nGapLast || !m_pJournal || !m_pJournal->IsWorking())
        return;
    // Below the first record held, the gap is told without being kept.
    if (m_nGapFirst > 1)
        m_pJournal->AddGap(m_nGapFirst, m_nGapLast);
    if (m_missing)
        m_missing(m_nGapLast - m_nGapFirst + 1);
    const std::string holds =
        m_nGapFirst > 1 ? "ends at number " + std::to_string(m_nGapFirst - 1) : std::string("holds no record");
    m_report("the event journal '" + m_pJournal->Path() + "' is older than the numbers handed out: it " + holds +
             ", and numbers up to " + std::to_string(m_nGapLast) +
             " were handed out (an older copy was put back, the file was lost, or its last records were lost when "
             "the bridge was stopped); numbers go on from " +
             std::to_string(m_nGapLast + 1) + ", and a client resuming over " + std::to_string(m_nGapFirst) + "-" +
             std::to_string(m_nGapLast) + " is told they are missing");
}

void CRecordKeeper::Reserve(uint64_t sequence)
{
    const bool journalled = m_pJournal && m_pJournal->IsWorking();
    // The block is on disk before its first number is used; and once the journal fails, a
    // restart must no longer take its numbers for the whole truth.
    if (sequence < m_nReservedUpTo && journalled == m_bReserveJournalled)
        return;
    m_nReservedUpTo = std::max(sequence + kSequenceBlock, m_nStoredReserve);
    m_bReserveJournalled = journalled;
    if (m_pReserve->Store(m_nReservedUpTo, journalled)) {
        m_nStoredReserve = m_nReservedUpTo;
    } else if (!m_bReserveFailed) {
        m_bReserveFailed = true;
        m_report("the sequence state file '" + m_pReserve->Path() +
                 "' cannot be written; after a restart without the journal, numbers may repeat");
    }
}

uint64_t CRecordKeeper::Take(const MetadataRecord& record)
{
    if (!m_bAnyTaken)
        RecordJournalGap();
    const uint64_t sequence = ++m_nLast;
    m_bAnyTaken = true;
    // Raised before the number is used: in this boot, a restart never hands it out again.
    if (m_pMark)
        m_pMark->Raise(sequence);
    if (m_pReserve)
        Reserve(sequence);
    if (m_pJournal)
        m_pJournal->Append(sequence, record);
    return sequence;
}

ResumePlan CRecordKeeper::PlanResume(uint64_t after)
{
    ResumePlan plan;
    const uint64_t upTo = m_nLast;  // every later record reaches the session live
    uint64_t replayAfter = upTo;
    if (after < upTo) {
        uint64_t heldFrom = upTo + 1;  // off or failed: nothing is held
        if (m_pJournal && m_pJournal->IsWorking()) {
            // Pinned before asking what is held: what the answer promises is not pruned.
            plan.nPin = m_pJournal->Pin(after + 1);
            if (const uint64_t first = m_pJournal->FirstHeld(); first != 0)
                heldFrom = first;
        }
        replayAfter = std::max(after, std::min(heldFrom - 1, upTo));
        plan.strGapLines = GapLines(after, replayAfter, upTo);
    }
    plan.bReplay = replayAfter < upTo;
    plan.nAfter = replayAfter;
    plan.nUpTo = upTo;
    if (!plan.bReplay && plan.nPin != 0) {
        m_pJournal->Unpin(plan.nPin);
        plan.nPin = 0;
    }
    return plan;
}

bool CRecordKeeper::ReadAll(uint64_t after, uint32_t flushMs, std::size_t chunk,
                            const std::function<bool(uint64_t sequence, const MetadataRecord& record)>& visit)
{
    CEventJournal* journal = m_pJournal.get();
    if (journal == nullptr || !journal->IsWorking() || !journal->Flush(flushMs))
        return false;
    std::vector<JournalEntry> entries;
    for (;;) {
        entries.clear();
        if (!journal->Read(after, UINT64_MAX, chunk, entries))
            return false;
        if (entries.empty())
            return true;
        for (JournalEntry& entry : entries) {
            MetadataRecord record;
            record.nDeviceId = entry.nDeviceId;
            record.strDeviceName = std::move(entry.strDeviceName);
            record.strText = std::move(entry.strText);
            record.eClass = entry.eClass;
            record.nCode = entry.nCode;
            if (!visit(entry.nSequence, record))
                return true;
            after = entry.nSequence;
        }
    }
}

void CRecordKeeper::Unpin(uint64_t pin)
{
    if (pin != 0 && m_pJournal)
        m_pJournal->Unpin(pin);
}

std::string CRecordKeeper::GapLines(uint64_t after, uint64_t replayAfter, uint64_t upTo) const
{
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    if (replayAfter > after)
        missing.emplace_back(after + 1, replayAfter);
    if (replayAfter < upTo && m_pJournal && m_pJournal->IsWorking()) {
        std::vector<std::pair<uint64_t, uint64_t>> gaps = m_pJournal->Gaps();
        if (m_nGapFirst <= m_nGapLast && !m_bAnyTaken)
            gaps.emplace_back(m_nGapFirst, m_nGapLast);  // not yet in the journal
        std::sort(gaps.begin(), gaps.end());
        for (const auto& [first, last] : gaps) {
            const uint64_t from = std::max(first, replayAfter + 1);
            const uint64_t to = std::min(last, upTo);
            if (from > to)
                continue;
            if (!missing.empty() && from <= missing.back().second + 1)
                missing.back().second = std::max(missing.back().second, to);
            else
                missing.emplace_back(from, to);
        }
    }
    std::string lines;
    for (const auto& [from, to] : missing)
        lines += "Resume-Gap: " + std::to_string(from) + "-" + std::to_string(to) + "\r\n";
    return lines;
}

std::string CRecordKeeper::LoadPosition()
{
    if (!m_pJournal || !m_pJournal->IsWorking())
        return {};
    std::string position = m_pJournal->LoadPosition();
    // Only before this run numbered anything: a number once given in a run is never given again.
    // The records read again take the numbers they had, those the journal lacked among them.
    if (!position.empty() && m_bNumbersFromJournal && !m_bAnyTaken) {
        m_nLast = std::min(m_nLast, m_pJournal->PositionSequence());
        m_nGapFirst = 1;
        m_nGapLast = 0;
    }
    return position;
}

void CRecordKeeper::SavePosition(const std::string& position)
{
    if (m_pJournal)
        m_pJournal->SavePosition(position);
}

}  // namespace qv
