// The CCure connector's face: its settings, the log-in and log-out the controller asks for, the
// worker loop and the end of the library's use. The library's reports are decoded in
// AcTycoReports.cpp, the source status is looked after in AcTycoSupervision.cpp, and decoded
// records wait in CAcTycoRecordQueue.
#include "sources/ccure/AcTycoConnector.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/Tick.h"

namespace qv {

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
    StopBeingActive(this);
    std::lock_guard<std::recursive_mutex> guard(m_stateLock);
    m_pConnectInfo.reset();
}

void CAcTycoConnector::SetCallback(SourceRecordCallback callback, void* context)
{
    m_records.SetCallback(callback, context);
}

void CAcTycoConnector::SetFigures(CSourceFigures* figures)
{
    m_pFigures = figures ? figures : &m_ownFigures;
    m_records.SetFigures(*m_pFigures);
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
    MakeActive(this);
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
    return m_records.Snapshot();
}

}  // namespace qv
