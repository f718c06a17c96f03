// How far a source is: what it read and sent, what waits, how long the oldest has waited, and
// what state it is in and why.
// Counted once, by the source's thread, and read by anything that shows it (the log, the bridge,
// the window, a status line).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "model/SourceState.h"
#include "platform/LocalTime.h"

namespace qv {

using SteadyTime = std::chrono::steady_clock::time_point;

struct SourceStateSnapshot {
    SourceState state = SourceState::kStopped;
    std::string strReason;  // what the state is about: the folder, the file, the host's answer
    uint64_t nPasses = 0;   // the source thread's passes: moves while that thread is alive
};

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
    // Source's controller, when the source starts afresh. The state stays: it says itself
    // whether the source runs.
    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_figures = {};
    }

    using StateObserver = std::function<void(const SourceStateSnapshot& before, const SourceStateSnapshot& now)>;
    // Start-up, before the source runs. Told of every change of state or reason, on the thread
    // that made it, outside the figures' lock.
    void SetStateObserver(StateObserver observer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_observer = std::move(observer);
    }
    // Source thread or its controller. A repeat of the current state and reason changes nothing
    // and tells nobody, so a source may say where it is on every pass.
    void SetState(SourceState state, std::string reason = {})
    {
        SourceStateSnapshot before;
        SourceStateSnapshot now;
        StateObserver observer;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_state.state == state && m_state.strReason == reason)
                return;
            before = m_state;
            m_state.state = state;
            m_state.strReason = std::move(reason);
            now = m_state;
            observer = m_observer;
        }
        if (observer)
            observer(before, now);
    }
    // Source thread, once per pass of its loop.
    void AddPass()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_state.nPasses;
    }
    // Thread safe.
    SourceStateSnapshot State() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_state;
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
    SourceStateSnapshot m_state;
    StateObserver m_observer;
};

}  // namespace qv
