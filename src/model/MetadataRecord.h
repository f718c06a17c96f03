// One occurrence handed from a source to the service, and the key/value pair of source settings.
#pragma once

#include <cstdint>
#include <string>

#include "platform/LocalTime.h"

namespace qv {

struct MetadataRecord {
    int32_t nDeviceId = -1;     // Soyal: the controller's node number; CCure: door or input id
    int32_t nSecondId = -1;     // CCure person id where one applies
    std::string strDeviceName;  // CCure device name; empty for Soyal
    LocalTime time{};           // when it happened, as far as the source knows
    std::string strText;        // the metadata block that clients receive
    bool bReady = false;        // CCure: the record is complete
};

struct SourceSetting {
    std::string strKey;
    std::string strValue;
};

}  // namespace qv
