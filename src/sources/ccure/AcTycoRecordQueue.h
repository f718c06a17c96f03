// The CCure source's decoded records between decoding and the model: a card entry waits here for
// its person, and finished records leave at the configured pace, counted in the source's figures.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "model/MetadataRecord.h"
#include "model/SourceFigures.h"
#include "service/SettingsTable.h"
#include "sources/SourceRecordCallback.h"

namespace qv {

class CAcTycoRecordQueue {
public:
    explicit CAcTycoRecordQueue(CSourceFigures& figures) : m_pFigures(&figures) {}

    // Controller thread, before the worker starts.
    void SetCallback(SourceRecordCallback callback, void* context);
    void SetFigures(CSourceFigures& figures) { m_pFigures = &figures; }
    // At most `perSecond` finished records a second (0: every finished record at each pass).
    void SetMaxPerSecond(int32_t perSecond) { m_nMaxPerSecond = perSecond < 0 ? 0 : perSecond; }

    // Any thread. Counted as read at once; a record that is not ready waits for its person.
    void Append(MetadataRecord record);
    // Any thread. Ends the blocks of every waiting record of `personId` with `text`.
    void CompletePerson(const std::string& text, int32_t personId);
    // Worker thread. Hands on the finished records the pace allows, oldest first, from a pass
    // of `passMs`.
    void Deliver(uint32_t passMs);
    // Thread safe. Copies of what waits, in the order decoded.
    std::vector<MetadataRecord> Snapshot();

private:
    // Under the lock. What waits now, for the figures.
    void UpdateWaiting();

    // A decoded record and when it was decoded, which the age of the oldest waiting one needs.
    struct Pending {
        MetadataRecord record;
        SteadyTime decodedAt;
    };
    std::mutex m_lock;
    std::deque<Pending> m_pending;  // in the order decoded
    SourceRecordCallback m_pCallback = nullptr;
    void* m_pContext = nullptr;
    CSourceFigures* m_pFigures;
    // The pace: each pass earns m_nMaxPerSecond credits and a delivery costs one pass's worth of a
    // second's (10), so 10 a second is one a pass. Worker thread.
    int32_t m_nMaxPerSecond = kTycoDefaultMaxEventsPerSecond;
    int64_t m_nCredit = 0;
};

}  // namespace qv
