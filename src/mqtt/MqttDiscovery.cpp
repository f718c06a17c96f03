// Home Assistant discovery: the entities, their configs and the file of configs left on the broker.
#include "mqtt/MqttDiscovery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "model/EventClass.h"
#include "mqtt/MqttFormat.h"

namespace qv {
namespace {

// The number after `label` in a Soyal block ("Node number: 7"); false when there is none.
bool BlockNumber(const std::string& text, const std::string& label, int32_t& value)
{
    const std::size_t at = text.find("\n " + label + ": ");
    if (at == std::string::npos)
        return false;
    const char* start = text.c_str() + at + label.size() + 4;
    char* end = nullptr;
    const long number = std::strtol(start, &end, 10);
    if (end == start || (*end != '\n' && *end != '\0') || number < 0 || number > INT32_MAX)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

void AppendField(std::string& out, const char* key, const std::string& value)
{
    out += '"';
    out += key;
    out += "\":";
    AppendJsonString(out, value);
}

}  // namespace

std::optional<DiscoveryDoor> DoorOfRecord(const MetadataRecord& record, bool byDevice, const CNameTable* names)
{
    DiscoveryDoor door;
    if (byDevice) {
        if (record.nDeviceId < 0)
            return std::nullopt;
        door.strObjectId = "device_" + std::to_string(record.nDeviceId);
        const std::string* name = names != nullptr ? names->DeviceName(record.nDeviceId) : nullptr;
        door.strName = name != nullptr                 ? *name
                       : !record.strDeviceName.empty() ? record.strDeviceName
                                                       : "Device " + std::to_string(record.nDeviceId);
        return door;
    }
    int32_t node = 0;
    int32_t number = 0;
    if (record.strText.find("\nStation Num: ") == std::string::npos ||
        !BlockNumber(record.strText, "Node number", node) || !BlockNumber(record.strText, "Door number", number))
        return std::nullopt;
    door.strObjectId = "door_" + std::to_string(node) + "_" + std::to_string(number);
    const std::string* name = nullptr;
    if (names != nullptr) {
        name = names->DoorName(node, number);
        if (name == nullptr)
            name = names->DeviceName(node);
    }
    door.strName = name != nullptr ? *name : "Node " + std::to_string(node) + " door " + std::to_string(number);
    return door;
}

std::vector<DiscoveryDoor> NamedDoors(const CNameTable& names, bool byDevice)
{
    std::vector<DiscoveryDoor> doors;
    if (byDevice) {
        for (const auto& [id, name] : names.Devices())
            doors.push_back({"device_" + std::to_string(id), name});
    } else {
        for (const auto& [key, name] : names.Doors())
            doors.push_back({"door_" + std::to_string(key.first) + "_" + std::to_string(key.second), name});
    }
    return doors;
}

CDiscoveryFormat::CDiscoveryFormat(const MqttSettings& settings, std::string sourceType)
    : m_settings(settings), m_strSourceType(std::move(sourceType))
{
    bool changed = false;
    for (const char c : m_settings.strPrefix) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        m_strNodeId += kept ? c : '_';
        changed = changed || !kept;
    }
    // "site/a" and "site_a" would both become "site_a" and share entities; a prefix that had to
    // change keeps a trace of what it was (FNV-1a of the whole prefix), so two bridges never mix.
    if (changed) {
        uint32_t hash = 2166136261u;
        for (const char c : m_settings.strPrefix)
            hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        char suffix[10];
        std::snprintf(suffix, sizeof suffix, "_%08x", hash);
        m_strNodeId += suffix;
    }
}

std::string CDiscoveryFormat::ConfigTopic(const DiscoveryDoor& door) const
{
    return m_settings.strDiscoveryPrefix + "/event/" + m_strNodeId + "/" + door.strObjectId + "/config";
}

std::string CDiscoveryFormat::EventTopic(const DiscoveryDoor& door) const
{
    return m_settings.strPrefix + "/event/" + door.strObjectId;
}

std::string CDiscoveryFormat::ConfigPayload(const DiscoveryDoor& door) const
{
    std::string out = "{";
    AppendField(out, "name", door.strName);
    out += ',';
    AppendField(out, "unique_id", m_strNodeId + "_" + door.strObjectId);
    out += ',';
    AppendField(out, "state_topic", EventTopic(door));
    out += ",\"event_types\":[";
    for (const EventClass eventClass : kAllEventClasses) {
        if (eventClass != kAllEventClasses.front())
            out += ',';
        AppendJsonString(out, std::string(EventClassName(eventClass)));
    }
    out += "],";
    // The status's first line is "online" or "offline"; a second line tells the source's state.
    AppendField(out, "availability_topic", m_settings.strPrefix + "/status");
    out += ',';
    AppendField(out, "availability_template", "{{ 'online' if value.startswith('online') else 'offline' }}");
    out += ",\"device\":{\"identifiers\":[";
    AppendJsonString(out, m_strNodeId);
    out += "],";
    const bool ownPrefix = m_settings.strPrefix != kDefaultMqttPrefix;
    AppendField(out, "name", "Quorvelline " + m_strSourceType + (ownPrefix ? " (" + m_settings.strPrefix + ")" : ""));
    out += ',';
    AppendField(out, "model", m_strSourceType + " bridge");
    out += "}}";
    return out;
}

std::string CDiscoveryFormat::EventPayload(std::string_view eventType, const std::string& json)
{
    std::string out = "{\"event_type\":";
    AppendJsonString(out, std::string(eventType));
    if (json.size() > 2)
        out += ',';
    out.append(json, 1, std::string::npos);
    return out;
}

CMqttDiscovery::CMqttDiscovery(const MqttSettings& settings, std::string sourceType, bool byDevice, std::string file,
                               std::function<void(const std::string&)> log)
    : m_bOn(settings.bHomeAssistant), m_bByDevice(byDevice), m_format(settings, std::move(sourceType)),
      m_strFile(std::move(file)), m_log(std::move(log))
{
}

void CMqttDiscovery::Load()
{
    if (m_strFile.empty())
        return;
    std::ifstream in(m_strFile);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            m_kept.insert(line);
    }
}

