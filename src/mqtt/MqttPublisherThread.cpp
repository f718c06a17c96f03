// The publisher's thread: it runs one broker connection at a time in its own poll loop (so that
// every library call and callback happens on it), takes each through its states from CONNECT to
// its end, and connects again after growing pauses.
#include <algorithm>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "mqtt/MqttConnection.h"
#include "mqtt/MqttFormat.h"
#include "mqtt/MqttPublisher.h"
#include "platform/Tick.h"

namespace qv {
namespace {

constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kFirstBackoffMs = 500;
// The last wait for the broker to take the "offline" status once the drain time is over.
constexpr uint32_t kFinalStatusMs = 1000;
// How far the publisher's thread stands back from the source and the TCP sessions.
constexpr int kPublisherNice = 10;
// How often the source's state is looked at for the status: a state that flaps faster reaches
// the broker as it stands each time, not as every step it took.
constexpr uint32_t kSourceStatusCheckMs = 1000;

}  // namespace

// One connection's life. Each pass handles the state the connection is in, which may move it on,
// then waits for the broker's socket or the wake event. Publisher thread only.
class CMqttPublisher::CConnectionRun {
public:
    CConnectionRun(CMqttPublisher& owner, CConnection& connection) : m_owner(owner), m_connection(connection) {}

    // Until the connection ended, or a stop ended it: once the broker took the "offline" status,
    // or at once when the broker had not accepted the connection yet.
    void Run();

private:
    enum class State {
        kConnecting,  // CONNECT sent, no answer yet
        kOnline,      // accepted: the status went out, records flow
        kDraining,    // a stop was asked for: what is queued goes out, for at most the drain time
        kSigningOff,  // the "offline" status went out; waiting for the broker to take it
        kEnded,
    };

    State Connecting(uint32_t now);
    State Online(uint32_t now);
    State Draining(uint32_t now);
    State SigningOff(uint32_t now);
    // kConnecting to kOnline: the broker accepted the connection.
    State Announce(uint32_t now);
    // kDraining to kSigningOff, and from there the end: disconnects once the broker has the
    // "offline" status, or has not taken it in time.
    State SignOff(uint32_t now);

    // Republishes the status when the source's state changed, about once a second.
    void CheckSourceStatus(uint32_t now);
    // Moves what waits into the outbox and from there to the broker.
    void Flow();
    // Nothing waits anywhere: not in the queue, the outbox or in flight.
    bool Drained();
    // How long the pass may wait for the socket or the wake event.
    int WaitMs();

