// The CCure library's reports: its callbacks reach the active connector, which files the objects
// they describe and turns the card entries, state changes, events and person information into
// records for the queue.
#include "sources/ccure/AcTycoConnector.h"

#include <cstring>
#include <utility>

#include "sources/ccure/AcTycoBlocks.h"

namespace qv {
namespace {

// The library's callbacks carry no context, so they reach the connector through this pointer.
// Every callback holds the lock while it works, so a connector that stops being active (its
// destructor) waits for a callback still running and later ones find no connector.
std::recursive_mutex& ActiveLock()
{
    // Never destroyed: a library whose hello was never accepted keeps its reader thread until the
    // library object itself goes at exit, and a callback may still arrive after static locks
    // made later than the library were destroyed.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}
CAcTycoConnector* g_pActive = nullptr;

// Runs `call` on the active connector, if there is one, holding the lock throughout.
template <typename Call> void WithActive(Call call)
{
    std::lock_guard<std::recursive_mutex> active(ActiveLock());
    if (g_pActive != nullptr)
        call(*g_pActive);
}

// A library text: `length` bytes at `text`; a missing pointer or a negative length is empty.
std::string LibraryText(const char* text, int32_t length)
{
    if (text == nullptr || length <= 0)
        return {};
    return std::string(text, static_cast<std::size_t>(length));
}

// The device an event names: the first piece of its name, cut at every "_", that names a door, or
// else an input; empty pieces name nothing.
struct EventDevice {
    const CDoorInfo* pDoor = nullptr;
    const CInputInfo* pInput = nullptr;
};
EventDevice FindEventDevice(const CAcTycoConnectInfo& info, const std::string& eventName)
{
    EventDevice found;
    std::size_t start = 0;
    while (start <= eventName.size() && found.pDoor == nullptr && found.pInput == nullptr) {
        std::size_t end = eventName.find('_', start);
        if (end == std::string::npos)
            end = eventName.size();
        const std::string piece = eventName.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        found.pDoor = info.FindDoorByName(piece);
        if (found.pDoor == nullptr)
            found.pInput = info.FindInputByName(piece);
    }
    return found;
}

}  // namespace

void CAcTycoConnector::MakeActive(CAcTycoConnector* connector)
{
    std::lock_guard<std::recursive_mutex> active(ActiveLock());
    g_pActive = connector;
}

void CAcTycoConnector::StopBeingActive(CAcTycoConnector* connector)
{
    std::lock_guard<std::recursive_mutex> active(ActiveLock());
    if (g_pActive == connector)
        g_pActive = nullptr;
}

void CAcTycoConnector::HandleMessage(int32_t kind, const std::string& text, int32_t deviceId, int32_t personId)
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    switch (kind) {
    case kTycoCard:
        return QueueCardEntry(text, deviceId, personId);
    case kTycoStateChange:
        return QueueStateChange(text, deviceId, personId);
    case kTycoEvent:
        return QueueEvent(text);
    case kTycoPersonInfo:
        return m_records.CompletePerson(text, personId);
    default:
        return;
    }
}

void CAcTycoConnector::QueueCardEntry(const std::string& text, int32_t deviceId, int32_t personId)
{
    const CDoorInfo* door = m_pConnectInfo->FindDoorById(static_cast<uint32_t>(deviceId));
    if (door == nullptr)
        door = m_pConnectInfo->m_pLastDoor;
    if (door == nullptr)
        return;
    MetadataRecord record;
    record.nDeviceId = static_cast<int32_t>(door->m_nId);
    record.nSecondId = personId;
    record.strDeviceName = door->m_strName;
    record.time = m_clock();
    record.strText = DoorPart(*door) + text;
    record.eClass = TycoJournalClass(IsCardAdmitPart(text) ? net::kNetJournalCardAdmit : net::kNetJournalCardReject);
    // Left not ready: the person information, when it comes, completes it.
    m_records.Append(std::move(record));
}

void CAcTycoConnector::QueueStateChange(const std::string& text, int32_t deviceId, int32_t personId)
{
    const CInputInfo* input = m_pConnectInfo->FindInputById(static_cast<uint32_t>(deviceId));
    if (input == nullptr)
        return;
    MetadataRecord record;
    record.nDeviceId = deviceId;
    record.nSecondId = personId;
    record.strDeviceName = input->m_strName;
    record.time = m_clock();
    record.strText = FormatBlock(&record.time, input->m_strName, text + InputPart(*input));
    record.eClass = TycoJournalClass(net::kNetJournalStateChange);
    record.bReady = true;
    m_records.Append(std::move(record));
}

void CAcTycoConnector::QueueEvent(const std::string& text)
{
    const CEventInfo* event = m_pConnectInfo->m_pLastEvent;
    if (event == nullptr)
        return;
    const EventDevice device = FindEventDevice(*m_pConnectInfo, event->m_strName);
    const CDoorInfo* door = device.pDoor;
    const CInputInfo* input = device.pInput;
    if (door == nullptr && input == nullptr)
        return;
    MetadataRecord record;
    record.nDeviceId = static_cast<int32_t>(door ? door->m_nId : input->m_nId);
    record.strDeviceName = door ? door->m_strName : input->m_strName;
    record.time = m_clock();
    record.strText = FormatBlock(&record.time, record.strDeviceName,
                                 EventPart(*event, text) + (door ? DoorPart(*door) : InputPart(*input)));
    record.eClass = kTycoEventReportClass;
    record.bReady = true;
    m_records.Append(std::move(record));
}

// ---- callbacks ----

void CAcTycoConnector::StatusCallBack(int32_t status)
{
    WithActive([&](CAcTycoConnector& connector) { connector.OnHostStatus(status); });
}

void CAcTycoConnector::OnHostStatus(int32_t status)
{
    if (status == net::kNetConnecting || status == net::kNetConnected)
        return;
    // The worker acts on it at its next pass: it may not end the library on the library's thread.
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    m_bHostLost = true;
    m_nHostStatus = status;
}

void CAcTycoConnector::NetSendHelloCallBack(const net::HelloRecord* hello, const int32_t*)
{
    if (hello != nullptr)
        WithActive([&](CAcTycoConnector& connector) { connector.OnHello(*hello); });
}

void CAcTycoConnector::ActionsCallBack(const int32_t*) {}

void CAcTycoConnector::GetUsersCallBack(const net::OperatorRecord* user, int32_t value)
{
    if (user != nullptr && value != 0)
        WithActive([&](CAcTycoConnector& connector) { connector.OnUser(*user); });
}

void CAcTycoConnector::GetGeneralInfoCallBack(const net::GeneralInfoRecord* info, const int32_t* infoCase)
{
    if (info != nullptr && infoCase != nullptr)
        WithActive([&](CAcTycoConnector& connector) { connector.OnGeneralInfo(*info, *infoCase); });
}

void CAcTycoConnector::GetPersonInfoCallBack(const net::PersonRecord* person, const int32_t*)
{
    if (person != nullptr)
        WithActive([&](CAcTycoConnector& connector) { connector.OnPerson(*person); });
}

void CAcTycoConnector::GetDoorsCallBack(const net::DoorRecord* door, int32_t)
{
    if (door != nullptr && door->pStatus != nullptr)
        WithActive([&](CAcTycoConnector& connector) { connector.OnDoor(*door); });
}

void CAcTycoConnector::GetInputsCallBack(const net::InputRecord* input, int32_t)
{
    if (input != nullptr && input->pStatus != nullptr)
        WithActive([&](CAcTycoConnector& connector) { connector.OnInput(*input); });
}

void CAcTycoConnector::GetEventsCallBack(const net::EventRecord* event, int32_t value)
{
    if (event != nullptr && value != 0)
        WithActive([&](CAcTycoConnector& connector) { connector.OnEvent(*event); });
}

void CAcTycoConnector::GetCausesCallBack(const int32_t*, const net::CauseRecord*) {}

void CAcTycoConnector::GetJournalCallBack(const net::JournalEntry* entry, const char* text)
{
    if (entry != nullptr)
        WithActive([&](CAcTycoConnector& connector) { connector.OnJournal(*entry, text); });
}

void CAcTycoConnector::GetLoggedMsgsCallBack(const void*) {}

void CAcTycoConnector::GetOutputsCallBack(const void*) {}

void CAcTycoConnector::OnHello(const net::HelloRecord& hello)
{
    const int32_t code = hello.nResult;
    if (net::IsNetHelloAccepted(code)) {
        m_library.GetUsers(&GetUsersCallBack, 0);
        m_library.InitSendActions(&ActionsCallBack, 0);
        m_library.InitCancelActions(&ActionsCallBack, 0);
        m_library.InitSendAcks(&ActionsCallBack, 0);
        m_library.InitLogMsgs(0);
        m_library.GetGeneralInfo(&GetGeneralInfoCallBack, 0);
        m_library.GetPersonInfo(&GetPersonInfoCallBack, 0);
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pConnectInfo->m_bHelloAccepted = true;
    } else if (code == net::kNetHelloRefused) {
        // The worker gives up at its next pass, naming this.
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pConnectInfo->m_bHelloAccepted = false;
        m_bHelloRefused = true;
    }
}

void CAcTycoConnector::OnUser(const net::OperatorRecord& user)
{
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    if (user.nOperatorId == net::kNetOperatorListEnd) {
        m_bUserListComplete = true;
        return;
    }
    if (m_bUserListComplete)
        return;
    auto record = std::make_unique<CUserInfo>();
    record->m_strUserName = LibraryText(user.pszUserName, user.nUserNameLength);
    record->m_nId = user.nOperatorId;
    m_pConnectInfo->AddUser(std::move(record));
}

void CAcTycoConnector::OnGeneralInfo(const net::GeneralInfoRecord& info, int32_t infoCase)
{
    if (infoCase != net::kNetInfoPasswordCheck)
        return;
    bool accepted = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        CUserInfo* current = m_pConnectInfo->m_pCurrentUser;
        if (info.nResult != 0) {
            accepted = true;
            if (current)
                current->m_bLoggedIn = true;
            m_bLoginPending = false;
            m_bEverLoggedIn = true;
            m_strRefusal.clear();
        } else {
            if (current) {
                current->m_bLoggedIn = false;
                m_strRefusal = "the host refused the password of operator '" + current->m_strUserName + "'";
            }
            m_pConnectInfo->m_pCurrentUser = current = nullptr;
            m_bLoginPending = false;
        }
        if (current && info.nResult != 0 && info.nNewId != 0)
            current->m_nId = info.nNewId;
    }
    if (!accepted)
        return;
    m_library.GetDoorObjects(&GetDoorsCallBack, 0);
    m_library.GetCauses(&GetCausesCallBack, 0);
    m_library.GetLoggedMsgs(&GetLoggedMsgsCallBack, 0);
    m_library.GetEvents(&GetEventsCallBack, 0);
    m_library.GetJournal(&GetJournalCallBack, 0);
    m_library.GetInputObjects(&GetInputsCallBack, 0);
    m_library.GetOutputObjects(&GetOutputsCallBack, 0);
}

