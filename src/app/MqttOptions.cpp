// The --mqtt-* options and the publisher's start.
#include "app/MqttOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/AppFolder.h"
#include "app/OptionTable.h"
#include "model/SourceFigures.h"
#include "service/TCPSessionMgr.h"
#include "sources/SourceKind.h"

namespace qv {
namespace {

struct OptionRow {
    const char* name;
    const char* value;
    const char* key;
    const char* help;
    bool file;
    // The help ends with the key's default, as the settings table holds it.
    bool showsDefault = false;
};

const OptionRow kOptions[] = {
    {"--mqtt-host", "HOST", "Host",
     "publish every record to the MQTT broker on HOST\n(default: the archive's, else none: off)", false},
    {"--mqtt-port", "N", "Port", "the broker's port", false, true},
    {"--mqtt-ca-file", "FILE", "CaFile", "TLS: the CA that signed the broker's certificate", true},
    {"--mqtt-cert-file", "FILE", "CertFile", "TLS: the client's certificate (with --mqtt-key-file)", true},
    {"--mqtt-key-file", "FILE", "KeyFile", "TLS: the client certificate's key, not encrypted", true},
    {"--mqtt-user", "NAME", "User", "the user name given to the broker", false},
    {"--mqtt-password-file", "FILE", "PasswordFile",
     "the broker password, the file's first line; else\nQUORVELLINE_MQTT_PASSWORD", true},
    {"--mqtt-prefix", "TEXT", "Prefix", "the topics' first level(s)", false, true},
    {"--mqtt-qos", "0|1", "Qos", "0: at most once, 1: at least once", false, true},
    {"--mqtt-payload-format", "block|json", "PayloadFormat",
     "the block as the TCP stream carries it (default), or\na JSON object of its fields", false},
    {"--mqtt-client-id", "ID", "ClientId", "the MQTT client id (default quorvelline-HOSTNAME)", false},
    {"--mqtt-protocol-version", "3.1.1|5", "ProtocolVersion", "the MQTT version", false, true},
    {"--mqtt-homeassistant-discovery", "0|1", "HomeAssistantDiscovery",
     "1: announce each door to Home Assistant as an event\nentity; 0 removes what was announced", false, true},
    {"--mqtt-discovery-prefix", "TEXT", "DiscoveryPrefix", "Home Assistant's prefix", false, true},
};

bool ReadPasswordFile(const std::string& file, std::string& password, std::string& error)
{
    std::ifstream in(file);
    if (!in) {
        error = "cannot read the MQTT password file '" + file + "': " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return true;
}

}  // namespace

void CMqttOptions::AddTo(COptionTable& table)
{
    for (const OptionRow& row : kOptions) {
        const std::string name = row.name;
        const std::string key = row.key;
        const std::string help =
            row.showsDefault ? std::string(row.help) + " (default " + MqttSettingDefault(key) + ")" : row.help;
        table.AddValue({name}, row.value, help, [this, name, key](const std::string& value) -> std::string {
            if (value.empty())
                return name + " needs a value";
            MqttSettings scratch;
            if (std::string refusal = SetMqttSetting(scratch, key, value); !refusal.empty())
                return name + ": " + refusal;
            m_values.emplace_back(key, value);
            if (key == "PasswordFile")
                m_bPasswordFileGiven = true;
            return {};
        });
    }
    table.AddFlag({"--mqtt-topic-class"}, "the event's class as a topic level after the source type",
                  [this] { m_values.emplace_back("TopicClass", "1"); });
    table.AddRefused({"--mqtt-password"}, [](const std::string& name) {
        return name + " is not taken: a command line is visible to every user; use --mqtt-password-file FILE or " +
               kMqttPasswordVariable;
    });
}

void CMqttOptions::MakePathsAbsolute()
{
    for (auto& [key, value] : m_values) {
        for (const OptionRow& row : kOptions) {
            if (row.file && key == row.key)
                value = AbsolutePath(value);
        }
    }
}

void CMqttOptions::ApplyTo(MqttSettings& settings) const
{
    for (const auto& [key, value] : m_values)
        SetMqttSetting(settings, key, value);
}

std::unique_ptr<CMqttPublisher> CMqttOptions::StartPublisher(CTCPSessionMgr& service, const MqttSettings& settings,
                                                             bool passwordFileGiven,
                                                             std::function<void(MqttLogLevel, const std::string&)> log,
                                                             std::string& error)
{
    error.clear();
    if (!settings.Enabled())
        return nullptr;
    MqttPublisherOptions options;
    options.settings = settings;
    const char* variable = std::getenv(kMqttPasswordVariable);
    if (!settings.strPasswordFile.empty() && (passwordFileGiven || variable == nullptr)) {
        if (!ReadPasswordFile(settings.strPasswordFile, options.strPassword, error))
            return nullptr;
    } else if (variable != nullptr) {
        options.strPassword = variable;
    }
    options.strSourceType = service.GetSourceTypeName();
    options.bDeviceNameLevel = BuildSourceKind() == kSourceKindCCure;
    options.strAckedFile = service.m_strAppFolder + "/" + kMqttAckedFileName;
    options.strDiscoveryFile = service.m_strAppFolder + "/" + kMqttDiscoveryFileName;
    options.pNames = &service.m_names;
    options.log = std::move(log);
    // The reasons name folders, files, hosts and operators, never a password. The publisher is
    // stopped before the service goes, so the service outlives every call.
    options.sourceStatus = [&service] {
        const SourceStateSnapshot state = service.GetSourceState();
        std::string text = SourceStateName(state.state);
        if (!state.strReason.empty())
            text += ": " + state.strReason;
        return text;
    };
    auto publisher = std::make_unique<CMqttPublisher>(std::move(options));
    // With a journal, what the broker did not acknowledge is published again from it, so a broker
    // that was away, or a restart, loses nothing. Started before the source, the first run that
    // publishes begins after the records numbered so far.
    if (service.GetJournal() != nullptr && service.GetJournal()->IsWorking())
        publisher->SetReplay(
            [&service](uint64_t after, const MqttReplayVisit& visit) { return service.ReadJournal(after, visit); },
            service.GetLastSequence());
    if (!publisher->Start(error))
        return nullptr;
    service.SetRecordConsumer(publisher.get());
    return publisher;
}

void CMqttOptions::StopPublisher(CTCPSessionMgr& service, std::unique_ptr<CMqttPublisher>& publisher)
{
    if (!publisher)
        return;
    service.SetRecordConsumer(nullptr);
    publisher->Stop();
    publisher.reset();
}

}  // namespace qv
