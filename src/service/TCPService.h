// The generic TCP server: a listening socket, an accept loop on its own worker thread, the IP
// filter, and one responder object (on its own thread) per accepted connection.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/VoThread.h"
#include "service/IPFilter.h"
#include "service/MsgOut.h"
#include "service/NetHelper.h"
#include "service/ServiceFigures.h"
#include "service/TCPResponder.h"
#include "service/TlsChannel.h"

namespace qv {

// The accept loop notices commands, and reaps, at least this often.
inline constexpr uint32_t kAcceptPassMs = 500;
// Connections whose request is still being read, at most; past it a new connection is closed at
// once, so clients that never finish a request cannot take every thread. Subscribed clients do
// not count: their sessions are not responders.
inline constexpr std::size_t kMaxUnservedConnections = 256;

class CTCPService : public CVoThread, public CMsgOut, public CIPFilter {
public:
    CTCPService() = default;
    // Stops the listener; a derived service must stop it in its own destructor already, since the
    // accept loop calls its virtual operations.
    ~CTCPService() override;

    // Controller thread. Listens on GetPort() and starts the accept loop; false when it already
    // runs, when the port cannot be bound or the thread cannot start (nothing is left listening).
    bool StartListener();
    // Controller thread. Ends the accept loop, then waits for every responder and deletes it.
    void StopListener();

    // Controller thread. A new port takes effect at the next StartListener.
    int32_t GetPort() const { return m_nPort; }
    void SetPort(int32_t port) { m_nPort = port; }
    // Controller thread, while listening: the port actually bound (differs from GetPort() for 0).
    uint16_t GetListeningPort() const { return m_listener.GetLocalPort(); }

    // Controller thread, before StartListener. A TLS listener on `port` (0: none) beside the plain
    // one, serving the same responders behind a handshake with `server`'s certificates; `failed`
    // hears of each failed handshake (any responder thread), `warning` of a certificate that runs
    // out within 30 days, once a day (the accept thread).
    void SetTlsListener(int32_t port, std::shared_ptr<ITlsServer> server, TlsNote failed, TlsNote warning);
    // Any thread. Handshakes that failed for `failure` since the start.
    uint64_t GetTlsFailures(TlsFailure failure) const
    {
        return m_tlsFailures[static_cast<std::size_t>(failure)].load(std::memory_order_relaxed);
    }
    // Any thread. When the certificate new handshakes use runs out (seconds since the epoch); 0
    // without a TLS listener.
    int64_t GetTlsNotAfter();
    // Any thread. The subject of the certificate new handshakes use; empty without a TLS listener.
    std::string GetTlsSubject();
    // Controller thread. The TLS port as set (0: none), listening or not.
    int32_t GetTlsPort() const { return m_nTlsPort; }
    // Controller thread, before StartListener. False: only the TLS listener serves.
    void SetPlainListener(bool plain) { m_bPlain = plain; }
    bool HasPlainListener() const { return m_bPlain; }
    // Any thread. Handshakes from now on use `server`; connections already made keep theirs.
    void ReplaceTlsServer(std::shared_ptr<ITlsServer> server);
    // Controller thread, while listening: the TLS port actually bound, or 0.
    uint16_t GetTlsListeningPort() const { return m_tlsListener.GetLocalPort(); }

    // Any thread. True while the accept thread is held.
    virtual bool IsRunning() const { return CVoThread::IsRunning(); }
    // Any thread. Connections closed at once since the start because too many requests were
    // being read.
    uint64_t GetBusyRefusals() const { return m_figures.Snapshot(0).Refused(RefusalReason::kBusy); }
    // Any thread. The service's counters; the session count is the derived service's to fill.
    CServiceFigures& GetFiguresCounters() { return m_figures; }

protected:
    // Accept thread. A new responder of the concrete service's class, not started.
    virtual std::unique_ptr<CTCPResponder> CreateResponder() = 0;
    // Accept thread, once per pass.
    virtual void OnIdle() {}
    // Accept thread, or a responder thread for what only the request tells (a full service).
    // A connection was closed at once for `reason`; it is counted already.
    virtual void OnRefused(uint32_t address, uint16_t port, RefusalReason reason)
    {
        (void)address;
        (void)port;
        (void)reason;
    }
    void Refuse(uint32_t address, uint16_t port, RefusalReason reason);

    // Accept thread, or the controller once the accept thread has ended.
    void ReapResponders();
    // Controller thread, once the accept thread has ended.
    void JoinResponders();

    // Accept thread; the number of responders not yet reaped.
    std::size_t GetResponderCount() const { return m_responders.size(); }

    int32_t m_nPort = 0;

private:
    int32_t ThreadMain() override;
    void AcceptOne(CNetHelper& listener, bool tls);
    // Accept thread. Waits a pass for either listener and serves what came.
    void AcceptPass();
    // Accept thread. Warns of a certificate close to its end, at most once a day.
    void WarnOfExpiry();

    CNetHelper m_listener;
    bool m_bPlain = true;
    int32_t m_nTlsPort = 0;
    CNetHelper m_tlsListener;
    TlsNote m_tlsFailed;
    TlsNote m_tlsWarning;
    int64_t m_nNextExpiryCheck = 0;  // accept thread: seconds since the epoch
    std::array<std::atomic<uint64_t>, static_cast<std::size_t>(TlsFailure::kCount)> m_tlsFailures{};
    // Guards m_pTlsServer, which a reload replaces while the accept loop runs.
    std::mutex m_tlsLock;
    std::shared_ptr<ITlsServer> m_pTlsServer;
    // Touched by the accept thread while it runs and by the controller only after it ended.
    std::vector<std::unique_ptr<CTCPResponder>> m_responders;
    CServiceFigures m_figures;
};

}  // namespace qv
