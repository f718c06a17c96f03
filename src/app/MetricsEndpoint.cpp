// The figures as Prometheus metrics, served by prometheus-cpp's exposer.
#include "app/MetricsEndpoint.h"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "service/TCPSessionMgr.h"

#if QV_HAVE_PROMETHEUS
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#endif

namespace qv {

#if QV_HAVE_PROMETHEUS
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Label values as a query names them: short, lower case, no blanks.
constexpr std::array<std::pair<SessionEndReason, const char*>, kSessionEndReasons> kEndLabels{{
    {SessionEndReason::kDisconnected, "disconnected"},
    {SessionEndReason::kKilledByOperator, "killed_by_operator"},
    {SessionEndReason::kClientClosed, "client_closed"},
    {SessionEndReason::kNotReading, "not_reading"},
    {SessionEndReason::kServiceStopped, "service_stopped"},
    {SessionEndReason::kReplayFailed, "replay_failed"},
}};
constexpr std::array<std::pair<RefusalReason, const char*>, kRefusalReasons> kRefusalLabels{{
    {RefusalReason::kLimitReached, "limit_reached"},
    {RefusalReason::kDeniedAddress, "denied_address"},
    {RefusalReason::kBusy, "busy"},
}};
constexpr std::array<std::pair<SourceState, const char*>, 9> kStateLabels{{
    {SourceState::kStopped, "stopped"},
    {SourceState::kReading, "reading"},
    {SourceState::kWaitingForFile, "waiting_for_file"},
    {SourceState::kFolderMissing, "folder_missing"},
    {SourceState::kFileUnreadable, "file_unreadable"},
    {SourceState::kLoggingIn, "logging_in"},
    {SourceState::kLoggedIn, "logged_in"},
    {SourceState::kLoginRefused, "login_refused"},
    {SourceState::kHostUnreachable, "host_unreachable"},
}};

const char* StateLabel(SourceState state)
{
    for (const auto& [value, label] : kStateLabels) {
        if (value == state)
            return label;
    }
    return "unknown";
}

ClientMetric Sample(double value, std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric metric;
    metric.label = std::move(labels);
    metric.counter.value = value;
    metric.gauge.value = value;
    return metric;
}

MetricFamily Family(const char* name, const char* help, MetricType type, std::vector<ClientMetric> samples)
{
    return MetricFamily{name, help, type, std::move(samples)};
}

MetricFamily Counter(const char* name, const char* help, uint64_t value)
{
    return Family(name, help, MetricType::Counter, {Sample(static_cast<double>(value))});
}

MetricFamily Gauge(const char* name, const char* help, double value)
{
    return Family(name, help, MetricType::Gauge, {Sample(value)});
}

// The source's figures and state.
void AddSourceFamilies(std::vector<MetricFamily>& families, const SourceFiguresSnapshot& source,
                       const SourceStateSnapshot& state)
{
    families.push_back(
        Counter("quorvelline_source_records_read_total", "Records taken from the source to be sent", source.nRead));
    families.push_back(Counter("quorvelline_source_records_sent_total", "Records handed to the service", source.nSent));
    families.push_back(Gauge("quorvelline_source_records_waiting", "Records read and not yet sent",
                             static_cast<double>(source.nWaiting)));
    families.push_back(Gauge("quorvelline_source_oldest_waiting_age_seconds",
                             "How long the oldest waiting record has waited; 0 when none waits",
                             static_cast<double>(source.nOldestWaitingAgeMs) / 1000.0));
    MetricFamily last = Family("quorvelline_source_last_record_timestamp_seconds",
                               "When the last record read happened, in seconds since 1970; absent before the first",
                               MetricType::Gauge, {});
    if (source.bHasLastRecord)
        last.metric.push_back(Sample(LocalTimeToUnixSeconds(source.lastRecordTime)));
    families.push_back(std::move(last));

    MetricFamily states =
        Family("quorvelline_source_state", "1 for the state the source is in, 0 for the others", MetricType::Gauge, {});
    for (const auto& [value, label] : kStateLabels)
        states.metric.push_back(Sample(value == state.state ? 1 : 0, {{"state", label}}));
    families.push_back(std::move(states));
    families.push_back(Family("quorvelline_source_state_info", "The source's state and why, as the log says it",
                              MetricType::Gauge,
                              {Sample(1, {{"state", StateLabel(state.state)}, {"reason", state.strReason}})}));
    families.push_back(Counter("quorvelline_source_passes_total",
                               "Passes of the source's thread: stands still when the thread is stuck", state.nPasses));
}

// The sessions, what reached them, and the service's own health.
void AddServiceFamilies(std::vector<MetricFamily>& families, const ServiceFiguresSnapshot& service)
{
    families.push_back(Gauge("quorvelline_sessions_open", "Subscribers' sessions open now",
                             static_cast<double>(service.nSessionsOpen)));
    families.push_back(
        Counter("quorvelline_sessions_opened_total", "Subscribers' sessions opened", service.nSessionsOpened));
    MetricFamily ended = Family("quorvelline_sessions_ended_total", "Sessions ended, by why", MetricType::Counter, {});
    for (const auto& [reason, label] : kEndLabels)
        ended.metric.push_back(Sample(static_cast<double>(service.Ended(reason)), {{"reason", label}}));
    families.push_back(std::move(ended));
    MetricFamily refused =
        Family("quorvelline_connections_refused_total", "Connections refused, by why", MetricType::Counter, {});
    for (const auto& [reason, label] : kRefusalLabels)
        refused.metric.push_back(Sample(static_cast<double>(service.Refused(reason)), {{"reason", label}}));
    families.push_back(std::move(refused));
    families.push_back(Counter("quorvelline_blocks_sent_total",
                               "Event blocks that reached a subscriber's connection, over all sessions",
                               service.nBlocksSent));
    families.push_back(Counter("quorvelline_sent_bytes_total",
                               "Bytes written to subscribers' connections, replies included", service.nBytesSent));
    families.push_back(Counter("quorvelline_accept_passes_total",
                               "Passes of the service's accept loop: stands still when it is stuck",
                               service.nAcceptPasses));
    families.push_back(Gauge("quorvelline_journal_missing_numbers",
                             "Numbers handed out that the journal did not hold when it was opened (an older "
                             "copy put back, or records lost when the bridge was killed)",
                             static_cast<double>(service.nJournalMissingNumbers)));
}

void AddMqttFamilies(std::vector<MetricFamily>& families, const RecordConsumerFigures& mqtt)
{
    families.push_back(
        Gauge("quorvelline_mqtt_connected", "1 while the broker connection is up, else 0", mqtt.bConnected ? 1 : 0));
    families.push_back(Counter("quorvelline_mqtt_connects_total", "Connections the broker accepted", mqtt.nConnects));
    families.push_back(Counter("quorvelline_mqtt_published_total",
                               "Records the broker took: acknowledged at QoS 1, written at QoS 0", mqtt.nPublished));
    families.push_back(
        Counter("quorvelline_mqtt_dropped_total", "Records the publisher's full queue could not hold", mqtt.nDropped));
    families.push_back(Gauge("quorvelline_mqtt_waiting", "Records waiting for the broker, in flight included",
                             static_cast<double>(mqtt.nQueued)));
}

// Only with a TLS listener: a plain bridge's page stays as it was.
void AddTlsFamilies(std::vector<MetricFamily>& families, CTCPSessionMgr& service, int64_t notAfter)
{
    families.push_back(Gauge("quorvelline_tls_certificate_expiry_timestamp_seconds",
                             "When the TLS certificate new handshakes use runs out, in seconds since 1970",
                             static_cast<double>(notAfter)));
    MetricFamily failures = Family("quorvelline_tls_handshake_failures_total", "TLS handshakes that failed, by why",
                                   MetricType::Counter, {});
    for (int i = 0; i < static_cast<int>(TlsFailure::kCount); ++i) {
        const auto failure = static_cast<TlsFailure>(i);
        failures.metric.push_back(
            Sample(static_cast<double>(service.GetTlsFailures(failure)), {{"reason", TlsFailureLabel(failure)}}));
    }
    families.push_back(std::move(failures));
}

// Reads the figures afresh at every scrape: nothing is pushed here, nothing is counted twice.
class CFiguresCollectable : public prometheus::Collectable {
public:
    CFiguresCollectable(CTCPSessionMgr& service, std::string version, std::string sourceKind)
        : m_service(service), m_strVersion(std::move(version)), m_strSourceKind(std::move(sourceKind))
    {
    }