    CMqttPublisher& m_owner;
    CConnection& m_connection;
    State m_state = State::kConnecting;
    std::string m_strStatus;  // the last status published on this connection
    uint32_t m_nStatusCheckTick = 0;
    uint32_t m_nDrainStart = 0;
    uint32_t m_nOfflineStart = 0;
};

void CMqttPublisher::CConnectionRun::Run()
{
    while (!m_connection.Ended()) {
        const uint32_t now = GetTickCount32();
        switch (m_state) {
        case State::kConnecting:
            m_state = Connecting(now);
            break;
        case State::kOnline:
            m_state = Online(now);
            break;
        case State::kDraining:
            m_state = Draining(now);
            break;
        case State::kSigningOff:
            m_state = SigningOff(now);
            break;
        case State::kEnded:
            break;
        }
        if (m_state == State::kEnded || m_connection.Ended())
            return;
        m_connection.Pump(WaitMs());
    }
}

CMqttPublisher::CConnectionRun::State CMqttPublisher::CConnectionRun::Connecting(uint32_t now)
{
    if (m_connection.Accepted())
        return Announce(now);
    if (now - m_connection.StartTick() > kConnectTimeoutMs) {
        m_connection.End("no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
        return State::kEnded;
    }
    // Nothing was published on it: nothing to drain.
    return m_owner.m_bStop ? State::kEnded : State::kConnecting;
}

CMqttPublisher::CConnectionRun::State CMqttPublisher::CConnectionRun::Announce(uint32_t now)
{
    m_strStatus = m_owner.OnlineStatus();
    m_nStatusCheckTick = now;
    m_connection.PublishStatus(m_strStatus, false);
    m_owner.m_discovery.Connected(m_owner.Names());
    {
        std::lock_guard<std::mutex> guard(m_owner.m_lock);
        ++m_owner.m_figures.nConnects;
        m_owner.m_figures.bConnected = true;
    }
    m_owner.Log(std::string("connected to the broker ") + m_owner.m_strBroker + (m_owner.m_bOutageSaid ? " again" : ""),
                MqttLogLevel::kInfo);
    m_owner.m_bOutageSaid = false;
    m_owner.m_bConnectedOnce = true;
    m_owner.SetState("connected to " + m_owner.m_strBroker);
    return Online(now);
}

CMqttPublisher::CConnectionRun::State CMqttPublisher::CConnectionRun::Online(uint32_t now)
{
    if (m_owner.m_bStop) {
        m_nDrainStart = now;
        return Draining(now);
    }
    CheckSourceStatus(now);
    Flow();
    m_owner.SaveAcked(false);
    return State::kOnline;
}

CMqttPublisher::CConnectionRun::State CMqttPublisher::CConnectionRun::Draining(uint32_t now)
{
    Flow();
    if (!Drained() && now - m_nDrainStart < m_owner.m_nDrainMs.load()) {
        m_owner.SaveAcked(false);
        return State::kDraining;
    }
    m_connection.PublishStatus("offline", true);
    m_nOfflineStart = now;
    return SignOff(now);
}

CMqttPublisher::CConnectionRun::State CMqttPublisher::CConnectionRun::SigningOff(uint32_t now)
{
    Flow();
    return SignOff(now);
}

CMqttPublisher::CConnectionRun::State CMqttPublisher::CConnectionRun::SignOff(uint32_t now)
{
    if (m_connection.LastStatusDone() || now - m_nOfflineStart >= kFinalStatusMs) {
        m_connection.Disconnect();
        return State::kEnded;
    }
    m_owner.SaveAcked(false);
    return State::kSigningOff;
}

void CMqttPublisher::CConnectionRun::CheckSourceStatus(uint32_t now)
{
    if (!m_owner.m_options.sourceStatus || now - m_nStatusCheckTick < kSourceStatusCheckMs)
        return;
    m_nStatusCheckTick = now;
    std::string current = m_owner.OnlineStatus();
    if (current != m_strStatus && m_connection.PublishStatus(current, false))
        m_strStatus = std::move(current);
}

void CMqttPublisher::CConnectionRun::Flow()
{
    m_owner.Gather();
    m_owner.m_discovery.Refresh(m_owner.Names());
    // Before the records: a door's config goes out ahead of its first event.
    m_connection.PublishDiscovery();
    m_connection.PublishFromOutbox();
}

bool CMqttPublisher::CConnectionRun::Drained()
{
    bool queueEmpty = false;
    {
        std::lock_guard<std::mutex> guard(m_owner.m_lock);
        queueEmpty = m_owner.m_queue.empty();
    }
    return queueEmpty && m_owner.m_outbox.empty() && m_connection.InFlightCount() == 0;
}

int CMqttPublisher::CConnectionRun::WaitMs()
{
    int timeoutMs = m_state == State::kOnline ? 1000 : 20;
    // Records left behind by a full outbox wake nobody: with room to send them, look only.
    if (m_state != State::kConnecting && m_connection.HasRoom()) {
        std::lock_guard<std::mutex> guard(m_owner.m_lock);
        if (!m_owner.m_outbox.empty() || !m_owner.m_queue.empty())
            timeoutMs = 0;
    }
    if (m_owner.m_options.sourceStatus && m_state == State::kOnline) {
        const uint32_t sinceCheck = GetTickCount32() - m_nStatusCheckTick;
        const int untilCheck =
            static_cast<int>(sinceCheck >= kSourceStatusCheckMs ? 0 : kSourceStatusCheckMs - sinceCheck);
        timeoutMs = std::min(timeoutMs, untilCheck);
    }
    return timeoutMs;
}

void CMqttPublisher::ThreadMain()
{
    m_publisherThread.Bind();
    // The broker's copy comes after the TCP subscribers: when the CPU is short, records wait in
    // the queue (or the journal) rather than the sessions slowing down. An idle CPU still runs
    // this thread at once, so at ordinary rates nothing waits. Not SCHED_BATCH: a woken batch
    // thread waits for the next tick behind whatever runs, which showed as milliseconds of delay.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kPublisherNice);
    uint32_t backoffMs = kFirstBackoffMs;
    std::string lastRefusal;
    while (!m_bStop) {
        CConnection connection(*this);
        std::string reason;
        if (connection.Begin(reason)) {
            SetState("connecting to " + m_strBroker);
            CConnectionRun(*this, connection).Run();
            reason = connection.EndReason();
        }
        reason = connection.NameTlsFiles(std::move(reason));
        connection.ReturnInFlight();
        SaveAcked(true);
        if (m_bStop)
            break;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_figures.bConnected = false;
        }
        if (m_bConnectedOnce) {
            // This connection was accepted: the pauses start short again.
            backoffMs = kFirstBackoffMs;
            m_bConnectedOnce = false;
            lastRefusal.clear();
        }
        const bool refused = connection.Refused();
        if (refused ? reason != lastRefusal : !m_bOutageSaid)
            Log((refused ? "" : "the broker " + m_strBroker + " cannot be reached: ") + reason +
                "; trying again, every " + std::to_string(m_options.nMaxBackoffMs / 1000) + " s at the most");
        if (refused)
            lastRefusal = reason;
        m_bOutageSaid = true;
        SetState((refused ? "refused by " + m_strBroker + ": " : "broker " + m_strBroker + " unreachable: ") + reason +
                 "; next attempt in " + std::to_string((backoffMs + 999) / 1000) + " s");
        Pause(backoffMs);
        backoffMs = std::min(backoffMs * 2, std::max(m_options.nMaxBackoffMs, kFirstBackoffMs));
    }
    SaveAcked(true);
    SetState("stopped");
}

std::string CMqttPublisher::OnlineStatus() const
{
    return OnlineStatusPayload(m_options.sourceStatus ? m_options.sourceStatus() : std::string());
}

void CMqttPublisher::Pause(uint32_t milliseconds)
{
    const uint32_t start = GetTickCount32();
    while (!m_bStop) {
        const uint32_t spent = GetTickCount32() - start;
        if (spent >= milliseconds)
            return;
        pollfd entry{m_wake.Fd(), POLLIN, 0};
        poll(&entry, 1, static_cast<int>(milliseconds - spent));
        m_wake.Drain();
    }
}

}  // namespace qv
