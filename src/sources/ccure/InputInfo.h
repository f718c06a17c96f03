// One CCure input as last reported.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class CInputInfo {
public:
    virtual ~CInputInfo() = default;

    std::string m_strName;
    uint32_t m_nId = 0;
    int32_t m_nState = -1;
    int32_t m_nType = 0;
};

}  // namespace qv
