// One CCure event as last reported; its name names the device ("Lobby_Forced").
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class CEventInfo {
public:
    virtual ~CEventInfo() = default;

    std::string m_strName;
    uint32_t m_nId = 0;
    uint8_t m_nActive = 0;
    int32_t m_nPriority = 0;
    std::string m_strDescription;
};

}  // namespace qv
