// The CCure connector: log-in sequence, callback decoding, message handling, the worker loop and
// the end of the library's use. The blocks' texts come from AcTycoBlocks.
#include "sources/ccure/AcTycoConnector.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/Tick.h"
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

// What the library's connection status says, for the operator.
std::string HostStatusText(int32_t status)
{
    switch (status) {
    case net::kNetHostUnknown:
        return "unknown host name";
    case net::kNetHostUndefined:
        return "no host address set";
    case net::kNetNotConnected:
        return "no connection (refused, or the host went away)";
    case net::kNetNotResponding:
        return "the host does not respond";
    case net::kNetNetworkDown:
        return "the network is down";
    default:
        return "connection status " + std::to_string(status);
    }
}

}  // namespace

CAcTycoConnector::CAcTycoConnector(ISourceHost* service, net::INetLibrary& library)
    : m_pService(service), m_library(library), m_pConnectInfo(std::make_unique<CAcTycoConnectInfo>()),
      m_tick(&GetTickCount32), m_clock(&GetLocalTime)
{
}

CAcTycoConnector::~CAcTycoConnector()
{
    StopWorker();
    if (m_pConnectInfo)
        Shutdown();
    {
        std::lock_guard<std::recursive_mutex> active(ActiveLock());
        if (g_pActive == this)
            g_pActive = nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    m_pConnectInfo.reset();
}

void CAcTycoConnector::SetCallback(SourceRecordCallback callback, void* context)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_pCallback = callback;
    m_pContext = context;
}

void CAcTycoConnector::SetFigures(CSourceFigures* figures)
{
    m_pFigures = figures ? figures : &m_ownFigures;
}

bool CAcTycoConnector::Configure(const std::string& hostAddress, const std::string& driverName, int32_t helloNumber,
                                 const std::string& apiPassword)
{
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    m_pConnectInfo->m_strHostAddress = hostAddress;
    m_pConnectInfo->m_strDriverName = driverName;
    m_pConnectInfo->m_nHelloNumber = helloNumber;
    m_pConnectInfo->m_strApiPassword = apiPassword;
    m_pConnectInfo->m_nHelloOption = 0;
    return true;
}

bool CAcTycoConnector::SetCredentials(const std::string& userName, const std::string& password, int32_t checkValue)
{
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    m_strUserName = userName;
    m_strPassword = password;
    m_nCheckValue = checkValue;
    return true;
}

void CAcTycoConnector::SetTickSource(std::function<uint32_t()> tick)
{
    m_tick = std::move(tick);
}

void CAcTycoConnector::SetClock(std::function<LocalTime()> clock)
{
    m_clock = std::move(clock);
}

bool CAcTycoConnector::LogIn()
{
    {
        std::lock_guard<std::recursive_mutex> active(ActiveLock());
        g_pActive = this;
    }
    std::string driver, host, apiPassword;
    int32_t helloNumber = 0;
    uint8_t option = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        driver = m_pConnectInfo->m_strDriverName;
        host = m_pConnectInfo->m_strHostAddress;
        apiPassword = m_pConnectInfo->m_strApiPassword;
        helloNumber = m_pConnectInfo->m_nHelloNumber;
        option = m_pConnectInfo->m_nHelloOption;
    }
    m_nLogInAt = m_tick();
    SetState(SourceState::kLoggingIn, host);
    m_library.NetOpen(net::kNetOpenMode, driver.c_str(), host.c_str(), 0, 0, 0);
    m_library.NetSetStatusCallBack(&StatusCallBack);
    m_library.NetSetOptions(0);
    const int32_t clientKey = m_library.NetGetClientKey();
    const auto applicationCode = static_cast<int32_t>(std::strtol(kTycoApplicationCode, nullptr, 10));
    m_library.NetSendHello(&NetSendHelloCallBack, helloNumber, net::kNetHelloVersion, applicationCode, clientKey,
                           apiPassword.c_str(), 0, 1, option, 0, 0, 0, 0);
    return true;
}

void CAcTycoConnector::StartWorker()
{
    if (!IsRunning())
        StartThread();
}

void CAcTycoConnector::StopWorker()
{
    EndThread(10000, false);
}

