// The MQTT publisher's queue and outbox: a bounded queue filled by the source's thread, and the
// records the publisher's thread renders from it (and from the replay) for the broker. The thread
// itself, which connects and keeps each record until the broker has it, is MqttPublisherThread.cpp.
#include "mqtt/MqttPublisher.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "model/EventClass.h"
#include "mqtt/MqttConnection.h"
#include "mqtt/MqttFormat.h"

namespace qv {
namespace {

// Records rendered ahead of the connection's window.
constexpr std::size_t kOutboxBound = 2000;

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

CMqttPublisher::CMqttPublisher(MqttPublisherOptions options)
    : m_options(std::move(options)),
      m_strBroker(m_options.settings.strHost + ":" + std::to_string(m_options.settings.nPort)),
      m_ackedFile(m_options.strAckedFile),
      m_discovery(m_options.settings, m_options.strSourceType, m_options.bDeviceNameLevel, m_options.strDiscoveryFile,
                  [this](const std::string& line) { Log(line); })
{
    CConnection::StartLibrary();
}

CMqttPublisher::~CMqttPublisher()
{
    Stop();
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
    if (m_ackedFile.Enabled()) {
        bool kept = false;
        uint64_t acked = m_ackedFile.Load(kept);
        if (m_replay && !kept) {
            // Kept before any record comes: a run that ends before the broker acknowledged one
            // (a broker away since the start) would otherwise leave no trace of where its
            // records begin, and the next run would take them for the journal's past.
            acked = m_nFirstRunAfter;
            kept = m_ackedFile.Establish(acked);
        }
        m_figures.nLastAcked = acked;
        // Whatever the last run did not see acknowledged is published again from the replay.
        if (m_replay && kept) {
            m_nHanded = acked;
            m_bReplayDue = true;
        }
    }
    m_discovery.Load();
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

std::shared_ptr<const CNameTable> CMqttPublisher::Names() const
{
    return m_options.pNames != nullptr ? m_options.pNames->Get() : nullptr;
}

MqttMessage CMqttPublisher::Render(uint64_t sequence, const MetadataRecord& record)
{
    const MqttSettings& settings = m_options.settings;
    const std::shared_ptr<const CNameTable> names = Names();
    MqttMessage message;
    message.nSequence = sequence;
    message.strTopic = RecordTopic(settings.strPrefix, m_options.strSourceType, m_options.bDeviceNameLevel, record,
                                   settings.bTopicClass);
    message.strPayload =
        settings.payload == MqttPayload::kJson ? JsonPayload(sequence, record, names.get()) : record.strText;
    if (std::optional<DiscoveryMessage> event =
            m_discovery.Event(sequence, record, EventClassName(record.eClass), names)) {
        message.strEventTopic = std::move(event->strTopic);
        message.strEventPayload = std::move(event->strPayload);
    }
    return message;
}

void CMqttPublisher::Gather()
{
    QV_CHECK_THREAD(m_publisherThread, "CMqttPublisher::Gather");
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

void CMqttPublisher::SaveAcked(bool now)
{
    QV_CHECK_THREAD(m_publisherThread, "CMqttPublisher::SaveAcked");
    if (!m_ackedFile.Enabled())
        return;
    uint64_t acked = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        acked = m_figures.nLastAcked;
    }
    m_ackedFile.Save(acked, now);
}

}  // namespace qv
