// The known settings and their checks, taken from how the service and the sources read them.
#include "KnownSettings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <sys/stat.h>

#include "app/CommandLine.h"
#include "journal/EventJournal.h"
#include "service/IPFilter.h"
#include "service/MqttSettings.h"
#include "sources/ccure/net/NetWire.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

namespace qv {
namespace {

std::string Name(const KnownSetting& setting)
{
    return std::string(setting.section) + " " + setting.key;
}

std::string KindHelp(const KnownSetting& setting)
{
    switch (setting.kind) {
    case SettingKind::kMqtt:
        return MqttSettingHelp(setting.key);
    case SettingKind::kPort:
        return "a port, 1 to 65535";
    case SettingKind::kLimit:
        return "a number, at least 1";
    case SettingKind::kCount:
        return "a number, 0 or more";
    case SettingKind::kRate:
        return "records a second, 0 for no limit, at most " + std::to_string(kSoyalMaxEventsPerSecondLimit);
    case SettingKind::kInterval:
        return "milliseconds, " + std::to_string(kSoyalMinPollIntervalMs) + " to " +
               std::to_string(kSoyalMaxPollIntervalMs);
    case SettingKind::kSwitch:
        return "1 (on) or 0 (off)";
    case SettingKind::kDays:
        return "days, 1 to " + std::to_string(kMaxJournalAgeDays);
    case SettingKind::kClientList:
        return "IPv4 addresses, ranges a-b, blocks a/n, with commas";
    case SettingKind::kFolder:
        return "a folder; a relative one is in the application folder";
    case SettingKind::kFile:
        return "a file; a relative one is in the application folder";
    case SettingKind::kHost:
        return "HOST or HOST:PORT";
    case SettingKind::kListen:
        return "PORT (loopback only) or ADDRESS:PORT";
    case SettingKind::kText:
        return "a text";
    case SettingKind::kSecret:
        return "a secret text";
    }
    return {};
}

std::string NumberRefusal(const KnownSetting& setting, const std::string& value, uint64_t min, uint64_t max)
{
    uint64_t number = 0;
    if (ParseDecimal(value, max, number) && number >= min)
        return {};
    std::string reason = Name(setting) + " takes a number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + value + "'";
    if (value == "0" && setting.whyNotZero[0] != '\0')
        reason += std::string(": ") + setting.whyNotZero;
    if (value.empty())
        reason += "; unset the key to go back to the default";
    return reason;
}

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

const std::vector<KnownSetting>& KnownSettings()
{
    // The source sections belong to the two builds' models; either build may meet an archive the
    // other wrote, so both are known here.
    static const std::vector<KnownSetting> settings = {
        {"Service", "Port", SettingKind::kPort, "5190"},
        {"Service", "MaxConnection", SettingKind::kLimit, "16",
         "with no room for a subscriber the service cannot serve anyone"},
        {"Service", "AllowedClients", SettingKind::kClientList, ""},
        {"Service", "DeniedClients", SettingKind::kClientList, ""},
        {"Service", "Journal", SettingKind::kSwitch, "1"},
        {"Service", "JournalFile", SettingKind::kFile, kDefaultJournalFile},
        {"Service", "JournalMaxRecords", SettingKind::kLimit, "1000000",
         "a journal that keeps no record has nothing to replay; set Service Journal 0 to turn the journal off"},
        {"Service", "JournalMaxAgeDays", SettingKind::kDays, "30"},
        {"Service", "MetricsListen", SettingKind::kListen, ""},
        {"Option", "ApplicationPassword", SettingKind::kSecret, ""},
        {"SoyalApp", "SoyalLogPath", SettingKind::kFolder, ""},
        {"SoyalApp", "MaxEventsPerSecond", SettingKind::kRate, "5"},
        {"SoyalApp", "PollIntervalMs", SettingKind::kInterval, "200"},
        {"SoyalApp", "ResumeAfterRestart", SettingKind::kSwitch, "0"},
        {"AcTycoApp", "AcTycoIP", SettingKind::kHost, ""},
        {"AcTycoApp", "AcTycoDriver", SettingKind::kText, ""},
        {"AcTycoApp", "AcTycoUsername", SettingKind::kText, ""},
        {"AcTycoApp", "MaxEventsPerSecond", SettingKind::kCount, "10"},
    };
    // The MQTT keys come from the publisher's own table, defaults included.
    static const std::vector<KnownSetting> all = [] {
        std::vector<KnownSetting> rows = settings;
        static std::vector<std::string> defaults;
        defaults.reserve(MqttSettingKeys().size());
        for (const std::string& key : MqttSettingKeys()) {
            defaults.push_back(MqttSettingDefault(key));
            rows.push_back({kMqttSection, key.c_str(), SettingKind::kMqtt, defaults.back().c_str()});
        }
        return rows;
    }();
    return all;
}

const KnownSetting* FindKnownSetting(const std::string& section, const std::string& key)
{
    for (const KnownSetting& setting : KnownSettings()) {
        if (section == setting.section && key == setting.key)
            return &setting;
    }
    return nullptr;
}

bool IsSecretKey(const std::string& section, const std::string& key)
{
    const KnownSetting* known = FindKnownSetting(section, key);
    if (known != nullptr && known->kind == SettingKind::kSecret)
        return true;
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("password") != std::string::npos;
}

std::string RefusalOf(const KnownSetting& setting, const std::string& value)
{
    // The file is line based and trims each line's ends when it is read.
    if (value.find_first_of("\r\n") != std::string::npos)
        return Name(setting) + " cannot hold a line break";
    if (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        return Name(setting) + " cannot end in a blank: it would be lost when the settings are read";
    switch (setting.kind) {
    case SettingKind::kPort:
        return NumberRefusal(setting, value, 1, 65535);
    case SettingKind::kLimit:
        return NumberRefusal(setting, value, 1, INT32_MAX);
    case SettingKind::kCount:
        return NumberRefusal(setting, value, 0, INT32_MAX);
    // The reader keeps its default for a value outside these bounds; refused here, so that what
    // is stored is what runs.
    case SettingKind::kRate:
        return NumberRefusal(setting, value, 0, kSoyalMaxEventsPerSecondLimit);
    case SettingKind::kInterval:
        return NumberRefusal(setting, value, kSoyalMinPollIntervalMs, kSoyalMaxPollIntervalMs);
    case SettingKind::kSwitch:
        if (value == "0" || value == "1")
            return {};
        return Name(setting) + " takes 1 (on) or 0 (off), not '" + value + "'";
    case SettingKind::kDays:
        return NumberRefusal(setting, value, 1, kMaxJournalAgeDays);
    case SettingKind::kClientList: {
        CIPFilter filter;
        std::string rejected;
        if (filter.SetLists(value, "", rejected))
            return {};
        return Name(setting) + " holds items that are not IPv4 addresses, ranges a-b or CIDR blocks: " + rejected;
    }
    case SettingKind::kHost: {
        std::string host;
        uint16_t port = 0;
        if (value.empty() || net::SplitHostAddress(value, host, port))
            return {};
        return Name(setting) + " takes HOST or HOST:PORT (port 1 to 65535), not '" + value + "'";
    }
    case SettingKind::kMqtt: {
        MqttSettings scratch;
        return SetMqttSetting(scratch, setting.key, value);
    }
    case SettingKind::kListen: {
        std::string address;
        const std::string refusal = ParseListenAddress(value, address);
        return refusal.empty() ? refusal : Name(setting) + " " + refusal;
    }
    case SettingKind::kFolder:
    case SettingKind::kFile:
    case SettingKind::kText:
    case SettingKind::kSecret:
        return {};
    }
    return {};
}

std::string ProblemOf(const KnownSetting& setting, const std::string& value, const std::string& appFolder)
{
    if (value.empty())
        return {};
    if (std::string refusal = RefusalOf(setting, value); !refusal.empty())
        return refusal;
    if (setting.kind == SettingKind::kFolder) {
        const std::string path = value[0] == '/' ? value : appFolder + "/" + value;
        if (!IsFolder(path))
            return Name(setting) + " names the folder '" + value + "', which does not exist";
    }
    return {};
}

std::string KnownSettingsHelp()
{
    std::string help;
    for (const KnownSetting& setting : KnownSettings()) {
        std::string line = "  " + Name(setting);
        line.resize(std::max<std::size_t>(line.size() + 1, 34), ' ');
        line += KindHelp(setting);
        if (setting.defaultText[0] != '\0')
            line += std::string(" (default ") + setting.defaultText + ")";
        help += line + "\n";
    }
    return help;
}

}  // namespace qv
