#include "mqtt/MqttConnection.h"

#include <cerrno>
#include <cstring>
#include <mqtt_protocol.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "platform/Tick.h"

namespace qv {
namespace {

constexpr int kKeepAliveSeconds = 30;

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

}  // namespace

CMqttPublisher::CConnection::~CConnection()
{
    if (m_pClient != nullptr)
        mosquitto_destroy(m_pClient);
    mosquitto_property_free_all(&m_pJsonProperties);
}

void CMqttPublisher::CConnection::StartLibrary()
{
    std::call_once(g_libraryStarted, [] { mosquitto_lib_init(); });
}

bool CMqttPublisher::CConnection::Begin(std::string& reason)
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
    mosquitto_int_option(m_pClient, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kMqttWindow));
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
                               settings.strKeyFile.empty() ? nullptr : settings.strKeyFile.c_str(), RefusePassphrase);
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

std::string CMqttPublisher::CConnection::EndReason() const
{
    if (m_phase == Phase::kConnected || m_strEndReason.empty())
        return "disconnected";
    return m_strEndReason;
}

std::string CMqttPublisher::CConnection::NameTlsFiles(std::string reason) const
{
    // The library's text names no file; the operator's first question is which ones.
    const MqttSettings& tls = m_owner.m_options.settings;
    const std::string tlsError = LibraryError(MOSQ_ERR_TLS);
    if (const std::size_t at = reason.find(tlsError); at != std::string::npos && !tls.strCaFile.empty()) {
        reason.replace(at, tlsError.size(),
                       "a TLS error occurred (CA file '" + tls.strCaFile + "'" +
                           (tls.strCertFile.empty() ? "" : ", certificate file '" + tls.strCertFile + "'") + ")");
    }
    return reason;
}

bool CMqttPublisher::CConnection::HasRoom() const
{
    return m_inFlight.Count() + m_inFlight.StatusCount() < kMqttWindow && !mosquitto_want_write(m_pClient);
}

void CMqttPublisher::CConnection::PublishFromOutbox()
{
    std::deque<MqttMessage>& outbox = m_owner.m_outbox;
    const int qos = m_owner.m_options.settings.nQos;
    while (Accepted() && !outbox.empty() && HasRoom()) {
        const MqttMessage& message = m_inFlight.Add(std::move(outbox.front()));
        outbox.pop_front();
        int mid = 0;
        const int rc =
            mosquitto_publish_v5(m_pClient, &mid, message.strTopic.c_str(), static_cast<int>(message.strPayload.size()),
                                 message.strPayload.data(), qos, false, m_pJsonProperties);
        if (rc != MOSQ_ERR_SUCCESS) {
            End("the broker connection failed: " + LibraryError(rc));
            return;
        }
        // The door's event follows its record at QoS 1 whatever the records' QoS: an early
        // acknowledgement inside the call, as QoS 0 has, would find no id to take it.
        // A failed one ends the connection as a failed record does: the record goes back to the
        // outbox with its event, and both are sent again on the next connection.
        if (!message.strEventTopic.empty()) {
            int eventMid = 0;
            const int eventRc = mosquitto_publish(m_pClient, &eventMid, message.strEventTopic.c_str(),
                                                  static_cast<int>(message.strEventPayload.size()),
                                                  message.strEventPayload.data(), 1, false);
            if (eventRc != MOSQ_ERR_SUCCESS) {
                End("the broker connection failed: " + LibraryError(eventRc));
                return;
            }
            m_inFlight.AddStatus(eventMid, false);
        }
        Count(m_inFlight.Assign(mid));
    }
}

void CMqttPublisher::CConnection::PublishDiscovery()
{
    for (const DiscoveryMessage& message : m_owner.m_discovery.TakeDue()) {
        int mid = 0;
        const int rc =
            mosquitto_publish(m_pClient, &mid, message.strTopic.c_str(), static_cast<int>(message.strPayload.size()),
                              message.strPayload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            End("the broker connection failed: " + LibraryError(rc));
            return;
        }
        if (message.strPayload.empty())
            m_removalMids[mid] = message.strTopic;
        else
            m_inFlight.AddStatus(mid, false);
    }
}

