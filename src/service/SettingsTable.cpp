// The rows of the settings table; each default is taken from the constant its reader starts from.
#include "service/SettingsTable.h"

#include "journal/EventJournal.h"
#include "model/NameTable.h"
#include "service/MqttSettings.h"

namespace qv {
namespace {

std::string Number(int64_t value)
{
    return std::to_string(value);
}

std::string Switch(bool on)
{
    return on ? "1" : "0";
}

std::vector<SettingRow> MakeRows()
{
    std::vector<SettingRow> rows = {
        {kServiceSection, "Port", SettingKind::kPort, Number(kDefaultPort),
         "the TCP port the service listens on, on every IPv4 address of the machine", "", true},
        {kServiceSection, "MaxConnection", SettingKind::kLimit, Number(kDefaultMaxConnection),
         "the most subscribers served at once; a further CONNECT is answered with 402",
         "with no room for a subscriber the service cannot serve anyone", true},
        {kServiceSection, "AllowedClients", SettingKind::kClientList, "",
         "set: only these peers may subscribe; an item that does not parse is left out"},
        {kServiceSection, "DeniedClients", SettingKind::kClientList, "",
         "these peers are refused, even when the allowed clients hold them"},
        {kServiceSection, kJournalKey, SettingKind::kSwitch, "1",
         "whether the event journal is kept, so that resuming clients are replayed what they missed"},
        {kServiceSection, kJournalFileKey, SettingKind::kFile, kDefaultJournalFile, "the event journal's file"},
        {kServiceSection, "JournalMaxRecords", SettingKind::kLimit, Number(kDefaultJournalMaxRecords),
         "the most records the journal keeps, the oldest going first",
         "a journal that keeps no record has nothing to replay; set Service Journal 0 to turn the journal off"},
        {kServiceSection, "JournalMaxAgeDays", SettingKind::kDays, Number(kDefaultJournalMaxAgeDays),
         "records older than this many days leave the journal"},
        {kServiceSection, "TlsPort", SettingKind::kOptionalPort, "0",
         "the TCP port of the TLS listener, which serves the same protocol encrypted beside the plain port; 0: none"},
        {kServiceSection, "TlsCertificate", SettingKind::kFile, "",
         "the TLS listener's certificate, PEM, any intermediate certificates after it"},
        {kServiceSection, "TlsPrivateKey", SettingKind::kFile, "",
         "the certificate's private key, PEM without a passphrase; refused when others than its owner may read it"},
        {kServiceSection, "TlsClientCA", SettingKind::kFile, "",
         "set: a TLS client must show a certificate signed by this CA (PEM), else its handshake fails"},
        {kServiceSection, "TlsAllowedClients", SettingKind::kText, "",
         "set: only client certificates naming one of these (subject common name, DNS or IP alternative name; "
         "commas between) are served over TLS; needs TlsClientCA"},
        {kServiceSection, "PlainListener", SettingKind::kSwitch, "1",
         "0: the plain port is not listened on, and only the TLS listener serves"},
        {kServiceSection, "MetricsListen", SettingKind::kListen, "",
         "where the bridge serves its metrics over HTTP; unset, it serves none"},
        {kServiceSection, "NamesFile", SettingKind::kFile, kDefaultNamesFile,
         "the site's names for doors, cards and devices (rows door,NODE,DOOR,NAME; card,ADDRESS,ID,HOLDER; "
         "device,ID,NAME), read at start and on SIGHUP when it is there"},
        {kOptionSection, "ApplicationPassword", SettingKind::kSecret, "",
         "the password the window asks for at start; empty: none", "", true},
        // The models save every key of their section, whatever its value.
        // The built-in folder is named in the help, not as a default: the settings tool checks only
        // folders that are stored.
        {kSoyalSection, kSoyalFolderKey, SettingKind::kFolder, "",
         std::string("the folder holding the 701 Server's day files; unset: ") + kDefaultSoyalFolder, "", true},
        {kSoyalSection, kMaxEventsPerSecondKey, SettingKind::kRate, Number(kSoyalDefaultMaxEventsPerSecond),
         "at most this many events a second reach the subscribers; bursts are smoothed at the price of delay", "",
         true},
        {kSoyalSection, kSoyalPollIntervalKey, SettingKind::kInterval, Number(kSoyalDefaultPollIntervalMs),
         "how often the day file is looked at besides the folder's change notification", "", true},
        {kSoyalSection, kSoyalResumeKey, SettingKind::kSwitch, Switch(kSoyalDefaultResumeAfterRestart),
         "on: a restarted reader carries on where it stopped; off: it sends only what is stamped from its start on", "",
         true},
        {kTycoSection, kTycoHostKey, SettingKind::kHost, "", "the CCure800 host the connector logs in to", "", true},
        {kTycoSection, kTycoDriverKey, SettingKind::kText, kTycoDefaultDriver, "the driver name given at log-in", "",
         true},
        {kTycoSection, kTycoUserNameKey, SettingKind::kText, "", "the operator the connector logs in as", "", true},
        {kTycoSection, kMaxEventsPerSecondKey, SettingKind::kCount, Number(kTycoDefaultMaxEventsPerSecond),
         "at most this many events a second reach the subscribers; 0: no limit", "", true},
    };
    // The publisher's own table reads and checks its section; its rows join here.
    for (const std::string& key : MqttSettingKeys())
        rows.push_back({kMqttSection, key.c_str(), SettingKind::kMqtt, MqttSettingDefault(key), MqttSettingHelp(key)});
    return rows;
}

}  // namespace

const std::vector<SettingRow>& SettingsTable()
{
    static const std::vector<SettingRow> rows = MakeRows();
    return rows;
}

const SettingRow* FindSettingRow(const std::string& section, const std::string& key)
{
    for (const SettingRow& row : SettingsTable()) {
        if (section == row.section && key == row.key)
            return &row;
    }
    return nullptr;
}

}  // namespace qv
