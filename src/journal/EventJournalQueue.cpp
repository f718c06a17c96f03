// What the source and the sessions ask of the journal without touching its file: records and
// read positions queued for the writer, the pins that hold records for a replay, the gaps held
// in memory and the wait for a commit. The writer and every SQLite call are in EventJournal.cpp.
#include <algorithm>
#include <chrono>

#include "journal/EventJournal.h"

namespace qv {

void CEventJournal::Append(uint64_t sequence, const MetadataRecord& record)
{
    if (!m_bWorking.load(std::memory_order_relaxed))
        return;
    Item item;
    item.nSequence = sequence;
    item.nTimeMs = Now();
    item.nDeviceId = record.nDeviceId;
    item.strDeviceName = record.strDeviceName;
    item.strText = record.strText;
    item.eClass = record.eClass;
    item.nCode = record.nCode;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_nQueuedRecords >= kMaxJournalBacklog) {
            overflow = true;
        } else {
            const bool wake = m_queue.empty();
            m_queue.push_back(std::move(item));
            ++m_nQueuedRecords;
            ++m_nQueuedItems;
            m_nLastAppended = sequence;
            if (wake)
                m_queueWake.notify_one();
        }
    }
    if (overflow) {
        Fail("fell more than " + std::to_string(kMaxJournalBacklog) + " records behind (the disk is too slow)");
        return;
    }
    if (sequence > m_nLast.load(std::memory_order_relaxed))
        m_nLast = sequence;
    // Only the first record of an empty journal (or one numbered again below it) moves the first.
    const uint64_t first = m_nFirst.load(std::memory_order_relaxed);
    if (first == 0 || sequence < first) {
        std::lock_guard<std::mutex> guard(m_pinLock);
        if (m_nFirst == 0 || sequence < m_nFirst)
            m_nFirst = sequence;
    }
}

void CEventJournal::SavePosition(const std::string& position)
{
    if (!m_bWorking.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(m_queueLock);
    Item item;
    item.bPosition = true;
    item.nSequence = m_nLastAppended;
    item.strText = position;
    const bool wake = m_queue.empty();
    m_queue.push_back(std::move(item));
    ++m_nQueuedItems;
    if (wake)
        m_queueWake.notify_one();
}

std::string CEventJournal::LoadPosition()
{
    std::lock_guard<std::mutex> guard(m_positionLock);
    return m_strPosition;
}

uint64_t CEventJournal::PositionSequence()
{
    std::lock_guard<std::mutex> guard(m_positionLock);
    return m_nPositionSequence;
}

uint64_t CEventJournal::FirstHeld()
{
    std::lock_guard<std::mutex> guard(m_pinLock);
    return m_nFirst;
}

void CEventJournal::AddGap(uint64_t first, uint64_t last)
{
    if (!m_bWorking.load(std::memory_order_relaxed) || last < first)
        return;
    {
        std::lock_guard<std::mutex> guard(m_pinLock);
        m_gaps.emplace_back(first, last);
        std::sort(m_gaps.begin(), m_gaps.end());
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    Item item;
    item.bGap = true;
    item.nSequence = first;
    item.nGapLast = last;
    const bool wake = m_queue.empty();
    m_queue.push_back(std::move(item));
    ++m_nQueuedItems;
    if (wake)
        m_queueWake.notify_one();
}

std::vector<std::pair<uint64_t, uint64_t>> CEventJournal::Gaps()
{
    std::lock_guard<std::mutex> guard(m_pinLock);
    return m_gaps;
}

uint64_t CEventJournal::Pin(uint64_t from)
{
    std::lock_guard<std::mutex> guard(m_pinLock);
    const uint64_t pin = m_nNextPin++;
    m_pins.emplace(pin, from);
    return pin;
}

void CEventJournal::Unpin(uint64_t pin)
{
    std::lock_guard<std::mutex> guard(m_pinLock);
    m_pins.erase(pin);
}

bool CEventJournal::Flush(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_queueLock);
    const uint64_t target = m_nQueuedItems;
    m_queueWake.notify_one();
    m_doneWake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [&] { return m_nCommittedItems >= target || !m_bWorking.load(); });
    return m_nCommittedItems >= target && m_bWorking.load();
}

}  // namespace qv