    // A scrape thread of the exposer.
    std::vector<MetricFamily> Collect() const override
    {
        const ServiceFiguresSnapshot service = m_service.GetServiceFigures();
        const SourceFiguresSnapshot source = m_service.GetSourceFigures();
        const SourceStateSnapshot state = m_service.GetSourceState();

        std::vector<MetricFamily> families;
        families.reserve(20);
        families.push_back(Family("quorvelline_build_info", "The bridge's version and the source kind it was built for",
                                  MetricType::Gauge,
                                  {Sample(1, {{"version", m_strVersion}, {"source_kind", m_strSourceKind}})}));
        AddSourceFamilies(families, source, state);
        AddServiceFamilies(families, service);
        if (const int64_t notAfter = m_service.GetTlsNotAfter(); notAfter != 0)
            AddTlsFamilies(families, m_service, notAfter);
        // Only while publishing: a bridge without a broker has no such figures to show as zero.
        if (RecordConsumerFigures mqtt; m_service.GetMqttFigures(mqtt))
            AddMqttFamilies(families, mqtt);
        return families;
    }

private:
    CTCPSessionMgr& m_service;
    const std::string m_strVersion;
    const std::string m_strSourceKind;
};

// The HTTP server gives every connection a worker thread of its own from the moment it is
// accepted, whether or not a request ever comes, and holds it until the request time-out. With two
// workers and the library's 30 s time-out, two idle connections held every scrape back for 30 s,
// and a few hundred left scrapes unanswered and connections refused. So: workers enough that
// several hundred idle connections still leave some free (they wait on a condition, costing
// memory only: about 20 KiB each), a time-out of seconds that cuts an idle or slow connection and
// frees its worker, no keep-alive, so a scraper's connection ends with its page, and a listen
// queue that takes a burst of connections rather than refusing it.
constexpr const char* kWorkers = "520";
constexpr const char* kRequestTimeoutMs = "3000";
constexpr const char* kListenBacklog = "1024";

}  // namespace

