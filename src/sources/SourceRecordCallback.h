// How a source's reader or connector hands finished blocks to its model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/MetadataRecord.h"

namespace qv {

using SourceRecordCallback = void (*)(int32_t deviceId, std::string deviceName, const char* text, int32_t length,
                                      void* context);
// Many finished records at once, oldest first; the callee may move from them.
using SourceBatchCallback = void (*)(std::vector<MetadataRecord>& records, void* context);

}  // namespace qv
