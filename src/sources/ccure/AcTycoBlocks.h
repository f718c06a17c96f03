// The texts of the CCure source: the parts a metadata block is made of, the block around a body,
// the journal class names and the log notes of the library's reports. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/LocalTime.h"
#include "sources/ccure/DoorInfo.h"
#include "sources/ccure/EventInfo.h"
#include "sources/ccure/InputInfo.h"

namespace qv {

// The block parts. Each ends with a line feed, so every body does too.
std::string DoorPart(const CDoorInfo& door);
std::string InputPart(const CInputInfo& input);
std::string EventPart(const CEventInfo& event, const std::string& message);
std::string CardPart(bool admitted, int32_t cardNumber, int32_t personId);
std::string StateChangePart(int32_t objectId, const std::string& text);
std::string PersonPart(int32_t personId, const std::string& name);

// The block around `body`, stamped with `time`; no time means the current local time.
std::string FormatBlock(const LocalTime* time, const std::string& deviceName, const std::string& body);

// The journal class's name; empty for codes that name no class.
const char* JournalClassName(uint8_t classCode);

// The log note of a door, input or event report (`callback` names the library callback) and of a
// journal entry.
std::string ObjectReportNote(const char* callback, uint32_t id, const std::string& name);
std::string JournalNote(uint8_t classCode);

}  // namespace qv