struct CMetricsEndpoint::Impl {
    std::shared_ptr<CFiguresCollectable> collectable;
    std::unique_ptr<prometheus::Exposer> exposer;
};

bool CMetricsEndpoint::Available()
{
    return true;
}

bool CMetricsEndpoint::Start(const std::string& address, std::string& error)
{
    Stop();
    auto impl = std::make_unique<Impl>();
    impl->collectable = std::make_shared<CFiguresCollectable>(m_service, m_strVersion, m_strSourceKind);
    // The library reports a port it cannot open by throwing; nothing of it passes this function.
    try {
        impl->exposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", address, "num_threads", kWorkers, "request_timeout_ms",
                                     kRequestTimeoutMs, "enable_keep_alive", "no", "listen_backlog", kListenBacklog});
        impl->exposer->RegisterCollectable(impl->collectable);
    } catch (const std::exception& failure) {
        error = "cannot listen for metrics on " + address + ": " + failure.what();
        return false;
    }
    m_pImpl = std::move(impl);
    return true;
}

void CMetricsEndpoint::Stop()
{
    m_pImpl.reset();
}

uint16_t CMetricsEndpoint::GetPort() const
{
    if (!m_pImpl)
        return 0;
    const std::vector<int> ports = m_pImpl->exposer->GetListeningPorts();
    return ports.empty() ? uint16_t{0} : static_cast<uint16_t>(ports.front());
}

#else  // QV_HAVE_PROMETHEUS

struct CMetricsEndpoint::Impl {};

bool CMetricsEndpoint::Available()
{
    return false;
}

bool CMetricsEndpoint::Start(const std::string& address, std::string& error)
{
    error = "cannot listen for metrics on " + address +
            ": this build has no metrics endpoint (built with QUORVELLINE_METRICS=OFF, without prometheus-cpp)";
    return false;
}

void CMetricsEndpoint::Stop() {}

uint16_t CMetricsEndpoint::GetPort() const
{
    return 0;
}

#endif  // QV_HAVE_PROMETHEUS

CMetricsEndpoint::CMetricsEndpoint(CTCPSessionMgr& service, std::string version, std::string sourceKind)
    : m_service(service), m_strVersion(std::move(version)), m_strSourceKind(std::move(sourceKind))
{
}

CMetricsEndpoint::~CMetricsEndpoint()
{
    Stop();
}

}  // namespace qv
