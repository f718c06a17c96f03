// The MQTT publisher's settings: the "Mqtt" section of the settings archive, the bridge's
// --mqtt-* options and quorvelline-config all read them through this one table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kMqttSection = "Mqtt";
inline constexpr int32_t kDefaultMqttPort = 1883;
inline constexpr const char* kDefaultMqttPrefix = "quorvelline";
inline constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";
// The environment variable that may hold the broker password; it never travels on a command line.
inline constexpr const char* kMqttPasswordVariable = "QUORVELLINE_MQTT_PASSWORD";

enum class MqttPayload { kBlock, kJson };

// Plain values, copied where they are needed. Publishing is off while strHost is empty.
struct MqttSettings {
    std::string strHost;
    int32_t nPort = kDefaultMqttPort;
    std::string strCaFile;    // set: TLS, the broker's certificate checked against this CA
    std::string strCertFile;  // with strKeyFile: the client's own certificate
    std::string strKeyFile;
    std::string strUser;
    std::string strPasswordFile;  // the password is read from this file's first line at start
    std::string strPrefix = kDefaultMqttPrefix;
    int32_t nQos = 1;  // 0 or 1
    MqttPayload payload = MqttPayload::kBlock;
    std::string strClientId;       // empty: "quorvelline-" and the host name
    int32_t nProtocolVersion = 4;  // 4 (MQTT 3.1.1) or 5
    bool bTopicClass = false;      // the record's class as a topic level after the source type
    bool bHomeAssistant = false;   // Home Assistant discovery: an event entity per door
    std::string strDiscoveryPrefix = kDefaultDiscoveryPrefix;

    bool Enabled() const { return !strHost.empty(); }
};

// The keys of the section, in the order they are saved.
const std::vector<std::string>& MqttSettingKeys();
// Any thread. Reads `value` into the key's field; empty when taken, else why not (naming the key,
// never echoing a secret). An empty value sets the default. Unknown keys are refused.
std::string SetMqttSetting(MqttSettings& settings, const std::string& key, const std::string& value);
// The key's value as the settings archive stores it.
std::string GetMqttSetting(const MqttSettings& settings, const std::string& key);
// The key's default as text ("" where none applies), and a short description of what it takes.
std::string MqttSettingDefault(const std::string& key);
std::string MqttSettingHelp(const std::string& key);
// Whether the topic prefix can head a topic: not empty, no '+', '#' or control character, no
// empty level, and not starting with '$' (the broker's own topics).
bool IsValidMqttPrefix(const std::string& prefix);

}  // namespace qv
