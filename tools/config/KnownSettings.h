// The settings the programs read from the archive, and what each of them takes: one table that
// quorvelline-config checks values against and writes its help from.
#pragma once

#include <string>
#include <vector>

namespace qv {

// How a setting's text is read by the program that uses it.
enum class SettingKind {
    kPort,        // 1 to 65535
    kLimit,       // at least 1
    kCount,       // 0 or more
    kRate,        // records a second, 0 (no limit) to the reader's bound
    kInterval,    // milliseconds between two looks at the day file, within the reader's bounds
    kSwitch,      // 0 (off) or 1 (on)
    kDays,        // 1 to the journal's bound
    kClientList,  // comma-separated IPv4 addresses, ranges a-b and CIDR blocks
    kFolder,      // a folder, relative ones taken from the application folder
    kFile,        // a file, relative ones taken from the application folder; its folder must exist
    kHost,        // a host name or IPv4 address with an optional :port
    kListen,      // a port, or an IPv4 address and a port, to listen on
    kText,
    kSecret,  // a text that is never shown unless asked for by name
    kMqtt,    // a key of the MQTT publisher's section, checked by its own table
};

struct KnownSetting {
    const char* section;
    const char* key;
    SettingKind kind;
    // What applies while the key is missing or empty; empty when nothing does.
    const char* defaultText;
    // For a number that must be at least 1: why 0 cannot work, told with the refusal; empty for
    // none.
    const char* whyNotZero = "";
};

const std::vector<KnownSetting>& KnownSettings();

// Null for a key no program reads.
const KnownSetting* FindKnownSetting(const std::string& section, const std::string& key);

// A key whose value is shown only when asked for: the known secrets, and any key whose name says
// it is a password.
bool IsSecretKey(const std::string& section, const std::string& key);

// Empty when the programs take `value` for the setting, else why they would not. Empty values are
// refused for the numbers: removing the key says "the default" without a hidden reading of "".
std::string RefusalOf(const KnownSetting& setting, const std::string& value);

// What keeps a stored value from working once the program runs: RefusalOf, and for a folder
// that it does not exist, `appFolder` being the folder relative ones are taken from. Empty values
// are the defaults and pass.
std::string ProblemOf(const KnownSetting& setting, const std::string& value, const std::string& appFolder);

// One line per setting, for --help.
std::string KnownSettingsHelp();

}  // namespace qv