void CAcTycoConnector::OnPerson(const net::PersonRecord& person)
{
    std::string name;
    if (person.pszName != nullptr && person.nNameLength > 0)
        name.assign(person.pszName, strnlen(person.pszName, static_cast<std::size_t>(person.nNameLength)));
    HandleMessage(kTycoPersonInfo, PersonPart(person.nPersonId, name), kTycoNoId, person.nPersonId);
}

void CAcTycoConnector::OnDoor(const net::DoorRecord& door)
{
    auto record = std::make_unique<CDoorInfo>();
    record->m_strName = LibraryText(door.pszName, door.nNameLength);
    record->m_nId = door.nDoorId;
    record->m_nState = door.pStatus->nState;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pConnectInfo->m_pLastDoor = m_pConnectInfo->AddDoor(std::move(record));
    }
    LogNote(ObjectReportNote("GetDoorsCallBack", door.nDoorId, LibraryText(door.pszName, door.nNameLength)));
}

void CAcTycoConnector::OnInput(const net::InputRecord& input)
{
    auto record = std::make_unique<CInputInfo>();
    record->m_strName = LibraryText(input.pszName, input.nNameLength);
    record->m_nId = input.nInputId;
    record->m_nState = input.pStatus->nState;
    record->m_nType = input.pStatus->nType;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pConnectInfo->m_pLastInput = m_pConnectInfo->AddInput(std::move(record));
    }
    LogNote(ObjectReportNote("GetInputsCallBack", input.nInputId, LibraryText(input.pszName, input.nNameLength)));
}

