// The MQTT publisher: one more consumer of every record the source hands to the service, which
// publishes each one to a broker from a thread of its own. Its callers never see libmosquitto:
// only its connection (MqttConnection.cpp) calls the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "model/MetadataRecord.h"
#include "model/NameTable.h"
#include "mqtt/MqttAckedFile.h"
#include "mqtt/MqttDiscovery.h"
#include "mqtt/MqttInFlight.h"
#include "platform/ThreadOwner.h"
#include "platform/WakeEvent.h"
#include "service/MqttSettings.h"
#include "service/RecordConsumer.h"

namespace qv {

// Records waiting for the broker beyond this are dropped (counted, and said once) rather than
// held: the publisher never slows the source, whatever the broker does.
inline constexpr std::size_t kDefaultMqttQueueLimit = 100000;

// Hands `visit` every record numbered above `after`, in order, until `visit` answers false; false
// when the records cannot be read. Runs on the publisher's thread.
using MqttReplayVisit = std::function<bool(uint64_t sequence, const MetadataRecord& record)>;
using MqttReplay = std::function<bool(uint64_t after, const MqttReplayVisit& visit)>;

// What a line for the operator is: news, or something that needs looking at.
enum class MqttLogLevel { kInfo, kWarning };

struct MqttPublisherOptions {
    MqttSettings settings;
    std::string strPassword;        // already read from its file or variable; never logged
    std::string strSourceType;      // the first topic level after the prefix: "Soyal", "Tyco"
    bool bDeviceNameLevel = false;  // the source names its devices: one more topic level
    std::string strAckedFile;       // where the last acknowledged number is kept; empty: nowhere
    // Where the Home Assistant configs left on the broker are listed; empty: nowhere.
    std::string strDiscoveryFile;
    // The site's names for the JSON payloads and discovery; must outlive the publisher. Null: none.
    const CNameBook* pNames = nullptr;
    std::size_t nQueueLimit = kDefaultMqttQueueLimit;
    uint32_t nMaxBackoffMs = 30000;  // the longest wait between two connection attempts
    // A line for the operator, without a line end; called on the publisher's thread and on the
    // source's (the first overflow). Never given a secret.
    std::function<void(MqttLogLevel, const std::string&)> log;
    // What the source is doing ("reading today's file: /srv/soyal/20261214.msg"), for the second
    // line of the retained status; published to every subscriber, so it must hold no secret.
    // Called on the publisher's thread while connected, about once a second; the status is
    // published again only when the text changed. Without it the status is "online" alone.
    std::function<std::string()> sourceStatus;
};

using MqttFigures = RecordConsumerFigures;

class CMqttPublisher : public IRecordConsumer {
public:
    explicit CMqttPublisher(MqttPublisherOptions options);
    // Stop() when still running.
    ~CMqttPublisher() override;
    CMqttPublisher(const CMqttPublisher&) = delete;
    CMqttPublisher& operator=(const CMqttPublisher&) = delete;

    // Owner's thread, before Start. With a replay, records missing from the queue (dropped while
    // the broker was away, or published by an earlier run but not acknowledged) are taken from it.
    // `firstRunAfter` matters only while no acknowledged number is kept yet (publishing was just
    // turned on): the records numbered up to it are the journal's past and are not published.
    void SetReplay(MqttReplay replay, uint64_t firstRunAfter = 0)
    {
        m_replay = std::move(replay);
        m_nFirstRunAfter = firstRunAfter;
    }
    // Owner's thread. Checks that the TLS files can be read, then starts the thread, which
    // connects and reconnects by itself. False with `error` when it cannot start.
    bool Start(std::string& error);
    // Owner's thread. Publishes what is queued for at most `drainMs`, then a retained "offline"
    // status, and disconnects. Idempotent.
    void Stop(uint32_t drainMs = 2000);

    // IRecordConsumer: source threads; never blocks.
    void Consume(uint64_t sequence, const MetadataRecord& record) override;
    // Any thread, e.g. "connected to broker:1883, 120 published, 0 waiting".
    std::string GetStateText() override;

    // Any thread.
    MqttFigures GetFigures() override;
    std::string GetStatusTopic() const { return m_options.settings.strPrefix + "/status"; }

private:
    struct Item {
        uint64_t nSequence = 0;
        MetadataRecord record;
    };
    class CConnection;     // one broker connection (a libmosquitto handle) and its messages in flight
    class CConnectionRun;  // the states one connection goes through, from CONNECT to its end

    // Connects, runs each connection, and pauses between attempts, until a stop.
    void ThreadMain();
    // Publisher thread. The "online" status as the source's state makes it now.
    std::string OnlineStatus() const;
    // Publisher thread. Moves queued (and replayed) records into the outbox, up to its bound.
    void Gather();
    // Publisher thread. Replays what follows m_nHanded; false when the replay could not finish.
    void Replay(uint64_t before);
    // Publisher thread.
    MqttMessage Render(uint64_t sequence, const MetadataRecord& record);
    std::shared_ptr<const CNameTable> Names() const;
    // Publisher thread. Waits up to `milliseconds` for the wake event or a stop.
    void Pause(uint32_t milliseconds);
    void Log(const std::string& line, MqttLogLevel level = MqttLogLevel::kWarning) const;
    void SetState(std::string state);
    // Publisher thread. Writes the last acknowledged number when it moved (at most once a second
    // unless `now`).
    void SaveAcked(bool now);

    const MqttPublisherOptions m_options;
    MqttReplay m_replay;
    uint64_t m_nFirstRunAfter = 0;
    const std::string m_strBroker;  // "host:port", for the operator
    std::thread m_thread;
    CWakeEvent m_wake;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint32_t> m_nDrainMs{0};
    std::atomic<bool> m_bRefusalSaid{false};  // a message the broker refused was said

    // Guards the queue, the figures and the state text.
    std::mutex m_lock;
    std::deque<Item> m_queue;
    bool m_bWakeSent = false;
    bool m_bOverflowing = false;  // said once per overflow, until the queue is empty again
    uint64_t m_nOverflowDropped = 0;
    MqttFigures m_figures;                 // nQueued apart: the queue's length and m_nPipeline make it
    std::atomic<uint64_t> m_nPipeline{0};  // records in the outbox and in flight
    std::string m_strState = "not started";

    // Publisher thread only.
    CThreadOwner m_publisherThread;
    std::deque<MqttMessage> m_outbox;  // rendered, not yet handed to a connection
    uint64_t m_nHanded = 0;            // the highest number put into the outbox
    bool m_bReplayDue = false;
    bool m_bOutageSaid = false;     // the broker's absence was said; its return will be
    bool m_bConnectedOnce = false;  // the current connection was accepted
    CMqttAckedFile m_ackedFile;
    CMqttDiscovery m_discovery;
};

}  // namespace qv
