// The one file that talks to systemd's notification socket (libsystemd's sd_notify).
#include "app/SystemdNotify.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#ifdef QV_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "model/SourceFigures.h"
#include "service/ServiceFigures.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

bool NotifySocketGiven()
{
#ifdef QV_WITH_SYSTEMD
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
#else
    return false;
#endif
}

void Send(const std::string& state)
{
#ifdef QV_WITH_SYSTEMD
    // A manager that went away is no reason to stop serving: the result is not acted on.
    (void)sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

// The interval WATCHDOG_USEC asks for (when WATCHDOG_PID, if set, names this process); zero when
// none.
std::chrono::microseconds WatchdogInterval()
{
#ifdef QV_WITH_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0)
        return std::chrono::microseconds(usec);
#endif
    return std::chrono::microseconds(0);
}

}  // namespace

CSystemdNotify::CSystemdNotify() : m_bActive(NotifySocketGiven()) {}

CSystemdNotify::~CSystemdNotify()
{
    EndThread();
}

void CSystemdNotify::Ready(Probe probe)
{
    if (!m_bActive || m_thread.joinable() || !probe)
        return;
    m_probe = std::move(probe);
    const ServiceHeartbeat first = m_probe();
    Send("READY=1\nSTATUS=" + first.strStatus);
    m_thread = std::thread([this, watchdog = WatchdogInterval(), first] { Run(watchdog, first); });
}

void CSystemdNotify::Stopping()
{
    if (!m_bActive)
        return;
    EndThread();
    Send("STOPPING=1\nSTATUS=stopping");
}

void CSystemdNotify::EndThread()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CSystemdNotify::Run(std::chrono::microseconds watchdog, ServiceHeartbeat last)
{
    // A keep-alive needs movement since the previous one, so it is looked for four times an
    // interval: a service that moves at all within the interval is never restarted for it.
    const auto period = watchdog.count() > 0
                            ? std::min<std::chrono::microseconds>(
                                  kStatusPeriod, std::max(watchdog / 4, std::chrono::microseconds(1000)))
                            : std::chrono::microseconds(kStatusPeriod);
    ServiceHeartbeat lastKeepAlive = last;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (m_wake.wait_for(lock, period, [this] { return m_bStop; }))
            return;
        lock.unlock();
        const ServiceHeartbeat now = m_probe();
        std::string state;
        if (now.strStatus != last.strStatus)
            state = "STATUS=" + now.strStatus;
        const bool acceptMoved = now.nAcceptPasses != lastKeepAlive.nAcceptPasses;
        const bool sourceMoved = !now.bSourceRunning || now.nSourcePasses != lastKeepAlive.nSourcePasses;
        if (watchdog.count() > 0 && acceptMoved && sourceMoved) {
            state += state.empty() ? "WATCHDOG=1" : "\nWATCHDOG=1";
            lastKeepAlive = now;
        }
        if (!state.empty())
            Send(state);
        last = now;
        lock.lock();
    }
}

std::string BridgeStatusLine(const std::string& sourceState, const std::string& reason, uint64_t clients,
                             const std::string& broker, const std::string& certificate)
{
    std::string line = "source: " + sourceState;
    if (!reason.empty())
        line += " (" + reason + ")";
    line += "; " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
    if (!broker.empty())
        line += "; " + broker;
    if (!certificate.empty())
        line += "; " + certificate;
    return line;
}

std::string CertificateStatus(int64_t notAfter, int64_t now)
{
    // The log warns from 30 days on; the status line, which an operator reads at a glance, only
    // in the last week, so that it does not cry wolf for a month.
    constexpr int64_t kDay = 24 * 3600;
    constexpr int64_t kStatusDays = 7;
    if (notAfter == 0 || notAfter - now > kStatusDays * kDay)
        return {};
    if (notAfter <= now)
        return "TLS certificate has expired";
    const int64_t days = (notAfter - now + kDay - 1) / kDay;
    return "TLS certificate expires in " + std::to_string(days) + (days == 1 ? " day" : " days");
}

std::string BrokerStatus(const RecordConsumerFigures& figures)
{
    std::string text = figures.bConnected ? "broker connected" : "broker away";
    if (figures.nQueued != 0)
        text += ", " + std::to_string(figures.nQueued) + " waiting";
    return text;
}

CSystemdNotify::Probe ServiceProbe(CTCPSessionMgr& service, bool withSource)
{
    return [&service, withSource] {
        const ServiceFiguresSnapshot figures = service.GetServiceFigures();
        ServiceHeartbeat beat;
        beat.nAcceptPasses = figures.nAcceptPasses;
        std::string broker;
        if (RecordConsumerFigures mqtt; service.GetMqttFigures(mqtt))
            broker = BrokerStatus(mqtt);
        const std::string certificate =
            CertificateStatus(service.GetTlsNotAfter(), static_cast<int64_t>(std::time(nullptr)));
        if (!withSource) {
            beat.strStatus = BridgeStatusLine("not followed", "", figures.nSessionsOpen, broker, certificate);
            return beat;
        }
        const SourceStateSnapshot source = service.GetSourceState();
        beat.bSourceRunning = source.state != SourceState::kStopped;
        beat.nSourcePasses = source.nPasses;
        // The bridge stops its source only to end; until the source's thread says where it
        // stands, it is starting.
        const char* state = beat.bSourceRunning ? SourceStateName(source.state) : "starting";
        beat.strStatus = BridgeStatusLine(state, source.strReason, figures.nSessionsOpen, broker, certificate);
        return beat;
    };
}

}  // namespace qv
