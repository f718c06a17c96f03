// The MQTT publisher: a bounded queue filled by the source's thread, and one thread that runs a
// libmosquitto client in its own poll loop (so that every library call and callback happens on
// it), connects with growing pauses, and keeps each record until the broker has it.
#include "mqtt/MqttPublisher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "mqtt/MqttFormat.h"
#include "platform/Tick.h"

namespace qv {
namespace {

constexpr int kKeepAliveSeconds = 30;
// Messages handed to the library and not yet acknowledged (QoS 1) or written (QoS 0): enough to
// keep a loopback broker busy, few enough that the library never holds much.
constexpr std::size_t kWindow = 1000;
// Records rendered ahead of the window.
constexpr std::size_t kOutboxBound = 2000;
constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kFirstBackoffMs = 500;
constexpr uint32_t kAckedSaveIntervalMs = 1000;
// The last wait for the broker to take the "offline" status once the drain time is over.
constexpr uint32_t kFinalStatusMs = 1000;
// How far the publisher's thread stands back from the source and the TCP sessions.
constexpr int kPublisherNice = 10;
// How often the source's state is looked at for the status: a state that flaps faster reaches
// the broker as it stands each time, not as every step it took.
constexpr uint32_t kSourceStatusCheckMs = 1000;

std::once_flag g_libraryStarted;

// An encrypted client key would otherwise make OpenSSL ask for its passphrase on the terminal.
int RefusePassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/)
{
    return 0;
}

std::string DefaultClientId()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "quorvelline";
    return std::string("quorvelline-") + host;
}

std::string LibraryError(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

bool CanRead(const std::string& path, std::string& error, const char* what)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("the MQTT ") + what + " '" + path + "' cannot be read: " + std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// The library takes a CA file without a certificate in it and fails each connection later with
// a bare TLS error; said here once, naming the file. Only the start of the file is read: a PEM
// bundle has its first certificate there.
bool HoldsCertificate(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
        return true;
    error = "the MQTT CA file '" + path + "' " +
            (head.empty() ? "is empty" : "holds no PEM certificate (no -----BEGIN CERTIFICATE----- line)") +
            ": it must hold the certificate of the CA that signed the broker's";
    return false;
}

}  // namespace

// One connection: its libmosquitto handle, the messages in flight on it in publish order, and
// what the library's callbacks reported. Publisher thread only.
class CMqttPublisher::CConnection {
public:
    enum class Phase { kConnecting, kConnected, kEnded };

