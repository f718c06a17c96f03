// The CCure object lists: filing, updating and finding operators, doors, inputs and events.
#include "sources/ccure/AcTycoConnectInfo.h"

namespace qv {
namespace {

template <typename Record>
Record* FindByName(const std::map<uint32_t, std::unique_ptr<Record>>& list, const std::string& name)
{
    for (const auto& [id, record] : list) {
        if (record->m_strName == name)
            return record.get();
    }
    return nullptr;
}

template <typename Record> Record* FindById(const std::map<uint32_t, std::unique_ptr<Record>>& list, uint32_t id)
{
    const auto found = list.find(id);
    return found == list.end() ? nullptr : found->second.get();
}

// Files a new object, or updates the one filed under its id: a re-report without a name keeps the
// name known, and `update` takes over the rest.
template <typename Record, typename Update>
Record* FileObject(std::map<uint32_t, std::unique_ptr<Record>>& list, std::unique_ptr<Record> record, Update update)
{
    auto& filed = list[record->m_nId];
    if (!filed) {
        filed = std::move(record);
        return filed.get();
    }
    if (!record->m_strName.empty())
        filed->m_strName = record->m_strName;
    update(*filed, *record);
    return filed.get();
}

}  // namespace

CDoorInfo* CAcTycoConnectInfo::AddDoor(std::unique_ptr<CDoorInfo> record)
{
    return FileObject(m_doors, std::move(record),
                      [](CDoorInfo& filed, const CDoorInfo& news) { filed.m_nState = news.m_nState; });
}

CInputInfo* CAcTycoConnectInfo::AddInput(std::unique_ptr<CInputInfo> record)
{
    return FileObject(m_inputs, std::move(record), [](CInputInfo& filed, const CInputInfo& news) {
        filed.m_nState = news.m_nState;
        filed.m_nType = news.m_nType;
    });
}

CEventInfo* CAcTycoConnectInfo::AddEvent(std::unique_ptr<CEventInfo> record)
{
    return FileObject(m_events, std::move(record), [](CEventInfo& filed, const CEventInfo& news) {
        filed.m_nActive = news.m_nActive;
        filed.m_nPriority = news.m_nPriority;
        filed.m_strDescription = news.m_strDescription;
    });
}

bool CAcTycoConnectInfo::AddUser(std::unique_ptr<CUserInfo> record)
{
    auto& filed = m_users[record->m_nId];
    if (!filed) {
        filed = std::move(record);
        return false;
    }
    filed->m_strUserName = record->m_strUserName;
    filed->m_bLoggedIn = record->m_bLoggedIn;
    filed->m_strCheckText = record->m_strCheckText;
    return true;
}

CDoorInfo* CAcTycoConnectInfo::FindDoorById(uint32_t id) const
{
    return FindById(m_doors, id);
}

CInputInfo* CAcTycoConnectInfo::FindInputById(uint32_t id) const
{
    return FindById(m_inputs, id);
}

CDoorInfo* CAcTycoConnectInfo::FindDoorByName(const std::string& name) const
{
    return FindByName(m_doors, name);
}

CInputInfo* CAcTycoConnectInfo::FindInputByName(const std::string& name) const
{
    return FindByName(m_inputs, name);
}

CUserInfo* CAcTycoConnectInfo::FindUserByName(const std::string& name) const
{
    for (const auto& [id, record] : m_users) {
        if (record->m_strUserName == name)
            return record.get();
    }
    return nullptr;
}

std::optional<CAcTycoConnectInfo::LoggedInUser> CAcTycoConnectInfo::FindLoggedInUser() const
{
    for (const auto& [id, record] : m_users) {
        if (record->m_bLoggedIn)
            return LoggedInUser{record->m_nId, record->m_strUserName};
    }
    return std::nullopt;
}

void CAcTycoConnectInfo::ClearUsers()
{
    m_pCurrentUser = nullptr;
    m_users.clear();
}

void CAcTycoConnectInfo::ClearDoors()
{
    m_pLastDoor = nullptr;
    m_doors.clear();
}

void CAcTycoConnectInfo::ClearInputs()
{
    m_pLastInput = nullptr;
    m_inputs.clear();
}

void CAcTycoConnectInfo::ClearEvents()
{
    m_pLastEvent = nullptr;
    m_events.clear();
}

}  // namespace qv
