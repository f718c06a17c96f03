// One CCure operator as the operator list reports it.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class CUserInfo {
public:
    virtual ~CUserInfo() = default;

    std::string m_strUserName;
    uint32_t m_nId = 0;
    bool m_bLoggedIn = false;
    std::string m_strCheckText;  // sent with the password check; nothing fills it
};

}  // namespace qv