    explicit CConnection(CMqttPublisher& owner) : m_owner(owner) {}
    ~CConnection()
    {
        if (m_pClient != nullptr)
            mosquitto_destroy(m_pClient);
        mosquitto_property_free_all(&m_pJsonProperties);
    }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Starts connecting; false with `reason` when even that failed.
    bool Begin(std::string& reason)
    {
        const MqttSettings& settings = m_owner.m_options.settings;
        const std::string clientId = settings.strClientId.empty() ? DefaultClientId() : settings.strClientId;
        // A clean session: what was in flight is kept by us, not by the broker.
        m_pClient = mosquitto_new(clientId.c_str(), true, this);
        if (m_pClient == nullptr) {
            reason = std::string("cannot make an MQTT client: ") + std::strerror(errno);
            return false;
        }
        const bool v5 = settings.nProtocolVersion == 5;
        mosquitto_int_option(m_pClient, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        mosquitto_int_option(m_pClient, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kWindow));
        mosquitto_int_option(m_pClient, MOSQ_OPT_TCP_NODELAY, 1);
        if (v5 && settings.payload == MqttPayload::kJson) {
            mosquitto_property_add_byte(&m_pJsonProperties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
            mosquitto_property_add_string(&m_pJsonProperties, MQTT_PROP_CONTENT_TYPE, "application/json");
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (!settings.strUser.empty()) {
            const std::string& password = m_owner.m_options.strPassword;
            rc = mosquitto_username_pw_set(m_pClient, settings.strUser.c_str(),
                                           password.empty() ? nullptr : password.c_str());
        }
        const std::string statusTopic = m_owner.GetStatusTopic();
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_will_set(m_pClient, statusTopic.c_str(), 7, "offline", 1, true);
        if (rc == MOSQ_ERR_SUCCESS && !settings.strCaFile.empty()) {
            rc = mosquitto_tls_set(m_pClient, settings.strCaFile.c_str(), nullptr,
                                   settings.strCertFile.empty() ? nullptr : settings.strCertFile.c_str(),
                                   settings.strKeyFile.empty() ? nullptr : settings.strKeyFile.c_str(),
                                   RefusePassphrase);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_tls_opts_set(m_pClient, 1, nullptr, nullptr);  // the broker's certificate is checked
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            reason = "the MQTT client settings were refused: " + LibraryError(rc);
            return false;
        }
        mosquitto_connect_callback_set(m_pClient, &CConnection::OnConnect);
        mosquitto_disconnect_callback_set(m_pClient, &CConnection::OnDisconnect);
        mosquitto_publish_v5_callback_set(m_pClient, &CConnection::OnPublish);
        rc = mosquitto_connect_async(m_pClient, settings.strHost.c_str(), settings.nPort, kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            reason = LibraryError(rc);
            return false;
        }
        m_nStartTick = GetTickCount32();
        return true;
    }

    // Hands messages from the outbox to the library while the window and the socket have room.
    void PublishFromOutbox()
    {
        std::deque<Message>& outbox = m_owner.m_outbox;
        const MqttSettings& settings = m_owner.m_options.settings;
        while (m_phase == Phase::kConnected && !outbox.empty() && m_inFlight.size() < kWindow &&
               !mosquitto_want_write(m_pClient)) {
            Message& message = outbox.front();
            // Taken before the call: a QoS 0 message may be written, and reported, inside it.
            m_inFlight.push_back({std::move(message), 0, false});
            outbox.pop_front();
            InFlight& entry = m_inFlight.back();
            int mid = 0;
            const int rc = mosquitto_publish_v5(
                m_pClient, &mid, entry.message.strTopic.c_str(), static_cast<int>(entry.message.strPayload.size()),
                entry.message.strPayload.data(), settings.nQos, false, m_pJsonProperties);
            if (rc != MOSQ_ERR_SUCCESS) {
                End("the broker connection failed: " + LibraryError(rc));
                return;
            }
            entry.nMid = mid;
            const uint64_t ordinal = m_nFrontOrdinal + m_inFlight.size() - 1;
            if (auto early = m_earlyDone.find(mid); early != m_earlyDone.end()) {
                m_earlyDone.erase(early);
                entry.bDone = true;
                TakeDone();
            } else {
                m_ordinalOfMid[mid] = ordinal;
            }
        }
    }

    // `last`: the "offline" of a stop, whose acknowledgement ends the connection.
    bool PublishStatus(const std::string& text, bool last)
    {
        int mid = 0;
        const int rc = mosquitto_publish(m_pClient, &mid, m_owner.GetStatusTopic().c_str(),
                                         static_cast<int>(text.size()), text.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS)
            return false;
        // Several may be in flight when the source's state moves fast; an acknowledgement taken
        // for a record's would finish a record the broker does not have yet.
        m_statusMids.insert(mid);
        if (last) {
            m_nLastStatusMid = mid;
            m_bStatusDone = false;
        }
        return true;
    }

    // Messages not yet done go back to the front of the outbox, in order, for the next connection.
    void ReturnInFlight()
    {
        std::deque<Message>& outbox = m_owner.m_outbox;
        for (auto it = m_inFlight.rbegin(); it != m_inFlight.rend(); ++it) {
            if (!it->bDone)
                outbox.push_front(std::move(it->message));
        }
        m_inFlight.clear();
    }

    void End(std::string reason)
    {
        if (m_phase == Phase::kEnded)
            return;
        m_phase = Phase::kEnded;
        m_strEndReason = std::move(reason);
    }

    struct mosquitto* m_pClient = nullptr;
    Phase m_phase = Phase::kConnecting;
    bool m_bRefused = false;  // the broker answered, and said no
    std::string m_strEndReason;
    uint32_t m_nStartTick = 0;
    int m_nLastStatusMid = -1;
    bool m_bStatusDone = false;  // the broker has the "offline" of a stop
    std::size_t InFlightCount() const { return m_inFlight.size(); }

private:
    struct InFlight {
        Message message;
        int nMid = 0;
        bool bDone = false;
    };

    static void OnConnect(struct mosquitto* /*client*/, void* context, int rc)
    {
        auto* self = static_cast<CConnection*>(context);
        if (rc != 0) {
            self->m_bRefused = true;
            const bool v5 = self->m_owner.m_options.settings.nProtocolVersion == 5;
            self->End(std::string("the broker refused the connection: ") +
                      (v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
            return;
        }
        self->m_phase = Phase::kConnected;
    }

    static void OnDisconnect(struct mosquitto* /*client*/, void* context, int rc)
    {
        auto* self = static_cast<CConnection*>(context);
        self->End(rc == 0 ? "disconnected" : "the broker connection was lost");
    }

    static void OnPublish(struct mosquitto* /*client*/, void* context, int mid, int reasonCode,
                          const mosquitto_property* /*properties*/)
    {
        auto* self = static_cast<CConnection*>(context);
        // Message ids come round again after 65535: once acknowledged, a later record may carry it.
        if (self->m_statusMids.erase(mid) != 0) {
            if (mid == self->m_nLastStatusMid)
                self->m_bStatusDone = true;
            return;
        }
        if (reasonCode >= 0x80 && !self->m_owner.m_bRefusalSaid.exchange(true))
            self->m_owner.Log(std::string("the broker refused a message (") + mosquitto_reason_string(reasonCode) +
                              "); such messages are counted as published and not sent again");
        const auto found = self->m_ordinalOfMid.find(mid);
        if (found == self->m_ordinalOfMid.end()) {
            self->m_earlyDone.insert({mid, true});
            return;
        }
        self->m_inFlight[found->second - self->m_nFrontOrdinal].bDone = true;
        self->m_ordinalOfMid.erase(found);
        self->TakeDone();
    }

    // The finished messages at the front leave the window; the last of them is the new
    // acknowledged number.
    void TakeDone()
    {
        uint64_t count = 0;
        uint64_t lastSequence = 0;
        while (!m_inFlight.empty() && m_inFlight.front().bDone) {
            if (m_inFlight.front().message.nSequence != 0)
                lastSequence = m_inFlight.front().message.nSequence;
            m_inFlight.pop_front();
            ++m_nFrontOrdinal;
            ++count;
        }
        if (count == 0)
            return;
        m_owner.m_nPipeline -= count;
        std::lock_guard<std::mutex> guard(m_owner.m_lock);
        m_owner.m_figures.nPublished += count;
        if (lastSequence != 0)
            m_owner.m_figures.nLastAcked = lastSequence;
    }

    CMqttPublisher& m_owner;
    mosquitto_property* m_pJsonProperties = nullptr;
    std::deque<InFlight> m_inFlight;
    uint64_t m_nFrontOrdinal = 0;  // the ordinal of m_inFlight.front()
    std::unordered_map<int, uint64_t> m_ordinalOfMid;
    std::unordered_map<int, bool> m_earlyDone;  // reported inside mosquitto_publish
    std::unordered_set<int> m_statusMids;       // status messages not yet acknowledged
};

CMqttPublisher::CMqttPublisher(MqttPublisherOptions options)
    : m_options(std::move(options)),
      m_strBroker(m_options.settings.strHost + ":" + std::to_string(m_options.settings.nPort))
{
    std::call_once(g_libraryStarted, [] { mosquitto_lib_init(); });
}

CMqttPublisher::~CMqttPublisher()
{
    Stop();
}

uint64_t CMqttPublisher::ReadAckedFile(const std::string& path, bool* kept)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (kept != nullptr)
        *kept = file != nullptr || errno != ENOENT;
    if (file == nullptr)
        return 0;
    unsigned long long number = 0;
    if (std::fscanf(file, "%llu", &number) != 1)
        number = 0;
    std::fclose(file);
    return number;
}

bool CMqttPublisher::Start(std::string& error)
{
    if (m_thread.joinable())
        return true;
    const MqttSettings& settings = m_options.settings;
    if (!settings.strCaFile.empty() &&
        (!CanRead(settings.strCaFile, error, "CA file") || !HoldsCertificate(settings.strCaFile, error)))
        return false;
    if (!settings.strCertFile.empty() && !CanRead(settings.strCertFile, error, "certificate file"))
        return false;
    if (!settings.strKeyFile.empty() && !CanRead(settings.strKeyFile, error, "key file"))
        return false;
    if (settings.strCertFile.empty() != settings.strKeyFile.empty()) {
        error = "an MQTT client certificate needs both its certificate file and its key file";
        return false;
    }
    if (!settings.strCertFile.empty() && settings.strCaFile.empty()) {
        error = "an MQTT client certificate is used with TLS only: give the CA file too";
        return false;
    }
    if (m_wake.Fd() < 0) {
        error = "the MQTT publisher cannot make its wake-up event";
        return false;
    }
    if (!m_options.strAckedFile.empty()) {
        bool kept = false;
        m_nSavedAcked = ReadAckedFile(m_options.strAckedFile, &kept);
        if (m_replay && !kept) {
            // Kept before any record comes: a run that ends before the broker acknowledged one
            // (a broker away since the start) would otherwise leave no trace of where its
            // records begin, and the next run would take them for the journal's past.
            m_nSavedAcked = m_nFirstRunAfter;
            kept = WriteAckedFile(m_nSavedAcked);
        }
        m_figures.nLastAcked = m_nSavedAcked;
        // Whatever the last run did not see acknowledged is published again from the replay.
        if (m_replay && kept) {
            m_nHanded = m_nSavedAcked;
            m_bReplayDue = true;
        }
    }
    m_bStop = false;
    SetState("connecting to " + m_strBroker);
    m_thread = std::thread([this] { ThreadMain(); });
    return true;
}

void CMqttPublisher::Stop(uint32_t drainMs)
{
    if (!m_thread.joinable())
        return;
    m_nDrainMs = drainMs;
    m_bStop = true;
    m_wake.Signal();
    m_thread.join();
}

void CMqttPublisher::Consume(uint64_t sequence, const MetadataRecord& record)
{
    bool wake = false;
    bool sayOverflow = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_queue.size() >= m_options.nQueueLimit) {
            ++m_figures.nDropped;
            ++m_nOverflowDropped;
            sayOverflow = !m_bOverflowing;
            m_bOverflowing = true;
        } else {
            m_queue.push_back({sequence, record});
            wake = !m_bWakeSent;
            m_bWakeSent = true;
        }
    }
    if (wake)
        m_wake.Signal();
    if (sayOverflow)
        Log("the queue for the broker is full (" + std::to_string(m_options.nQueueLimit) + " records): new records " +
            (m_replay ? "wait in the journal until the broker takes them again"
                      : "are dropped until the broker takes them again"));
}

MqttFigures CMqttPublisher::GetFigures()
{
    std::lock_guard<std::mutex> guard(m_lock);
    MqttFigures figures = m_figures;
    figures.nQueued = m_queue.size() + m_nPipeline.load();
    return figures;
}

std::string CMqttPublisher::GetStateText()
{
    const MqttFigures figures = GetFigures();
    std::lock_guard<std::mutex> guard(m_lock);
    std::string text = m_strState + ", " + std::to_string(figures.nPublished) + " published, " +
                       std::to_string(figures.nQueued) + " waiting";
    if (figures.nDropped != 0)
        text += ", " + std::to_string(figures.nDropped) + " dropped (queue full)";
    return text;
}

void CMqttPublisher::Log(const std::string& line, MqttLogLevel level) const
{
    if (m_options.log)
        m_options.log(level, line);
}

void CMqttPublisher::SetState(std::string state)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_strState = std::move(state);
}

