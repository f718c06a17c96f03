// What the service did: sessions opened and why they ended, connections refused and why, what
// was sent. Counted once, here, and read by the log, the window, the status line and the metrics.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/SourceFigures.h"
#include "platform/LocalTime.h"

namespace qv {

enum class SessionEndReason : int {
    kDisconnected,      // a DISCONNECT named it
    kKilledByOperator,  // the service page's Kill Client or Kill All Clients
    kClientClosed,      // the client closed or the connection broke
    kNotReading,        // the client stopped reading: too much waited, or a send made no progress
    kServiceStopped,
    kReplayFailed,  // the journal failed while the records a resume asked for were being sent
    kCount
};

enum class RefusalReason : int {
    kLimitReached,   // a CONNECT past the operator's connection limit
    kDeniedAddress,  // the client lists refuse the address
    kBusy,           // too many requests were being read at once
    kCount
};

inline const char* SessionEndReasonName(SessionEndReason reason)
{
    switch (reason) {
    case SessionEndReason::kDisconnected:
        return "disconnected";
    case SessionEndReason::kKilledByOperator:
        return "killed by the operator";
    case SessionEndReason::kClientClosed:
        return "client closed";
    case SessionEndReason::kNotReading:
        return "client not reading";
    case SessionEndReason::kServiceStopped:
        return "service stopped";
    case SessionEndReason::kReplayFailed:
        return "replay failed";
    case SessionEndReason::kCount:
        break;
    }
    return "unknown";
}

inline const char* RefusalReasonName(RefusalReason reason)
{
    switch (reason) {
    case RefusalReason::kLimitReached:
        return "limit reached";
    case RefusalReason::kDeniedAddress:
        return "denied address";
    case RefusalReason::kBusy:
        return "too many requests at once";
    case RefusalReason::kCount:
        break;
    }
    return "unknown";
}

inline constexpr std::size_t kSessionEndReasons = static_cast<std::size_t>(SessionEndReason::kCount);
inline constexpr std::size_t kRefusalReasons = static_cast<std::size_t>(RefusalReason::kCount);

// One subscribed client as the operator and the log see it.
struct SessionDetail {
    uint32_t nNumber = 0;
    std::string strAddress;  // "%u.%u.%u.%u"
    uint16_t nPort = 0;      // the client's own port
    LocalTime connectedSince{};
    uint64_t nBlocksSent = 0;
    uint64_t nBytesSent = 0;
    std::string strBooking;    // "all", "devices 3, 7", "names Lobby, Main Door", "nothing"
    bool bStreaming = false;   // handed its connection and sending; the window lists only these
    bool bTls = false;         // came in over the TLS listener
    std::string strTlsClient;  // the common name of the client's certificate; empty when it showed none
};

struct ServiceFiguresSnapshot {
    uint64_t nSessionsOpen = 0;
    uint64_t nSessionsOpened = 0;
    std::array<uint64_t, kSessionEndReasons> nEnded{};
    std::array<uint64_t, kRefusalReasons> nRefused{};
    uint64_t nBlocksSent = 0;    // blocks that reached a client's connection, over all sessions
    uint64_t nBytesSent = 0;     // every byte written to stream connections, replies included
    uint64_t nAcceptPasses = 0;  // the accept loop's passes: moves while it is alive
    // Numbers handed out that the journal found missing when it was opened (an older copy put
    // back, or records lost with a killed process): a resume over them is told of the gap.
    uint64_t nJournalMissingNumbers = 0;

    uint64_t Ended(SessionEndReason reason) const { return nEnded[static_cast<std::size_t>(reason)]; }
    uint64_t Refused(RefusalReason reason) const { return nRefused[static_cast<std::size_t>(reason)]; }
};

// Counters only: every operation is thread safe and never blocks.
class CServiceFigures {
public:
    void SessionOpened() { m_nOpened.fetch_add(1, std::memory_order_relaxed); }
    void SessionEnded(SessionEndReason reason) { Add(m_ended[static_cast<std::size_t>(reason)], 1); }
    void Refused(RefusalReason reason) { Add(m_refused[static_cast<std::size_t>(reason)], 1); }
    void AddSent(uint64_t blocks, uint64_t bytes)
    {
        Add(m_nBlocksSent, blocks);
        Add(m_nBytesSent, bytes);
    }
    void AcceptPass() { Add(m_nAcceptPasses, 1); }
    void SetJournalMissing(uint64_t numbers) { m_nJournalMissing.store(numbers, std::memory_order_relaxed); }

    // `open` is the caller's count of live sessions.
    ServiceFiguresSnapshot Snapshot(uint64_t open) const
    {
        ServiceFiguresSnapshot copy;
        copy.nSessionsOpen = open;
        copy.nSessionsOpened = m_nOpened.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < kSessionEndReasons; ++i)
            copy.nEnded[i] = m_ended[i].load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < kRefusalReasons; ++i)
            copy.nRefused[i] = m_refused[i].load(std::memory_order_relaxed);
        copy.nBlocksSent = m_nBlocksSent.load(std::memory_order_relaxed);
        copy.nBytesSent = m_nBytesSent.load(std::memory_order_relaxed);
        copy.nAcceptPasses = m_nAcceptPasses.load(std::memory_order_relaxed);
        copy.nJournalMissingNumbers = m_nJournalMissing.load(std::memory_order_relaxed);
        return copy;
    }

private:
    static void Add(std::atomic<uint64_t>& counter, uint64_t amount)
    {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }

    std::atomic<uint64_t> m_nOpened{0};
    std::array<std::atomic<uint64_t>, kSessionEndReasons> m_ended{};
    std::array<std::atomic<uint64_t>, kRefusalReasons> m_refused{};
    std::atomic<uint64_t> m_nBlocksSent{0};
    std::atomic<uint64_t> m_nBytesSent{0};
    std::atomic<uint64_t> m_nAcceptPasses{0};
    std::atomic<uint64_t> m_nJournalMissing{0};
};

// Told of what happens to sessions, connections and the source, on the thread where it happens
// (responders, the accept loop, sender threads, the source's thread): it must be quick and must
// not call back into the service's session operations.
class IServiceEventSink {
public:
    virtual ~IServiceEventSink() = default;
    virtual void OnSessionOpened(const SessionDetail& session) = 0;
    virtual void OnSessionEnded(const SessionDetail& session, SessionEndReason reason) = 0;
    virtual void OnConnectionRefused(const std::string& address, uint16_t port, RefusalReason reason) = 0;
    virtual void OnSourceStateChanged(const SourceStateSnapshot& before, const SourceStateSnapshot& now) = 0;
    // The journal or the sequence state file failed, said once per fault. The window's log has
    // it already; a sink that writes elsewhere says it there.
    virtual void OnRecordKeepingFault(const std::string& /*text*/) {}
    // A session's own note (a booking refused at its bound, why it ended, a replay that failed),
    // once each: the service's words, on a line of their own. With a sink set, the window's Log
    // page hears of it only through the sink.
    virtual void OnSessionNote(uint32_t /*session*/, const std::string& /*text*/) {}
};

}  // namespace qv
