// The Soyal source's texts: the 100-byte record of a day file, taken apart into a metadata block,
// and the block around a body. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "model/EventClass.h"
#include "model/MetadataRecord.h"
#include "platform/LocalTime.h"

namespace qv {

inline constexpr std::size_t kSoyalRecordSize = 100;

// One entry of the message table: a code, its text and the class of its events.
struct SoyalMessage {
    uint8_t code;
    const char* text;
    EventClass eClass;
};

// The message table in the order it is searched (the first entry with a code wins).
std::span<const SoyalMessage> SoyalMessages();
// The class of a message code; other for a code without an entry.
EventClass SoyalMessageClass(uint8_t code);
// The class and code of a block made before records carried them, read back from its message
// text by the same table; other and -1 when the text tells no code (empty, or not a block).
void ClassifySoyalBlock(const std::string& block, EventClass& eventClass, int32_t& code);

// One record into a block, with its class and message code; false when the record makes none
// (byte 0 is 0).
bool DecodeRecord(const uint8_t* record, MetadataRecord& result);

// The block around a body; no time means the current local time.
std::string FormatBlock(const LocalTime* time, int32_t station, const std::string& body);

// The stamp of a record, read before any of it is formatted: old records are skipped on this
// alone. Its fields may form no calendar date (IsValidLocalTime tells).
LocalTime RecordTime(const uint8_t* record);

}  // namespace qv