CMqttPublisher::Message CMqttPublisher::Render(uint64_t sequence, const MetadataRecord& record) const
{
    const MqttSettings& settings = m_options.settings;
    Message message;
    message.nSequence = sequence;
    message.strTopic = RecordTopic(settings.strPrefix, m_options.strSourceType, m_options.bDeviceNameLevel, record);
    message.strPayload = settings.payload == MqttPayload::kJson ? JsonPayload(sequence, record) : record.strText;
    return message;
}

void CMqttPublisher::Gather()
{
    if (m_bReplayDue) {
        Replay(0);
        if (m_bReplayDue)
            return;  // the outbox is full of replayed records
    }
    std::vector<Item> taken;
    uint64_t gapBefore = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bWakeSent = false;
        while (!m_queue.empty() && m_outbox.size() + taken.size() < kOutboxBound) {
            const uint64_t sequence = m_queue.front().nSequence;
            // A record that follows a hole (records dropped by a full queue) waits until the
            // replay has filled it.
            if (m_replay && sequence != 0 && m_nHanded != 0 && sequence > m_nHanded + 1) {
                gapBefore = sequence;
                break;
            }
            taken.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        if (m_queue.empty() && m_bOverflowing) {
            m_bOverflowing = false;
            const uint64_t dropped = m_nOverflowDropped;
            m_nOverflowDropped = 0;
            if (m_replay)
                m_bReplayDue = true;  // the dropped ones may be the last: no later record would show the hole
            else
                Log(std::to_string(dropped) + " records were dropped while the queue for the broker was full");
        }
    }
    for (Item& item : taken) {
        if (m_replay && item.nSequence != 0) {
            if (item.nSequence <= m_nHanded)
                continue;  // replayed already
            m_nHanded = item.nSequence;
        }
        m_outbox.push_back(Render(item.nSequence, item.record));
        ++m_nPipeline;
    }
    if (gapBefore != 0) {
        m_bReplayDue = true;
        Replay(gapBefore);
    }
}

