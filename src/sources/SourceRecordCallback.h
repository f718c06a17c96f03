// How a source's reader or connector hands finished blocks to its model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/MetadataRecord.h"

namespace qv {

// One finished record, as the source built it; the callee may move from it.
using SourceRecordCallback = void (*)(MetadataRecord& record, void* context);
// Many finished records at once, oldest first; the callee may move from them.
using SourceBatchCallback = void (*)(std::vector<MetadataRecord>& records, void* context);

}  // namespace qv
