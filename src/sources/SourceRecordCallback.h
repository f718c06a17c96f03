// How a source's reader or connector hands one finished block to its model.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

using SourceRecordCallback = void (*)(int32_t deviceId, std::string deviceName, const char* text, int32_t length,
                                      void* context);

}  // namespace qv