void CMqttPublisher::Replay(uint64_t before)
{
    bool full = false;
    const uint64_t from = m_nHanded;
    const bool read = m_replay(m_nHanded, [&](uint64_t sequence, const MetadataRecord& record) {
        if (sequence <= m_nHanded)
            return true;
        if (m_outbox.size() >= kOutboxBound || m_bStop) {
            full = true;
            return false;
        }
        m_outbox.push_back(Render(sequence, record));
        ++m_nPipeline;
        m_nHanded = sequence;
        return true;
    });
    if (full)
        return;
    m_bReplayDue = false;
    if (before != 0 && m_nHanded + 1 < before) {
        Log("records " + std::to_string(m_nHanded + 1) + " to " + std::to_string(before - 1) +
            (read ? " are no longer in the journal" : " cannot be read from the journal") + " and were not published");
        m_nHanded = before - 1;
    } else if (!read) {
        Log("the journal cannot be read: records after " + std::to_string(from) + " are published from now on only");
    }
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

void CMqttPublisher::SaveAcked(bool now)
{
    if (m_options.strAckedFile.empty())
        return;
    uint64_t acked = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        acked = m_figures.nLastAcked;
    }
    if (acked == m_nSavedAcked || (!now && GetTickCount32() - m_nLastSaveTick < kAckedSaveIntervalMs))
        return;
    m_nLastSaveTick = GetTickCount32();
    if (WriteAckedFile(acked))
        m_nSavedAcked = acked;
}

