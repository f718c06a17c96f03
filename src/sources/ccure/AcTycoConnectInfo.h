// The connection record of the CCure source: the library settings, the hello flag, and the
// operator, door, input and event lists that the library's callbacks fill.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sources/ccure/DoorInfo.h"
#include "sources/ccure/EventInfo.h"
#include "sources/ccure/InputInfo.h"
#include "sources/ccure/UserInfo.h"

namespace qv {

// Not thread safe by itself: the connector guards every use with its state lock.
class CAcTycoConnectInfo {
public:
    virtual ~CAcTycoConnectInfo() = default;

    // Files `record` under its id, or updates the filed one from it; returns the filed record.
    // Doors, inputs and events keep their name when the new one is empty.
    CDoorInfo* AddDoor(std::unique_ptr<CDoorInfo> record);
    CInputInfo* AddInput(std::unique_ptr<CInputInfo> record);
    CEventInfo* AddEvent(std::unique_ptr<CEventInfo> record);
    // True when an operator was already filed under that id; it takes every field, so it is no
    // longer logged in.
    bool AddUser(std::unique_ptr<CUserInfo> record);

    CDoorInfo* FindDoorById(uint32_t id) const;
    CInputInfo* FindInputById(uint32_t id) const;
    // The first in ascending id order whose name is exactly `name`.
    CDoorInfo* FindDoorByName(const std::string& name) const;
    CInputInfo* FindInputByName(const std::string& name) const;
    CUserInfo* FindUserByName(const std::string& name) const;
    struct LoggedInUser {
        uint32_t nId;
        std::string strUserName;
    };
    std::optional<LoggedInUser> FindLoggedInUser() const;

    void ClearUsers();
    void ClearDoors();
    void ClearInputs();
    void ClearEvents();

    int32_t m_nHelloNumber = 0;
    std::string m_strApiPassword;
    std::string m_strDriverName;
    std::string m_strHostAddress;
    bool m_bHelloAccepted = false;
    uint8_t m_nHelloOption = 0;
    std::map<uint32_t, std::unique_ptr<CUserInfo>> m_users;
    CUserInfo* m_pCurrentUser = nullptr;
    std::map<uint32_t, std::unique_ptr<CDoorInfo>> m_doors;
    CDoorInfo* m_pLastDoor = nullptr;
    std::map<uint32_t, std::unique_ptr<CInputInfo>> m_inputs;
    CInputInfo* m_pLastInput = nullptr;
    std::map<uint32_t, std::unique_ptr<CEventInfo>> m_events;
    CEventInfo* m_pLastEvent = nullptr;
};

}  // namespace qv
