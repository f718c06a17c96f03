// What the MQTT publisher sends for a record: its topic, and its payload as the block or as JSON.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "model/MetadataRecord.h"
#include "model/NameTable.h"

namespace qv {

// One topic level made of any bytes: '%', '/', '+', '#' and every byte outside printable ASCII
// (NUL, control characters, bytes of 128 and above) become "%XX" with two upper-case hex digits,
// so the level splits no topic, matches no wildcard, is valid UTF-8, and decodes back exactly.
std::string EscapeTopicLevel(const std::string& text);

// "<prefix>/<source type>/<device id>", and for a source that names its devices one more level
// with the name escaped (empty when the record has no name, so every topic of the source has the
// same depth). With `classLevel`, the record's class stands between the source type and the
// device id ("quorvelline/Soyal/alarm/7").
std::string RecordTopic(const std::string& prefix, const std::string& sourceType, bool deviceNameLevel,
                        const MetadataRecord& record, bool classLevel = false);

// `text` as a JSON string, quotes included. Valid UTF-8 passes as it is; any other byte is read
// as ISO 8859-1 and written as \u00XX, so the result is always valid JSON in UTF-8.
void AppendJsonString(std::string& out, const std::string& text);

// The record's block as a JSON object of its fields, with "seq" first when `sequence` is not 0.
// A Soyal block (it has "Station Num:") gives time, station, message, node, door, attendance,
// cardAddress and cardId; a CCure block (it has "Device_Name:") gives time, deviceId, device and
// its parts in order; any other text gives deviceId and the text whole. After those, "doorName" and
// "holder" where `names` (or a CCure block itself) knows them; then "class", and "code" where the
// source has one (Soyal).
std::string JsonPayload(uint64_t sequence, const MetadataRecord& record, const CNameTable* names = nullptr);

// The retained status while connected: "online", and with a source state a second line
// "source: <state>". Consumers that want liveness only read the first line, so control bytes in
// the state (a file or operator name may carry a line end) become spaces.
std::string OnlineStatusPayload(const std::string& sourceState);

}  // namespace qv
