// How many replays read the journal at once: a few, served in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qv {

// Many clients resuming together (after the bridge or the network came back) then cost the
// memory and the CPU of a few, and the live stream keeps its pace beside them.
//
// Threads: Enter and Leave on the replaying threads (the responders'); the gate's lock is taken
// alone, never with the session lock.
class CReplayGate {
public:
    explicit CReplayGate(int running) : m_nMaxRunning(running) {}

    // Waits for the caller's turn. `stillWanted` is asked every `step` while it waits, without
    // the gate's lock; false from it gives the turn up, and Enter returns false.
    bool Enter(const std::function<bool()>& stillWanted, std::chrono::milliseconds step);
    // After a true Enter, once the replay is done.
    void Leave();

private:
    // Under m_lock: a turn given up is passed on when it comes.
    void SkipAbandonedLocked();

    const int m_nMaxRunning;
    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_nRunning = 0;
    uint64_t m_nTickets = 0;
    uint64_t m_nServing = 0;
    std::vector<uint64_t> m_abandoned;
};

}  // namespace qv
