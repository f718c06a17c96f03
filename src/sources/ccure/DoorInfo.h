// One CCure door as last reported.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class CDoorInfo {
public:
    virtual ~CDoorInfo() = default;

    std::string m_strName;
    uint32_t m_nId = 0;
    int32_t m_nState = -1;
};

}  // namespace qv
