// What the service manager (systemd) is told about the bridge: that it is ready, a status line,
// and a watchdog keep-alive sent only while the service is seen to work. Everything goes to the
// socket named by NOTIFY_SOCKET; a bridge started by hand (no socket), or built without
// libsystemd, sends nothing and starts no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/RecordConsumer.h"

namespace qv {

class CTCPSessionMgr;

// What the notifier looks at on each pass.
struct ServiceHeartbeat {
    uint64_t nAcceptPasses = 0;   // moves while the accept loop runs
    bool bSourceRunning = false;  // a source thread should be running, and so moving
    uint64_t nSourcePasses = 0;   // moves while the source's thread runs
    std::string strStatus;        // the STATUS= text
};

class CSystemdNotify {
public:
    // Called on the notifier's thread: must be thread safe.
    using Probe = std::function<ServiceHeartbeat()>;

    // How often the status is looked at when the watchdog asks for nothing faster.
    static constexpr std::chrono::milliseconds kStatusPeriod{1000};

    // Main thread. Reads NOTIFY_SOCKET (and WATCHDOG_USEC once Ready comes).
    CSystemdNotify();
    CSystemdNotify(const CSystemdNotify&) = delete;
    CSystemdNotify& operator=(const CSystemdNotify&) = delete;
    // Ends the thread without saying STOPPING (a start-up that failed after Ready).
    ~CSystemdNotify();

    // Thread safe. True when a service manager listens and this build can tell it.
    bool Active() const { return m_bActive; }

    // Main thread, once, when the service listens and the source has started. Sends READY=1 with
    // the first status and starts the thread that keeps the status current (on every change) and,
    // when WATCHDOG_USEC asks for one, sends WATCHDOG=1 at a quarter of that interval, but only
    // once the accept loop and a running source have both moved since the last keep-alive: a
    // stuck service is left for the watchdog to restart.
    void Ready(Probe probe);

    // Main thread, as the stop begins. Sends STOPPING=1 and ends the thread; the probe is not
    // called afterwards.
    void Stopping();

private:
    void Run(std::chrono::microseconds watchdog, ServiceHeartbeat last);
    void EndThread();

    const bool m_bActive;
    Probe m_probe;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bStop = false;  // under m_lock
};

// The bridge's status line: the source's state (with its reason when it has one), the clients
// served, while publishing to a broker `broker` (see BrokerStatus), and `certificate` (see
// CertificateStatus) when it says anything, e.g.
// "source: reading today's file; 2 clients; broker connected; TLS certificate expires in 5 days".
std::string BridgeStatusLine(const std::string& sourceState, const std::string& reason, uint64_t clients,
                             const std::string& broker = "", const std::string& certificate = "");
// What the status line says of the TLS listener's certificate that runs out at `notAfter`
// (seconds since the epoch; 0: no TLS listener) at `now`: nothing until its last 7 days, then
// "TLS certificate expires in N days" (days begun count whole, as the log's warning counts
// them), and "TLS certificate has expired" once it has.
std::string CertificateStatus(int64_t notAfter, int64_t now);
// "broker connected" or "broker away", with ", N waiting" when records wait for it.
std::string BrokerStatus(const RecordConsumerFigures& figures);

// The probe of the bridge's one service object; `withSource` false when the bridge follows no
// source (its thread is then never waited for).
CSystemdNotify::Probe ServiceProbe(CTCPSessionMgr& service, bool withSource);

}  // namespace qv
