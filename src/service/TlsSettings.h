// The TLS listener's keys of the Service section, as the service reads and saves them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/TlsChannel.h"

namespace qv {

class CInitialFile;

struct TlsListenerSettings {
    int32_t nPort = 0;  // 0: no TLS listener
    bool bPlain = true;
    TlsServerSettings files;
};

// Reads the keys; a value out of bounds leaves its default and is named in `warning` (appended).
void ReadTlsSettings(const CInitialFile& ini, TlsListenerSettings& settings, std::string& warning);
// Each key with its value as the archive stores it.
std::vector<std::pair<std::string, std::string>> TlsSettingValues(const TlsListenerSettings& settings);

}  // namespace qv
