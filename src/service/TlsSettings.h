// The TLS listener's keys of the Service section, as the service and the bridge's reload read them.
#pragma once

#include <cstdint>
#include <string>

#include "service/TlsChannel.h"

namespace qv {

class CInitialFile;

struct TlsListenerSettings {
    int32_t nPort = 0;  // 0: no TLS listener
    bool bPlain = true;
    TlsServerSettings files;
};

// One key's stored text into `settings` (empty: its default); false when the text is out of bounds
// and the default was kept. A key that is not one of the listener's is ignored.
bool ReadTlsSetting(TlsListenerSettings& settings, const std::string& key, const std::string& text);
// One key's value as the archive stores it.
std::string TlsSettingValue(const TlsListenerSettings& settings, const std::string& key);
// Every key of the listener from `ini`; each one out of bounds is named in `warning` (appended).
void ReadTlsSettings(const CInitialFile& ini, TlsListenerSettings& settings, std::string& warning);

}  // namespace qv
