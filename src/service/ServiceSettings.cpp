// Loading and saving the settings archive: each row of the settings table, bound to where the
// service object keeps its value; the source's section is the model's own.
#include "service/ServiceSettings.h"

#include <climits>
#include <string>
#include <string_view>
#include <unistd.h>

#include "config/ConfigArchive.h"
#include "config/InitialFile.h"
#include "model/MetadataRecord.h"
#include "model/NameTable.h"
#include "service/SettingsTable.h"
#include "service/TCPSessionMgr.h"

namespace qv {
namespace {

std::string Stored(const CInitialFile& ini, const SettingRow& row)
{
    return ini.GetString(row.key, row.section);
}

// A journal number the journal cannot take keeps the service's value, as a missing one does: the
// journal opens after the settings are read, and must open with values it can use. False for the
// first.
template <typename Number>
bool ReadJournalNumber(const CInitialFile& ini, const SettingRow& row, uint32_t max, Number& value)
{
    const std::string text = Stored(ini, row);
    int32_t number = 0;
    if (ReadSettingNumber(text, 1, static_cast<int32_t>(max), number)) {
        value = static_cast<Number>(number);
        return true;
    }
    return text.empty();
}

// Where the service object keeps one key of its own sections.
struct ServiceKey {
    const char* section;
    const char* key;
    // Takes the key's stored value into the service; false when it refused the stored text and
    // kept the value the service had.
    bool (*load)(CTCPSessionMgr& service, const CInitialFile& ini, const SettingRow& row);
    // The value as the archive stores it.
    std::string (*save)(CTCPSessionMgr& service);
    // What the warning calls a value the load refused.
    const char* what = "journal";
};

using Service = CTCPSessionMgr;
using Ini = CInitialFile;
using Row = SettingRow;

// Port and MaxConnection take the leading number of what is stored, the default when it is empty:
// StartService refuses a value that cannot serve. The journal's keys refuse what the journal
// cannot take; the texts are taken as stored.
const ServiceKey kServiceKeys[] = {
    {kServiceSection, "Port",
     [](Service& s, const Ini& ini, const Row& row) {
         s.SetPort(ini.GetInt(row.key, row.section, kDefaultPort));
         return true;
     },
     [](Service& s) { return std::to_string(s.GetPort()); }},
    {kServiceSection, "MaxConnection",
     [](Service& s, const Ini& ini, const Row& row) {
         s.m_nMaxConnection = ini.GetInt(row.key, row.section, kDefaultMaxConnection);
         return true;
     },
     [](Service& s) { return std::to_string(s.m_nMaxConnection.load()); }},
    {kServiceSection, "AllowedClients",
     [](Service& s, const Ini& ini, const Row& row) {
         s.m_strAllowedClients = Stored(ini, row);
         return true;
     },
     [](Service& s) { return s.m_strAllowedClients; }},
    {kServiceSection, "DeniedClients",
     [](Service& s, const Ini& ini, const Row& row) {
         s.m_strDeniedClients = Stored(ini, row);
         return true;
     },
     [](Service& s) { return s.m_strDeniedClients; }},
    {kServiceSection, kJournalKey,
     [](Service& s, const Ini& ini, const Row& row) {
         const std::string on = Stored(ini, row);
         if (on == "0" || on == "1")
             s.m_bJournal = on == "1";
         return on.empty() || on == "0" || on == "1";
     },
     [](Service& s) { return std::string(s.m_bJournal ? "1" : "0"); }},
    {kServiceSection, kJournalFileKey,
     [](Service& s, const Ini& ini, const Row& row) {
         if (std::string file = Stored(ini, row); !file.empty())
             s.m_strJournalFile = std::move(file);
         return true;
     },
     [](Service& s) { return s.m_strJournalFile; }},
    {kServiceSection, "JournalMaxRecords",
     [](Service& s, const Ini& ini, const Row& row) {
         return ReadJournalNumber(ini, row, INT32_MAX, s.m_nJournalMaxRecords);
     },
     [](Service& s) { return std::to_string(s.m_nJournalMaxRecords); }},
    {kServiceSection, "JournalMaxAgeDays",
     [](Service& s, const Ini& ini, const Row& row) {
         return ReadJournalNumber(ini, row, kMaxJournalAgeDays, s.m_nJournalMaxAgeDays);
     },
     [](Service& s) { return std::to_string(s.m_nJournalMaxAgeDays); }},
    {kServiceSection, "MetricsListen",
     [](Service& s, const Ini& ini, const Row& row) {
         s.m_strMetricsListen = Stored(ini, row);
         return true;
     },
     [](Service& s) { return s.m_strMetricsListen; }},
    {kServiceSection, "NamesFile",
     [](Service& s, const Ini& ini, const Row& row) {
         const std::string file = Stored(ini, row);
         s.m_strNamesFile = file.empty() ? std::string(kDefaultNamesFile) : file;
         return true;
     },
     [](Service& s) { return s.m_strNamesFile; }},
    {kServiceSection, "TlsPort",
     [](Service& s, const Ini& ini, const Row& row) { return ReadTlsSetting(s.m_tls, row.key, Stored(ini, row)); },
     [](Service& s) { return TlsSettingValue(s.m_tls, "TlsPort"); }, "TLS"},
    {kServiceSection, "TlsCertificate",
     [](Service& s, const Ini& ini, const Row& row) { return ReadTlsSetting(s.m_tls, row.key, Stored(ini, row)); },
     [](Service& s) { return TlsSettingValue(s.m_tls, "TlsCertificate"); }, "TLS"},
    {kServiceSection, "TlsPrivateKey",
     [](Service& s, const Ini& ini, const Row& row) { return ReadTlsSetting(s.m_tls, row.key, Stored(ini, row)); },
     [](Service& s) { return TlsSettingValue(s.m_tls, "TlsPrivateKey"); }, "TLS"},
    {kServiceSection, "TlsClientCA",
     [](Service& s, const Ini& ini, const Row& row) { return ReadTlsSetting(s.m_tls, row.key, Stored(ini, row)); },
     [](Service& s) { return TlsSettingValue(s.m_tls, "TlsClientCA"); }, "TLS"},
    {kServiceSection, "TlsAllowedClients",
     [](Service& s, const Ini& ini, const Row& row) { return ReadTlsSetting(s.m_tls, row.key, Stored(ini, row)); },
     [](Service& s) { return TlsSettingValue(s.m_tls, "TlsAllowedClients"); }, "TLS"},
    {kServiceSection, "PlainListener",
     [](Service& s, const Ini& ini, const Row& row) { return ReadTlsSetting(s.m_tls, row.key, Stored(ini, row)); },
     [](Service& s) { return TlsSettingValue(s.m_tls, "PlainListener"); }, "TLS"},
    {kOptionSection, "ApplicationPassword",
     [](Service& s, const Ini& ini, const Row& row) {
         s.m_strPassword = Stored(ini, row);
         return true;
     },
     [](Service& s) { return s.m_strPassword; }},
};

// Null for a row the service object does not keep: a source's, or the publisher's.
const ServiceKey* FindServiceKey(const SettingRow& row)
{
    for (const ServiceKey& own : kServiceKeys) {
        if (std::string_view(own.section) == row.section && std::string_view(own.key) == row.key)
            return &own;
    }
    return nullptr;
}

void AddWarning(CTCPSessionMgr& service, const std::string& text)
{
    if (!service.m_strConfigWarning.empty())
        service.m_strConfigWarning += "; ";
    service.m_strConfigWarning += text;
}

void ReadRows(CTCPSessionMgr& service, const CInitialFile& ini)
{
    service.m_mqtt = MqttSettings{};
    std::string mqttRefusal;
    for (const SettingRow& row : SettingsTable()) {
        if (row.kind == SettingKind::kMqtt) {
            if (std::string refusal = SetMqttSetting(service.m_mqtt, row.key, Stored(ini, row)); !refusal.empty())
                mqttRefusal = std::move(refusal);
        } else if (const ServiceKey* own = FindServiceKey(row); own != nullptr && !own->load(service, ini, row)) {
            // Only the journal's and the TLS listener's keys refuse a value.
            AddWarning(service, "the " + std::string(own->what) + " setting " + std::string(row.key) + "=" +
                                    Stored(ini, row) + " is out of bounds; its default applies");
        }
    }
    // Publishing with a setting other than the one stored could reach the wrong broker or
    // topics: the starter leaves the publisher off; the rest of the settings still serve.
    if (!mqttRefusal.empty())
        service.m_strMqttWarning = mqttRefusal + "; MQTT publishing is off";
}

void ReadSourceSection(CTCPSessionMgr& service, const CInitialFile& ini)
{
    std::string section;
    std::vector<SourceSetting> items;
    CMetadataModelBase* model = service.GetModel();
    if (model != nullptr && model->GetSourceSettings(section, items)) {
        for (SourceSetting& item : items)
            item.strValue = ini.GetString(item.strKey, section);
        model->ApplySourceSettings(std::move(items));
    }
}

}  // namespace

bool LoadServiceSettings(CTCPSessionMgr& service)
{
    const std::string iniPath = ConfigPath(service.m_strAppFolder, kConfigIniName);
    const std::string archivePath = ConfigPath(service.m_strAppFolder, kConfigArchiveName);
    service.m_strConfigWarning.clear();
    service.m_strMqttWarning.clear();
    service.m_strConfigError.clear();
    const UnpackResult unpacked = UnpackArchive(archivePath);
    if (unpacked.Unreadable())
        service.m_strConfigError = "the settings archive '" + archivePath + "' cannot be read: " + unpacked.strReason;
    if (!unpacked.bOpened) {
        // The clear text must not outlive the call, even one left by an interrupted run.
        unlink(iniPath.c_str());
        return service.m_strConfigError.empty();
    }
    {
        const CInitialFile ini(iniPath);
        ReadRows(service, ini);
        ReadSourceSection(service, ini);
    }
    unlink(iniPath.c_str());
    std::string rejected;
    if (!service.SetLists(service.m_strAllowedClients, service.m_strDeniedClients, rejected))
        service.m_strConfigWarning =
            "client list items that are not IPv4 addresses, ranges or CIDR blocks were left out: " + rejected +
            (service.m_strConfigWarning.empty() ? "" : "; " + service.m_strConfigWarning);
    return service.m_strConfigError.empty();
}

bool SaveServiceSettings(CTCPSessionMgr& service)
{
    const std::string iniPath = ConfigPath(service.m_strAppFolder, kConfigIniName);
    // A file left by an interrupted run would lend its stale entries to the new archive.
    unlink(iniPath.c_str());
    CInitialFile ini(iniPath);
    // A key at its default is left out unless its row says otherwise: an installation that never
    // restricted its clients, changed its journal or set up MQTT keeps none of those keys.
    for (const SettingRow& row : SettingsTable()) {
        std::string value;
        if (row.kind == SettingKind::kMqtt) {
            value = GetMqttSetting(service.m_mqtt, row.key);
        } else if (const ServiceKey* own = FindServiceKey(row)) {
            value = own->save(service);
        } else {
            continue;  // a source's key: the model gives its section below
        }
        if (row.savedAlways || value != row.defaultText)
            ini.SetValue(row.key, value, row.section);
    }
    std::string section;
    std::vector<SourceSetting> items;
    CMetadataModelBase* model = service.GetModel();
    if (model != nullptr && model->GetSourceSettings(section, items)) {
        for (const SourceSetting& item : items)
            ini.SetValue(item.strKey, item.strValue, section);
    }
    const bool saved = ini.Save() && PackFile(iniPath, ConfigPath(service.m_strAppFolder, kConfigArchiveName));
    unlink(iniPath.c_str());
    return saved;
}

}  // namespace qv