void CAcTycoConnector::OnEvent(const net::EventRecord& event)
{
    auto record = std::make_unique<CEventInfo>();
    record->m_strName = LibraryText(event.pszName, event.nNameLength);
    record->m_nId = event.nEventId;
    record->m_nActive = event.nActive;
    record->m_nPriority = event.nPriority;
    record->m_strDescription = LibraryText(event.pszDescription, event.nDescriptionLength);
    const std::string message = event.nActive != 0
                                    ? LibraryText(event.pszActiveMessage, event.nActiveMessageLength)
                                    : LibraryText(event.pszInactiveMessage, event.nInactiveMessageLength);
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pConnectInfo->m_pLastEvent = m_pConnectInfo->AddEvent(std::move(record));
        // Still under the lock: the event this report filed is the one the block names.
        HandleMessage(kTycoEvent, message, static_cast<int32_t>(event.nEventId), kTycoNoId);
    }
    LogNote(ObjectReportNote("GetEventsCallBack", event.nEventId, LibraryText(event.pszName, event.nNameLength)));
}

void CAcTycoConnector::OnJournal(const net::JournalEntry& entry, const char* text)
{
    switch (entry.nClass) {
    case net::kNetJournalCardAdmit:
    case net::kNetJournalCardReject:
        m_library.Ask800PersonInfo(entry.nPersonId, 0);
        HandleMessage(kTycoCard,
                      CardPart(entry.nClass == net::kNetJournalCardAdmit, entry.nCardNumber, entry.nPersonId),
                      kTycoNoId, entry.nPersonId);
        break;
    case net::kNetJournalStateChange:
        HandleMessage(kTycoStateChange, StateChangePart(entry.nObjectId, text ? text : ""), entry.nObjectId, kTycoNoId);
        break;
    default:
        break;
    }
    LogNote(JournalNote(entry.nClass));
}

}  // namespace qv