bool CAcTycoConnector::TryLogin()
{
    std::lock_guard<std::mutex> login(m_loginLock);
    uint32_t id = 0;
    std::string userName, password, checkText;
    int32_t checkValue = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        CUserInfo* current = m_pConnectInfo->m_pCurrentUser;
        if (m_bLoginPending || (current != nullptr && current->m_bLoggedIn))
            return false;
        m_bLoginPending = true;
        CUserInfo* user = m_pConnectInfo->FindUserByName(m_strUserName);
        if (user == nullptr)
            return false;
        m_pConnectInfo->m_pCurrentUser = user;
        id = user->m_nId;
        userName = user->m_strUserName;
        checkText = user->m_strCheckText;
        password = m_strPassword;
        checkValue = m_nCheckValue;
    }
    // Outside the state lock: the outcome may come back on the library's thread at once.
    return m_library.CheckPassword(id, password.c_str(), userName.c_str(), 0, 0, 0, 0, 0, checkValue,
                                   checkText.c_str());
}

bool CAcTycoConnector::LogOutUser()
{
    uint32_t id = 0;
    std::string userName;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        const CUserInfo* current = m_pConnectInfo->m_pCurrentUser;
        if (current == nullptr)
            return false;
        id = current->m_nId;
        userName = current->m_strUserName;
    }
    return m_library.LogOut(id, userName.c_str(), 0, 0);
}

bool CAcTycoConnector::Shutdown()
{
    std::lock_guard<std::mutex> shutdown(m_shutdownLock);
    m_bShutDown = true;
    // Stopped because it gave up: the state that says why stays for the operator, also through
    // the second Shutdown that the connector's end runs.
    if (m_pService != nullptr && m_pService->GetSourceStatus() == kSourceTimedOut)
        m_bFailed = true;
    const bool failed = m_bFailed;
    std::optional<CAcTycoConnectInfo::LoggedInUser> loggedIn;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_bUserListComplete = false;
        loggedIn = m_pConnectInfo->FindLoggedInUser();
    }
    if (loggedIn)
        m_library.LogOut(loggedIn->nId, loggedIn->strUserName.c_str(), 0, 0);
    bool helloAccepted = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pConnectInfo->ClearUsers();
        m_pConnectInfo->ClearDoors();
        m_pConnectInfo->ClearInputs();
        m_pConnectInfo->ClearEvents();
        helloAccepted = m_pConnectInfo->m_bHelloAccepted;
    }
    // A connection the worker opened again is ended too, answered or not.
    if (helloAccepted || m_bReopened) {
        // Not under the state lock: ending the library waits for its threads, which may be
        // waiting for that lock in a callback.
        m_library.NetClose();
        m_library.NetEnd();
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        m_pConnectInfo->m_bHelloAccepted = false;
        // What callbacks filed while the library was ending goes too.
        m_pConnectInfo->ClearUsers();
        m_pConnectInfo->ClearDoors();
        m_pConnectInfo->ClearInputs();
        m_pConnectInfo->ClearEvents();
    }
    if (m_pService)
        m_pService->SetSourceStatus(kSourceStopped);
    if (!failed)
        SetState(SourceState::kStopped);
    return true;
}

void CAcTycoConnector::SetState(SourceState state, std::string reason)
{
    m_pFigures->SetState(state, std::move(reason));
}

void CAcTycoConnector::LogNote(const std::string& text)
{
    if (m_pService)
        m_pService->AddLog(FormatLocalTime(m_clock(), kTimeFormat) + text);
}

void CAcTycoConnector::Append(MetadataRecord record)
{
    // Counted as read once decoded, even a card entry still waiting for its person: it is the
    // source's, and the oldest waiting age is what shows one that never completes.
    m_pFigures->AddRead(1, record.time);
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_pending.push_back(Pending{std::move(record), std::chrono::steady_clock::now()});
    UpdateWaiting();
}

void CAcTycoConnector::UpdateWaiting()
{
    m_pFigures->SetWaiting(m_pending.size(), m_pending.empty() ? SteadyTime{} : m_pending.front().decodedAt);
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
        return CompletePersonRecords(text, personId);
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
    // Left not ready: the person information, when it comes, completes it.
    Append(std::move(record));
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
    record.bReady = true;
    Append(std::move(record));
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
    record.bReady = true;
    Append(std::move(record));
}

void CAcTycoConnector::CompletePersonRecords(const std::string& text, int32_t personId)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    for (Pending& pending : m_pending) {
        MetadataRecord& queued = pending.record;
        if (queued.nSecondId != personId)
            continue;
        queued.strText = FormatBlock(&queued.time, queued.strDeviceName, queued.strText + text);
        queued.bReady = true;
    }
}