bool CMqttPublisher::WriteAckedFile(uint64_t acked) const
{
    // A new file renamed over the old: a crash leaves the old number or the new, never a torn one.
    const std::string temporary = m_options.strAckedFile + ".new";
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (file == nullptr)
        return false;
    const bool written = std::fprintf(file, "%llu\n", static_cast<unsigned long long>(acked)) > 0 &&
                         std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    if (std::fclose(file) == 0 && written && std::rename(temporary.c_str(), m_options.strAckedFile.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

void CMqttPublisher::ThreadMain()
{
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
            RunConnection(connection);
            reason = connection.m_strEndReason;
            if (connection.m_phase == CConnection::Phase::kConnected || reason.empty())
                reason = "disconnected";
        }
        // The library's text names no file; the operator's first question is which ones.
        const std::string tlsError = LibraryError(MOSQ_ERR_TLS);
        if (const std::size_t at = reason.find(tlsError);
            at != std::string::npos && !m_options.settings.strCaFile.empty()) {
            const MqttSettings& tls = m_options.settings;
            reason.replace(at, tlsError.size(),
                           "a TLS error occurred (CA file '" + tls.strCaFile + "'" +
                               (tls.strCertFile.empty() ? "" : ", certificate file '" + tls.strCertFile + "'") + ")");
        }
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
        const bool refused = connection.m_bRefused;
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

void CMqttPublisher::RunConnection(CConnection& connection)
{
    using Phase = CConnection::Phase;
    const bool tls = !m_options.settings.strCaFile.empty();
    bool announced = false;
    bool draining = false;
    uint32_t drainStart = 0;
    bool offlineSent = false;
    uint32_t offlineStart = 0;
    std::string status;  // the last status published on this connection
    uint32_t statusCheckTick = 0;
    for (;;) {
        if (connection.m_phase == Phase::kEnded)
            return;
        const uint32_t now = GetTickCount32();
        if (connection.m_phase == Phase::kConnecting && now - connection.m_nStartTick > kConnectTimeoutMs) {
            connection.End("no answer within " + std::to_string(kConnectTimeoutMs / 1000) + " s");
            return;
        }
        if (m_bStop && !draining) {
            if (connection.m_phase != Phase::kConnected)
                return;
            draining = true;
            drainStart = now;
        }
        if (connection.m_phase == Phase::kConnected) {
            if (!announced) {
                announced = true;
                status = OnlineStatus();
                statusCheckTick = now;
                connection.PublishStatus(status, false);
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    ++m_figures.nConnects;
                    m_figures.bConnected = true;
                }
                Log(std::string("connected to the broker ") + m_strBroker + (m_bOutageSaid ? " again" : ""),
                    MqttLogLevel::kInfo);
                m_bOutageSaid = false;
                m_bConnectedOnce = true;
                SetState("connected to " + m_strBroker);
            } else if (m_options.sourceStatus && !draining && now - statusCheckTick >= kSourceStatusCheckMs) {
                statusCheckTick = now;
                std::string current = OnlineStatus();
                if (current != status && connection.PublishStatus(current, false))
                    status = std::move(current);
            }
            Gather();
            connection.PublishFromOutbox();
            if (draining) {
                bool queueEmpty = false;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    queueEmpty = m_queue.empty();
                }
                const bool drained = queueEmpty && m_outbox.empty() && connection.InFlightCount() == 0;
                if (!offlineSent && (drained || now - drainStart >= m_nDrainMs.load())) {
                    connection.PublishStatus("offline", true);
                    offlineSent = true;
                    offlineStart = now;
                }
                if (offlineSent && (connection.m_bStatusDone || now - offlineStart >= kFinalStatusMs)) {
                    mosquitto_disconnect(connection.m_pClient);
                    connection.End("stopped");
                    return;
                }
            }
            SaveAcked(false);
        }
        if (connection.m_phase == Phase::kEnded)
            return;

        pollfd entries[2];
        nfds_t count = 0;
        entries[count++] = {m_wake.Fd(), POLLIN, 0};
        const int socket = mosquitto_socket(connection.m_pClient);
        if (socket >= 0)
            entries[count++] = {
                socket, static_cast<short>(POLLIN | (mosquitto_want_write(connection.m_pClient) ? POLLOUT : 0)), 0};
        int timeoutMs = 1000;
        if (draining || connection.m_phase == Phase::kConnecting)
            timeoutMs = 20;
        // Records left behind by a full outbox wake nobody: with room to send them, look only.
        if (connection.m_phase == Phase::kConnected && connection.InFlightCount() < kWindow &&
            !mosquitto_want_write(connection.m_pClient)) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_outbox.empty() || !m_queue.empty())
                timeoutMs = 0;
        }
        if (m_options.sourceStatus && connection.m_phase == Phase::kConnected && !draining) {
            const uint32_t sinceCheck = GetTickCount32() - statusCheckTick;
            const int untilCheck =
                static_cast<int>(sinceCheck >= kSourceStatusCheckMs ? 0 : kSourceStatusCheckMs - sinceCheck);
            timeoutMs = std::min(timeoutMs, untilCheck);
        }
        // TLS may hold decrypted bytes that the socket no longer shows as readable.
        if (tls && connection.InFlightCount() > 0)
            timeoutMs = 10;
        poll(entries, count, timeoutMs);
        if (entries[0].revents != 0)
            m_wake.Drain();
        if (count > 1) {
            const short events = entries[1].revents;
            int rc = MOSQ_ERR_SUCCESS;
            if (tls || (events & (POLLIN | POLLERR | POLLHUP)) != 0)
                rc = mosquitto_loop_read(connection.m_pClient, static_cast<int>(kWindow));
            if (rc == MOSQ_ERR_SUCCESS && ((events & POLLOUT) != 0 || mosquitto_want_write(connection.m_pClient)))
                rc = mosquitto_loop_write(connection.m_pClient, static_cast<int>(kWindow));
            if (rc != MOSQ_ERR_SUCCESS) {
                connection.End(LibraryError(rc));
                continue;
            }
        }
        if (const int rc = mosquitto_loop_misc(connection.m_pClient); rc != MOSQ_ERR_SUCCESS)
            connection.End(LibraryError(rc));
    }
}

}  // namespace qv
