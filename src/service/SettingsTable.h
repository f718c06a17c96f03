// Every key of the settings archive as one row: section, key, default, how its value is checked,
// and what it does. The service loads and saves through it, quorvelline-config checks values and
// writes its help from it, and docs/settings.md is generated from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kServiceSection = "Service";
inline constexpr const char* kOptionSection = "Option";
inline constexpr const char* kSoyalSection = "SoyalApp";
inline constexpr const char* kTycoSection = "AcTycoApp";

// The keys of the source sections, which the models save and load and the rows describe. The
// pace key has the same name in both sections, so an operator moving between builds finds it.
inline constexpr const char* kSoyalFolderKey = "SoyalLogPath";
inline constexpr const char* kMaxEventsPerSecondKey = "MaxEventsPerSecond";
inline constexpr const char* kSoyalPollIntervalKey = "PollIntervalMs";
inline constexpr const char* kSoyalResumeKey = "ResumeAfterRestart";
inline constexpr const char* kTycoHostKey = "AcTycoIP";
inline constexpr const char* kTycoDriverKey = "AcTycoDriver";
inline constexpr const char* kTycoUserNameKey = "AcTycoUsername";
// The journal's switch and file, which quorvelline-config also reads to check the journal.
inline constexpr const char* kJournalKey = "Journal";
inline constexpr const char* kJournalFileKey = "JournalFile";

inline constexpr int32_t kDefaultPort = 5190;
inline constexpr int32_t kDefaultMaxConnection = 16;

// The source sections' defaults and bounds live here rather than with the sources: either build
// may meet an archive the other wrote, so the table knows both, and the models read them from it.
// Where 701 Server keeps its day files unless the operator says otherwise.
inline constexpr const char* kDefaultSoyalFolder = "C:\\Program Files\\701Server";
inline constexpr int32_t kSoyalDefaultMaxEventsPerSecond = 5;
inline constexpr int32_t kSoyalDefaultPollIntervalMs = 200;
// A limit above this many records a second is no limit in practice, and a look more often than
// every 10 ms gains nothing over the change notification.
inline constexpr int32_t kSoyalMaxEventsPerSecondLimit = 1000000;
inline constexpr int32_t kSoyalMinPollIntervalMs = 10;
inline constexpr int32_t kSoyalMaxPollIntervalMs = 3600000;
// A restarted reader sends only what is stamped from its start on unless told to carry on.
inline constexpr bool kSoyalDefaultResumeAfterRestart = false;
// One record each 100 ms pass of the connector.
inline constexpr int32_t kTycoDefaultMaxEventsPerSecond = 10;
// The driver name the connector logs in with while the setting is empty or missing.
inline constexpr const char* kTycoDefaultDriver = "CCDRVR";

// How a setting's text is read by the program that uses it.
enum class SettingKind {
    kPort,          // 1 to 65535
    kOptionalPort,  // 0 (none) or 1 to 65535
    kLimit,         // at least 1
    kCount,         // 0 or more
    kRate,          // records a second, 0 (no limit) to the reader's bound
    kInterval,      // milliseconds between two looks at the day file, within the reader's bounds
    kSwitch,        // 0 (off) or 1 (on)
    kDays,          // 1 to the journal's bound
    kClientList,    // comma-separated IPv4 addresses, ranges a-b and CIDR blocks
    kFolder,        // a folder, relative ones taken from the application folder
    kFile,          // a file, relative ones taken from the application folder; its folder must exist
    kHost,          // a host name or IPv4 address with an optional :port
    kListen,        // a port, or an IPv4 address and a port, to listen on
    kText,
    kSecret,  // a text that is never shown unless asked for by name
    kMqtt,    // a key of the MQTT publisher's section, checked by its own table
};

struct SettingRow {
    const char* section;
    const char* key;
    SettingKind kind;
    // What applies while the key is missing or empty; empty when nothing does.
    std::string defaultText;
    // What the setting does, one line.
    std::string help;
    // For a number that must be at least 1: why 0 cannot work, told with the refusal; empty for
    // none.
    const char* whyNotZero = "";
    // Saved on every save; the others only while they differ from the default, so that an
    // installation that never changed them keeps none of them.
    bool savedAlways = false;
};

// Every row, in the order the sections and keys are saved. Any thread.
const std::vector<SettingRow>& SettingsTable();

// Null for a key no program reads.
const SettingRow* FindSettingRow(const std::string& section, const std::string& key);

}  // namespace qv
