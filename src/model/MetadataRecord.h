// One occurrence handed from a source to the service, and the key/value pair of source settings.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

#include "model/EventClass.h"
#include "platform/LocalTime.h"

namespace qv {

struct MetadataRecord {
    int32_t nDeviceId = -1;     // Soyal: the controller's node number; CCure: door or input id
    int32_t nSecondId = -1;     // CCure person id where one applies
    std::string strDeviceName;  // CCure device name; empty for Soyal
    LocalTime time{};           // when it happened, as far as the source knows
    std::string strText;        // the metadata block that clients receive
    bool bReady = false;        // CCure: the record is complete
    // Decided by the source where it builds the record, from its own table, so that every
    // consumer (booking, JSON, topics, the journal) agrees on it.
    EventClass eClass = EventClass::kOther;
    int32_t nCode = -1;  // Soyal: the message code; -1 where the source has none
};

// The class and code of a block kept from before records carried them, read back from its text by
// the source kind's own table.
using BlockClassifier = void (*)(const std::string& block, EventClass& eventClass, int32_t& code);

struct SourceSetting {
    std::string strKey;
    std::string strValue;
};

// A whole decimal number from `min` to `max` into `value`; anything else (empty, a sign, a
// fraction, out of range) leaves `value` as it is and answers false.
inline bool ReadSettingNumber(const std::string& text, int32_t min, int32_t max, int32_t& value)
{
    int64_t number = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || stop != end || number < min || number > max)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

}  // namespace qv
