// The MQTT settings table: each key's reading, text form, default and help.
#include "service/MqttSettings.h"

#include <charconv>
#include <functional>

namespace qv {
namespace {

struct KeyRow {
    const char* key;
    const char* help;
    // Empty when taken.
    std::function<std::string(MqttSettings&, const std::string&)> set;
    std::function<std::string(const MqttSettings&)> get;
};

bool ReadNumber(const std::string& text, int64_t min, int64_t max, int32_t& value)
{
    int64_t number = 0;
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || stop != text.data() + text.size() || number < min || number > max)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

KeyRow TextRow(const char* key, const char* help, std::string MqttSettings::*field)
{
    return {key, help,
            [field](MqttSettings& settings, const std::string& value) {
                settings.*field = value;
                return std::string();
            },
            [field](const MqttSettings& settings) { return settings.*field; }};
}

// 0 or 1, empty for 0.
KeyRow FlagRow(const char* key, const char* help, bool MqttSettings::*field)
{
    return {key, help,
            [key, field](MqttSettings& settings, const std::string& value) -> std::string {
                if (!value.empty() && value != "0" && value != "1")
                    return std::string("Mqtt ") + key + " takes 0 or 1, not '" + value + "'";
                settings.*field = value == "1";
                return {};
            },
            [field](const MqttSettings& settings) { return std::string(settings.*field ? "1" : "0"); }};
}

// Topic levels that publishing under can never turn into a wildcard or a system topic; empty for
// `fallback`.
KeyRow PrefixRow(const char* key, const char* help, std::string MqttSettings::*field, const char* fallback)
{
    return {key, help,
            [key, field, fallback](MqttSettings& settings, const std::string& value) -> std::string {
                const std::string prefix = value.empty() ? std::string(fallback) : value;
                if (!IsValidMqttPrefix(prefix))
                    return std::string("Mqtt ") + key + " cannot be '" + value +
                           "': a topic prefix has no '+', '#' or control character, does not start with '$' and "
                           "has no empty level";
                settings.*field = prefix;
                return {};
            },
            [field](const MqttSettings& settings) { return settings.*field; }};
}

const std::vector<KeyRow>& Rows()
{
    static const std::vector<KeyRow> rows = {
        TextRow("Host", "the broker's host name or IPv4 address; set, the stream is published", &MqttSettings::strHost),
        {"Port", "the broker's port, 1 to 65535",
         [](MqttSettings& settings, const std::string& value) -> std::string {
             if (value.empty()) {
                 settings.nPort = kDefaultMqttPort;
                 return {};
             }
             if (!ReadNumber(value, 1, 65535, settings.nPort))
                 return "Mqtt Port takes a number from 1 to 65535, not '" + value + "'";
             return {};
         },
         [](const MqttSettings& settings) { return std::to_string(settings.nPort); }},
        TextRow("CaFile", "a PEM file of the CA that signed the broker's certificate; set, TLS is used",
                &MqttSettings::strCaFile),
        TextRow("CertFile", "the client's PEM certificate (with KeyFile)", &MqttSettings::strCertFile),
        TextRow("KeyFile", "the client certificate's PEM key, not encrypted", &MqttSettings::strKeyFile),
        TextRow("User", "the user name given to the broker", &MqttSettings::strUser),
        TextRow("PasswordFile", "a file whose first line is the broker password", &MqttSettings::strPasswordFile),
        PrefixRow("Prefix", "the first topic level(s); no '+', '#', leading '$' or empty level",
                  &MqttSettings::strPrefix, kDefaultMqttPrefix),
        {"Qos", "0 (at most once) or 1 (at least once)",
         [](MqttSettings& settings, const std::string& value) -> std::string {
             if (value.empty()) {
                 settings.nQos = MqttSettings{}.nQos;
                 return {};
             }
             if (!ReadNumber(value, 0, 1, settings.nQos))
                 return "Mqtt Qos takes 0 or 1, not '" + value + "'";
             return {};
         },
         [](const MqttSettings& settings) { return std::to_string(settings.nQos); }},
        {"PayloadFormat", "block (the block as the TCP stream carries it) or json",
         [](MqttSettings& settings, const std::string& value) -> std::string {
             if (value.empty() || value == "block")
                 settings.payload = MqttPayload::kBlock;
             else if (value == "json")
                 settings.payload = MqttPayload::kJson;
             else
                 return "Mqtt PayloadFormat takes block or json, not '" + value + "'";
             return {};
         },
         [](const MqttSettings& settings) {
             return std::string(settings.payload == MqttPayload::kJson ? "json" : "block");
         }},
        TextRow("ClientId", "the MQTT client id (default quorvelline-HOSTNAME)", &MqttSettings::strClientId),
        {"ProtocolVersion", "3.1.1 or 5",
         [](MqttSettings& settings, const std::string& value) -> std::string {
             if (value.empty() || value == "3.1.1")
                 settings.nProtocolVersion = 4;
             else if (value == "5")
                 settings.nProtocolVersion = 5;
             else
                 return "Mqtt ProtocolVersion takes 3.1.1 or 5, not '" + value + "'";
             return {};
         },
         [](const MqttSettings& settings) { return std::string(settings.nProtocolVersion == 5 ? "5" : "3.1.1"); }},
        FlagRow("TopicClass",
                "1: the event's class is a topic level after the source type (prefix/Soyal/alarm/7); 0: not",
                &MqttSettings::bTopicClass),
        FlagRow("HomeAssistantDiscovery",
                "1: each door seen or named is announced to Home Assistant as an event entity; 0 removes what was "
                "announced",
                &MqttSettings::bHomeAssistant),
        PrefixRow("DiscoveryPrefix", "the first topic level(s) Home Assistant takes discovery messages from",
                  &MqttSettings::strDiscoveryPrefix, kDefaultDiscoveryPrefix),
    };
    return rows;
}

const KeyRow* FindRow(const std::string& key)
{
    for (const KeyRow& row : Rows()) {
        if (key == row.key)
            return &row;
    }
    return nullptr;
}

}  // namespace

const std::vector<std::string>& MqttSettingKeys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names;
        for (const KeyRow& row : Rows())
            names.emplace_back(row.key);
        return names;
    }();
    return keys;
}

std::string SetMqttSetting(MqttSettings& settings, const std::string& key, const std::string& value)
{
    const KeyRow* row = FindRow(key);
    if (row == nullptr)
        return "Mqtt has no key '" + key + "'";
    return row->set(settings, value);
}

std::string GetMqttSetting(const MqttSettings& settings, const std::string& key)
{
    const KeyRow* row = FindRow(key);
    return row ? row->get(settings) : std::string();
}

std::string MqttSettingDefault(const std::string& key)
{
    return GetMqttSetting(MqttSettings{}, key);
}

std::string MqttSettingHelp(const std::string& key)
{
    const KeyRow* row = FindRow(key);
    return row ? row->help : "";
}

bool IsValidMqttPrefix(const std::string& prefix)
{
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' || prefix.front() == '$')
        return false;
    for (const char c : prefix) {
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    return prefix.find("//") == std::string::npos;
}

}  // namespace qv
