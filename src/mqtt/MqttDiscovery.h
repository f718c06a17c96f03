// Home Assistant discovery: a retained config for each door the publisher has seen or the site has
// named, so that each door shows up as an event entity without any YAML, and an event message for
// each record on that door's own topic. Which configs this installation left on the broker is kept
// in a file of the application folder, so that turning discovery off removes every one of them,
// whatever prefixes they were published under.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/MetadataRecord.h"
#include "model/NameTable.h"
#include "service/MqttSettings.h"

namespace qv {

// Name of the file in the application folder.
inline constexpr const char* kMqttDiscoveryFileName = "mqtt-discovery";

// One entity: a door (Soyal: node and door) or a device (CCure: door or input id).
struct DiscoveryDoor {
    std::string strObjectId;  // "door_7_2", "device_12": letters, digits and '_' only
    std::string strName;      // what Home Assistant shows
};

// The door a record happened at, named from `names` or the block; nothing for a record at none.
// `byDevice`: the source names its devices (CCure), which are its entities.
std::optional<DiscoveryDoor> DoorOfRecord(const MetadataRecord& record, bool byDevice, const CNameTable* names);
// The doors (or devices) the site named.
std::vector<DiscoveryDoor> NamedDoors(const CNameTable& names, bool byDevice);

// Topics and payloads, for one bridge: `prefix` its topic prefix, `sourceType` "Soyal" or "Tyco".
class CDiscoveryFormat {
public:
    CDiscoveryFormat(const MqttSettings& settings, std::string sourceType);
    // "<discovery prefix>/event/<node id>/<object id>/config"
    std::string ConfigTopic(const DiscoveryDoor& door) const;
    // The entity's config: name, unique_id, state_topic, event_types (every event class),
    // availability from the bridge's status, and the bridge as its device.
    std::string ConfigPayload(const DiscoveryDoor& door) const;
    // "<prefix>/event/<object id>"
    std::string EventTopic(const DiscoveryDoor& door) const;
    // `json` (a JSON object) with "event_type" first, as the event platform reads it.
    static std::string EventPayload(std::string_view eventType, const std::string& json);
    // The bridge's id among others on one broker: its topic prefix with every byte but letters,
    // digits, '_' and '-' made '_', and a hash of the prefix after it when a byte had to change.
    const std::string& NodeId() const { return m_strNodeId; }

private:
    MqttSettings m_settings;
    std::string m_strSourceType;
    std::string m_strNodeId;
};

// A retained message for the broker: a config, or an empty payload that removes one.
struct DiscoveryMessage {
    std::string strTopic;
    std::string strPayload;  // empty: removes the config
};

// Publisher thread only, after Load on the owner's thread.
class CMqttDiscovery {
public:
    // `file`: where the published configs are kept; empty keeps nothing (and so cannot remove).
    // `log` hears, once, that the file cannot be written.
    CMqttDiscovery(const MqttSettings& settings, std::string sourceType, bool byDevice, std::string file,
                   std::function<void(const std::string&)> log);

    // Owner's thread, before the publisher's starts. Reads which configs are on the broker.
    void Load();
    // A connection was accepted: every config to publish again (discovery on) or to remove (off).
    void Connected(const std::shared_ptr<const CNameTable>& names);
    // The record's event topic and payload for `eventType` (nothing with discovery off or at no
    // door); a door not announced yet, or named anew by a reloaded table, gets its config due.
    std::optional<DiscoveryMessage> Event(uint64_t sequence, const MetadataRecord& record, std::string_view eventType,
                                          const std::shared_ptr<const CNameTable>& names);
    // The names in use now: doors a reloaded table names anew are announced.
    void Refresh(const std::shared_ptr<const CNameTable>& names);
    // What is due on the current connection, in order; configs are written to the file first, so a
    // crash once they are out never leaves one that no file names.
    std::vector<DiscoveryMessage> TakeDue();
    // The broker acknowledged the removal of `topic`.
    void Removed(const std::string& topic);
    // Topics the file holds (tests).
    const std::set<std::string>& Kept() const { return m_kept; }

private:
    void Announce(const DiscoveryDoor& door);
    void Save();
    void SaveFailed();

    const bool m_bOn;
    const bool m_bByDevice;
    const CDiscoveryFormat m_format;
    const std::string m_strFile;
    const std::function<void(const std::string&)> m_log;
    bool m_bSaveFailureSaid = false;
    std::set<std::string> m_kept;
    std::map<std::string, std::string> m_known;  // object id → name, announced on every connection
    std::vector<DiscoveryMessage> m_due;
    const CNameTable* m_pLastNames = nullptr;
    std::shared_ptr<const CNameTable> m_lastNames;  // held so its address names it
};

}  // namespace qv