void CMqttDiscovery::Connected(const std::shared_ptr<const CNameTable>& names)
{
    m_due.clear();
    if (!m_bOn) {
        for (const std::string& topic : m_kept)
            m_due.push_back({topic, ""});
        return;
    }
    Refresh(names);
    m_due.clear();  // every door known, the ones just named among them, follows once
    for (const auto& [objectId, name] : m_known) {
        const DiscoveryDoor door{objectId, name};
        m_due.push_back({m_format.ConfigTopic(door), m_format.ConfigPayload(door)});
    }
}

void CMqttDiscovery::Refresh(const std::shared_ptr<const CNameTable>& names)
{
    if (!m_bOn || names.get() == m_pLastNames)
        return;
    m_pLastNames = names.get();
    m_lastNames = names;
    if (!names)
        return;
    for (const DiscoveryDoor& door : NamedDoors(*names, m_bByDevice))
        Announce(door);
}

void CMqttDiscovery::Announce(const DiscoveryDoor& door)
{
    const auto found = m_known.find(door.strObjectId);
    if (found != m_known.end() && found->second == door.strName)
        return;
    m_known[door.strObjectId] = door.strName;
    m_due.push_back({m_format.ConfigTopic(door), m_format.ConfigPayload(door)});
}

std::optional<DiscoveryMessage> CMqttDiscovery::Event(uint64_t sequence, const MetadataRecord& record,
                                                      std::string_view eventType,
                                                      const std::shared_ptr<const CNameTable>& names)
{
    if (!m_bOn)
        return std::nullopt;
    Refresh(names);
    const std::optional<DiscoveryDoor> door = DoorOfRecord(record, m_bByDevice, names.get());
    if (!door)
        return std::nullopt;
    // A door first seen here keeps the name it was announced with until the names say otherwise.
    if (m_known.find(door->strObjectId) == m_known.end())
        Announce(*door);
    return DiscoveryMessage{m_format.EventTopic(*door),
                            CDiscoveryFormat::EventPayload(eventType, JsonPayload(sequence, record, names.get()))};
}

std::vector<DiscoveryMessage> CMqttDiscovery::TakeDue()
{
    std::vector<DiscoveryMessage> due;
    due.swap(m_due);
    bool added = false;
    for (const DiscoveryMessage& message : due) {
        if (!message.strPayload.empty())
            added = m_kept.insert(message.strTopic).second || added;
    }
    if (added)
        Save();
    return due;
}

void CMqttDiscovery::Removed(const std::string& topic)
{
    if (m_kept.erase(topic) != 0)
        Save();
}

void CMqttDiscovery::Save()
{
    if (m_strFile.empty())
        return;
    if (m_kept.empty()) {
        unlink(m_strFile.c_str());
        return;
    }
    // A new file renamed over the old: a crash leaves the old list or the new, never a torn one.
    const std::string temporary = m_strFile + ".new";
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (file == nullptr) {
        SaveFailed();
        return;
    }
    bool written = true;
    for (const std::string& topic : m_kept)
        written = std::fprintf(file, "%s\n", topic.c_str()) > 0 && written;
    written = std::fflush(file) == 0 && fsync(fileno(file)) == 0 && written;
    if (std::fclose(file) == 0 && written && std::rename(temporary.c_str(), m_strFile.c_str()) == 0)
        return;
    const int error = errno;
    unlink(temporary.c_str());
    errno = error;
    SaveFailed();
}

void CMqttDiscovery::SaveFailed()
{
    if (m_bSaveFailureSaid || !m_log)
        return;
    m_bSaveFailureSaid = true;
    m_log("the list of Home Assistant configs on the broker cannot be written to '" + m_strFile +
          "': " + std::strerror(errno) + "; turning discovery off may leave some of them behind");
}

}  // namespace qv
