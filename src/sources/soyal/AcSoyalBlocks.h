// The Soyal source's texts: the 100-byte record of a day file, taken apart into a metadata block,
// and the block around a body. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/MetadataRecord.h"
#include "platform/LocalTime.h"

namespace qv {

inline constexpr std::size_t kSoyalRecordSize = 100;

// One record into a block; false when the record makes none (byte 0 is 0).
bool DecodeRecord(const uint8_t* record, MetadataRecord& result);

// The block around a body; no time means the current local time.
std::string FormatBlock(const LocalTime* time, int32_t station, const std::string& body);

// The stamp of a record, read before any of it is formatted: old records are skipped on this
// alone. Its fields may form no calendar date (IsValidLocalTime tells).
LocalTime RecordTime(const uint8_t* record);

}  // namespace qv