void CAcTycoConnector::RunPass()
{
    // Records flow only over an accepted hello; the status below is looked after regardless.
    if (IsHelloAccepted()) {
        constexpr int64_t kPassesPerSecond = 1000 / kTycoPassMs;
        // Credit left unspent while the queue idles buys no burst later: at most one pass's worth
        // (and at least one delivery's).
        m_nCredit =
            std::min<int64_t>(m_nCredit + m_nMaxPerSecond, std::max<int64_t>(m_nMaxPerSecond, kPassesPerSecond));
        std::lock_guard<std::mutex> guard(m_queueLock);
        uint64_t handed = 0;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (m_nMaxPerSecond != 0 && m_nCredit < kPassesPerSecond)
                break;
            MetadataRecord& record = it->record;
            if (!record.bReady) {
                ++it;
                continue;
            }
            if (m_pContext != nullptr && m_pCallback != nullptr)
                m_pCallback(record, m_pContext);
            it = m_pending.erase(it);
            m_nCredit -= kPassesPerSecond;
            ++handed;
        }
        if (handed > 0)
            m_pFigures->AddSent(handed);
        UpdateWaiting();
    }
    if (m_pService == nullptr)
        return;
    // Under the shutdown lock, so a pass cannot overwrite the stopped status that Shutdown sets,
    // nor open the library again after it.
    std::lock_guard<std::mutex> shutdown(m_shutdownLock);
    if (m_bShutDown)
        return;
    if (m_bFailed) {
        // Said again at every pass: the start of the source sets its own status after the
        // connector's start, which a quick failure may precede.
        m_pService->SetSourceStatus(kSourceTimedOut);
        return;
    }
    const LinkView view = TakeLinkView();
    const uint32_t now = m_tick();
    if (m_bRecovering || (view.bHostLost && view.bEverLoggedIn)) {
        RecoverPass(view, now);
        return;
    }
    if (view.bHostLost) {
        Fail(SourceState::kHostUnreachable, "cannot reach " + view.strHost + ": " + HostStatusText(view.nHostStatus));
        return;
    }
    if (view.bHelloRefused) {
        Fail(SourceState::kLoginRefused, "the host refused the connection (check the API password)");
        return;
    }
    if (!view.bHelloAccepted) {
        if (now - m_nLogInAt > kTycoLoginTimeoutMs)
            Fail(SourceState::kHostUnreachable, view.strHost + " did not answer within 10 s");
        return;
    }
    if (m_pService->GetSourceStatus() == kSourceConnected)
        return;
    if (view.bLoggedIn) {
        m_pService->SetSourceStatus(kSourceConnected);
        SetState(SourceState::kLoggedIn, view.strHost);
    } else if (!m_bTimerStarted) {
        m_bTimerStarted = true;
        m_nTimerStart = now;
    } else if (now - m_nTimerStart > kTycoLoginTimeoutMs) {
        // Not final: a check answered before the supervision stops the source still logs in.
        m_pService->SetSourceStatus(kSourceTimedOut);
        SetState(SourceState::kLoginRefused,
                 "no CCure800 operator log-in succeeded within 10 s: " + LoginFailure(view));
    } else {
        m_pService->SetSourceStatus(kSourceWaiting);
    }
}

CAcTycoConnector::LinkView CAcTycoConnector::TakeLinkView()
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    LinkView view;
    view.bHelloAccepted = m_pConnectInfo->m_bHelloAccepted;
    view.bHelloRefused = m_bHelloRefused;
    const CUserInfo* current = m_pConnectInfo->m_pCurrentUser;
    view.bLoggedIn = current != nullptr && current->m_bLoggedIn;
    view.bHostLost = std::exchange(m_bHostLost, false);
    view.nHostStatus = m_nHostStatus;
    view.bUserListComplete = m_bUserListComplete;
    view.bUserKnown = m_pConnectInfo->FindUserByName(m_strUserName) != nullptr;
    view.strRefusal = m_strRefusal;
    view.strHost = m_pConnectInfo->m_strHostAddress;
    view.strUserName = m_strUserName;
    view.bEverLoggedIn = m_bEverLoggedIn;
    return view;
}

std::string CAcTycoConnector::LoginFailure(const LinkView& view)
{
    if (!view.strRefusal.empty())
        return view.strRefusal;
    if (view.bUserListComplete && !view.bUserKnown)
        return "the host has no operator named '" + view.strUserName + "'";
    if (!view.bUserListComplete)
        return "the host did not send its operator list";
    return "the host did not answer the password check";
}

