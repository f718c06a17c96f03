// Waiting CCure records: completion by person, and delivery at the pace.
#include "sources/ccure/AcTycoRecordQueue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "sources/ccure/AcTycoBlocks.h"

namespace qv {

void CAcTycoRecordQueue::SetCallback(SourceRecordCallback callback, void* context)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pCallback = callback;
    m_pContext = context;
}

void CAcTycoRecordQueue::Append(MetadataRecord record)
{
    // Counted as read once decoded, even a card entry still waiting for its person: it is the
    // source's, and the oldest waiting age is what shows one that never completes.
    m_pFigures->AddRead(1, record.time);
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.push_back(Pending{std::move(record), std::chrono::steady_clock::now()});
    UpdateWaiting();
}

void CAcTycoRecordQueue::UpdateWaiting()
{
    m_pFigures->SetWaiting(m_pending.size(), m_pending.empty() ? SteadyTime{} : m_pending.front().decodedAt);
}

void CAcTycoRecordQueue::CompletePerson(const std::string& text, int32_t personId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (Pending& pending : m_pending) {
        MetadataRecord& queued = pending.record;
        if (queued.nSecondId != personId)
            continue;
        queued.strText = FormatBlock(&queued.time, queued.strDeviceName, queued.strText + text);
        queued.bReady = true;
    }
}

void CAcTycoRecordQueue::Deliver(uint32_t passMs)
{
    const int64_t passesPerSecond = 1000 / passMs;
    // Credit left unspent while the queue idles buys no burst later: at most one pass's worth
    // (and at least one delivery's).
    m_nCredit = std::min<int64_t>(m_nCredit + m_nMaxPerSecond, std::max<int64_t>(m_nMaxPerSecond, passesPerSecond));
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t handed = 0;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (m_nMaxPerSecond != 0 && m_nCredit < passesPerSecond)
            break;
        MetadataRecord& record = it->record;
        if (!record.bReady) {
            ++it;
            continue;
        }
        if (m_pContext != nullptr && m_pCallback != nullptr)
            m_pCallback(record, m_pContext);
        it = m_pending.erase(it);
        m_nCredit -= passesPerSecond;
        ++handed;
    }
    if (handed > 0)
        m_pFigures->AddSent(handed);
    UpdateWaiting();
}

std::vector<MetadataRecord> CAcTycoRecordQueue::Snapshot()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<MetadataRecord> records;
    records.reserve(m_pending.size());
    for (const Pending& pending : m_pending)
        records.push_back(pending.record);
    return records;
}

}  // namespace qv