bool CMqttPublisher::CConnection::PublishStatus(const std::string& text, bool last)
{
    int mid = 0;
    const int rc = mosquitto_publish(m_pClient, &mid, m_owner.GetStatusTopic().c_str(), static_cast<int>(text.size()),
                                     text.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    m_inFlight.AddStatus(mid, last);
    return true;
}

void CMqttPublisher::CConnection::Pump(int timeoutMs)
{
    const bool tls = !m_owner.m_options.settings.strCaFile.empty();
    // TLS may hold decrypted bytes that the socket no longer shows as readable.
    if (tls && m_inFlight.Count() > 0)
        timeoutMs = 10;
    pollfd entries[2];
    nfds_t count = 0;
    entries[count++] = {m_owner.m_wake.Fd(), POLLIN, 0};
    const int socket = mosquitto_socket(m_pClient);
    if (socket >= 0)
        entries[count++] = {socket, static_cast<short>(POLLIN | (mosquitto_want_write(m_pClient) ? POLLOUT : 0)), 0};
    poll(entries, count, timeoutMs);
    if (entries[0].revents != 0)
        m_owner.m_wake.Drain();
    if (count > 1) {
        const short events = entries[1].revents;
        int rc = MOSQ_ERR_SUCCESS;
        if (tls || (events & (POLLIN | POLLERR | POLLHUP)) != 0)
            rc = mosquitto_loop_read(m_pClient, static_cast<int>(kMqttWindow));
        if (rc == MOSQ_ERR_SUCCESS && ((events & POLLOUT) != 0 || mosquitto_want_write(m_pClient)))
            rc = mosquitto_loop_write(m_pClient, static_cast<int>(kMqttWindow));
        if (rc != MOSQ_ERR_SUCCESS) {
            End(LibraryError(rc));
            return;
        }
    }
    if (const int rc = mosquitto_loop_misc(m_pClient); rc != MOSQ_ERR_SUCCESS)
        End(LibraryError(rc));
}

void CMqttPublisher::CConnection::Disconnect()
{
    mosquitto_disconnect(m_pClient);
    End("stopped");
}

void CMqttPublisher::CConnection::End(std::string reason)
{
    if (m_phase == Phase::kEnded)
        return;
    m_phase = Phase::kEnded;
    m_strEndReason = std::move(reason);
}

void CMqttPublisher::CConnection::Count(CMqttInFlight::Done done)
{
    if (done.nCount == 0)
        return;
    m_owner.m_nPipeline -= done.nCount;
    std::lock_guard<std::mutex> guard(m_owner.m_lock);
    m_owner.m_figures.nPublished += done.nCount;
    if (done.nLastSequence != 0)
        m_owner.m_figures.nLastAcked = done.nLastSequence;
}

void CMqttPublisher::CConnection::OnConnect(struct mosquitto* /*client*/, void* context, int rc)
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

void CMqttPublisher::CConnection::OnDisconnect(struct mosquitto* /*client*/, void* context, int rc)
{
    auto* self = static_cast<CConnection*>(context);
    self->End(rc == 0 ? "disconnected" : "the broker connection was lost");
}

void CMqttPublisher::CConnection::OnPublish(struct mosquitto* /*client*/, void* context, int mid, int reasonCode,
                                            const mosquitto_property* /*properties*/)
{
    auto* self = static_cast<CConnection*>(context);
    const bool refused = reasonCode >= 0x80;
    if (const auto removal = self->m_removalMids.find(mid); removal != self->m_removalMids.end()) {
        // A refused removal stays listed, so the next connection asks again.
        if (refused)
            self->m_owner.Log("the broker refused to remove the Home Assistant config " + removal->second + " (" +
                              mosquitto_reason_string(reasonCode) + "); it is asked again on the next connection");
        else
            self->m_owner.m_discovery.Removed(removal->second);
        self->m_removalMids.erase(removal);
        return;
    }
    if (self->m_inFlight.FinishStatus(mid)) {
        if (refused && !self->m_bSideRefusalSaid) {
            self->m_bSideRefusalSaid = true;
            self->m_owner.Log(std::string("the broker refused a status or Home Assistant message (") +
                              mosquitto_reason_string(reasonCode) + "); it is not sent again on this connection");
        }
        return;
    }
    if (reasonCode >= 0x80 && !self->m_owner.m_bRefusalSaid.exchange(true))
        self->m_owner.Log(std::string("the broker refused a message (") + mosquitto_reason_string(reasonCode) +
                          "); such messages are counted as published and not sent again");
    self->Count(self->m_inFlight.Finish(mid));
}

}  // namespace qv