void CAcTycoConnector::Fail(SourceState state, const std::string& reason)
{
    m_bFailed = true;
    m_pService->SetSourceStatus(kSourceTimedOut);
    SetState(state, reason);
}

void CAcTycoConnector::ForgetConnection()
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    m_pConnectInfo->m_bHelloAccepted = false;
    m_bHelloRefused = false;
    m_bUserListComplete = false;
    m_bLoginPending = false;
    m_strRefusal.clear();
    // The host will send the lists again; a card entry waiting for its person stays queued.
    m_pConnectInfo->ClearUsers();
    m_pConnectInfo->ClearDoors();
    m_pConnectInfo->ClearInputs();
    m_pConnectInfo->ClearEvents();
}

void CAcTycoConnector::ScheduleRetry(const std::string& host, const std::string& what, uint32_t now)
{
    m_bAttempting = false;
    m_nRetryDelayMs = m_nRetryDelayMs == 0 ? kTycoFirstRetryMs : std::min(m_nRetryDelayMs * 2, kTycoLongestRetryMs);
    m_nRetryAt = now + m_nRetryDelayMs;
    const std::string reason = what + " " + host + "; trying again in " + std::to_string(m_nRetryDelayMs / 1000) + " s";
    SetState(SourceState::kHostUnreachable, reason);
    LogNote(reason);
}

void CAcTycoConnector::RecoverPass(const LinkView& view, uint32_t now)
{
    if (!m_bRecovering) {
        // The host went away under a logged-in operator: the stream resumes once it is back.
        m_bRecovering = true;
        m_nRetryDelayMs = 0;
        ForgetConnection();
        m_pService->SetSourceStatus(kSourceStarted);
        ScheduleRetry(view.strHost, "lost the connection to", now);
        return;
    }
    if (view.bHostLost) {
        ForgetConnection();
        ScheduleRetry(view.strHost, "cannot reach", now);
        return;
    }
    if (!m_bAttempting) {
        if (static_cast<int32_t>(now - m_nRetryAt) < 0)
            return;
        m_bAttempting = true;
        m_nAttemptAt = now;
        m_bReopened = true;
        LogIn();  // a new connection, as at the start; the hello's answer comes later
        SetState(SourceState::kHostUnreachable, "connecting to " + view.strHost + " again");
        return;
    }
    if (view.bHelloRefused) {
        Fail(SourceState::kLoginRefused, "the host refused the connection (check the API password)");
        return;
    }
    if (view.bLoggedIn) {
        m_bRecovering = false;
        m_bAttempting = false;
        m_nRetryDelayMs = 0;
        m_pService->SetSourceStatus(kSourceConnected);
        SetState(SourceState::kLoggedIn, view.strHost);
        LogNote("the connection to " + view.strHost + " is back");
        return;
    }
    if (view.bHelloAccepted) {
        // The operator logged in before; refusing now is the host's answer, not a lost host.
        if (!view.strRefusal.empty() || (view.bUserListComplete && !view.bUserKnown)) {
            Fail(SourceState::kLoginRefused, LoginFailure(view));
            return;
        }
        TryLogin();
    }
    if (now - m_nAttemptAt > kTycoLoginTimeoutMs) {
        ForgetConnection();
        ScheduleRetry(view.strHost, "no log-in from", now);
    }
}

int32_t CAcTycoConnector::ThreadMain()
{
    for (;;) {
        int32_t command = -1;
        if (PeekCommand(&command) && command == 0) {
            ReplyCommand(0);
            return 0;
        }
        RunPass();
        m_pFigures->AddPass();
        std::this_thread::sleep_for(std::chrono::milliseconds(kTycoPassMs));
    }
}

bool CAcTycoConnector::IsHelloAccepted()
{
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    return m_pConnectInfo->m_bHelloAccepted;
}

bool CAcTycoConnector::IsLoginPending()
{
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    return m_bLoginPending;
}

bool CAcTycoConnector::IsUserListComplete()
{
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    return m_bUserListComplete;
}

std::vector<MetadataRecord> CAcTycoConnector::GetPending()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    std::vector<MetadataRecord> records;
    records.reserve(m_pending.size());
    for (const Pending& pending : m_pending)
        records.push_back(pending.record);
    return records;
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
