// How far a source is: what it read and sent, what waits, and how long the oldest has waited.
// Counted once, by the source's thread, and read by anything that shows it (the log, the bridge,
// the window, a status line).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/LocalTime.h"

namespace qv {

using SteadyTime = std::chrono::steady_clock::time_point;

struct SourceFiguresSnapshot {
    uint64_t nRead = 0;                // records taken from the source to be sent
    uint64_t nSent = 0;                // records handed to the service
    uint64_t nWaiting = 0;             // read and not yet sent
    uint64_t nOldestWaitingAgeMs = 0;  // since the oldest waiting record was read; 0 when none waits
    bool bHasLastRecord = false;
    LocalTime lastRecordTime{};  // the stamp of the last record read
};

class CSourceFigures {
public:
    // Source thread. `count` records read, the last of them stamped `last`.
    void AddRead(uint64_t count, const LocalTime& last)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_figures.nRead += count;
        m_figures.bHasLastRecord = true;
        m_figures.lastRecordTime = last;
    }
    // Source thread. What waits now, and since when the oldest of it (ignored when none waits).
    void SetWaiting(uint64_t count, SteadyTime oldestReadAt)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_figures.nWaiting = count;
        m_oldestReadAt = oldestReadAt;
    }
    // Source thread.
    void AddSent(uint64_t count)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_figures.nSent += count;
    }
    // Source's controller, when the source starts afresh.
    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_figures = {};
    }
    // Thread safe.
    SourceFiguresSnapshot Snapshot(SteadyTime now = std::chrono::steady_clock::now()) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        SourceFiguresSnapshot copy = m_figures;
        if (copy.nWaiting > 0 && now > m_oldestReadAt)
            copy.nOldestWaitingAgeMs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - m_oldestReadAt).count());
        return copy;
    }

private:
    mutable std::mutex m_lock;
    SourceFiguresSnapshot m_figures;
    SteadyTime m_oldestReadAt{};
};

}  // namespace qv
