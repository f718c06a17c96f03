// One broker connection of the publisher: its libmosquitto client, the library's callbacks, the
// messages in flight on it, and the wait for its socket. Only the publisher's files include this.
#pragma once

#include <cstdint>
#include <map>
#include <mosquitto.h>
#include <string>

#include "mqtt/MqttInFlight.h"
#include "mqtt/MqttPublisher.h"

namespace qv {

// Messages handed to the library and not yet acknowledged (QoS 1) or written (QoS 0): enough to
// keep a loopback broker busy, few enough that the library never holds much.
inline constexpr std::size_t kMqttWindow = 1000;

// Publisher thread only: every library call and callback happens on it.
class CMqttPublisher::CConnection {
public:
    explicit CConnection(CMqttPublisher& owner) : m_owner(owner) {}
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Once per process, on the owner's thread, before the first client.
    static void StartLibrary();

    // Starts connecting; false with `reason` when even that failed.
    bool Begin(std::string& reason);
    bool Accepted() const { return m_phase == Phase::kConnected; }
    bool Ended() const { return m_phase == Phase::kEnded; }
    // The broker answered, and said no.
    bool Refused() const { return m_bRefused; }
    uint32_t StartTick() const { return m_nStartTick; }
    // What ended the connection, for the operator.
    std::string EndReason() const;
    // `reason` naming the TLS files where the library's text names none.
    std::string NameTlsFiles(std::string reason) const;

    // The window and the socket take more.
    bool HasRoom() const;
    std::size_t InFlightCount() const { return m_inFlight.Count(); }
    // Hands messages from the outbox to the library while the window and the socket have room.
    void PublishFromOutbox();
    // Publishes the Home Assistant configs (and removals) that are due, retained.
    void PublishDiscovery();
    // `last`: the "offline" of a stop, whose acknowledgement ends the connection.
    bool PublishStatus(const std::string& text, bool last);
    bool LastStatusDone() const { return m_inFlight.LastStatusDone(); }
    // Messages not yet done go back to the front of the outbox, in order, for the next connection.
    void ReturnInFlight() { m_inFlight.ReturnTo(m_owner.m_outbox); }

    // Waits up to `timeoutMs` for the socket or the owner's wake event, then lets the library
    // read, write and keep the connection alive.
    void Pump(int timeoutMs);
    // Says goodbye to the broker: the connection ends "stopped".
    void Disconnect();
    void End(std::string reason);

private:
    enum class Phase { kConnecting, kConnected, kEnded };

    // The figures of messages that left the window.
    void Count(CMqttInFlight::Done done);

    static void OnConnect(struct mosquitto* client, void* context, int rc);
    static void OnDisconnect(struct mosquitto* client, void* context, int rc);
    static void OnPublish(struct mosquitto* client, void* context, int mid, int reasonCode,
                          const mosquitto_property* properties);

    CMqttPublisher& m_owner;
    struct mosquitto* m_pClient = nullptr;
    mosquitto_property* m_pJsonProperties = nullptr;
    Phase m_phase = Phase::kConnecting;
    bool m_bRefused = false;
    bool m_bSideRefusalSaid = false;  // a refused status, discovery config or door event was said
    std::string m_strEndReason;
    uint32_t m_nStartTick = 0;
    CMqttInFlight m_inFlight;
    std::map<int, std::string> m_removalMids;  // a config's removal, by message id, until acknowledged
};

}  // namespace qv
