// The service object: sessions, record fan-out, notifications and source control.
#include "service/TCPSessionMgr.h"

#include <cstdio>
#include <unistd.h>

#include "config/ConfigArchive.h"
#include "config/InitialFile.h"

#include "platform/LocalTime.h"
#include "service/Messages.h"
#include "service/MetadataTCPResponder.h"

namespace qv {

CTCPSessionMgr::CTCPSessionMgr() : CTCPSessionMgr(CreateModel()) {}

CTCPSessionMgr::CTCPSessionMgr(std::unique_ptr<CMetadataModelBase> model) : m_pModel(std::move(model))
{
    if (m_pModel) {
        m_pModel->SetService(this);
        m_pModel->GetFigures().SetStateObserver(
            [this](const SourceStateSnapshot& before, const SourceStateSnapshot& now) {
                if (m_pEventSink != nullptr)
                    m_pEventSink->OnSourceStateChanged(before, now);
            });
    }
    RaiseDescriptorLimit();
    m_nPort = kDefaultPort;
}

CTCPSessionMgr::~CTCPSessionMgr()
{
    if (m_bSaveConfig)
        SaveConfig();  // first: the model's own settings are asked for
    // The service stops before the model goes: responder threads ask the model for its source
    // type, and must be gone before it is. Records a stopping source still pushes find no
    // session and are only logged.
    StopService();
    m_pModel.reset();
}

CTCPSessionMgr& CTCPSessionMgr::Instance()
{
    static CTCPSessionMgr instance;
    return instance;
}

bool CTCPSessionMgr::StartService()
{
    // A negative limit would refuse every CONNECT just as 0 would: both are refused here.
    if (m_nPort == 0 || m_nMaxConnection.load() <= 0)
        return false;
    return StartListener();
}

void CTCPSessionMgr::StopService()
{
    KillAllSessions(SessionEndReason::kServiceStopped);
    StopListener();
    // A CONNECT that was being served while the sessions were ended opened its session after
    // them; no session outlives the service.
    if (GetSessionCount() > 0)
        KillAllSessions(SessionEndReason::kServiceStopped);
}

std::unique_ptr<CTCPResponder> CTCPSessionMgr::CreateResponder()
{
    return std::make_unique<CMetadataTCPResponder>(*this);
}

uint32_t CTCPSessionMgr::DrawSessionNumber()
{
    // Random rather than counted: whoever names a number may end or narrow that subscription.
    for (;;) {
        const uint32_t number = static_cast<uint32_t>(m_numberSource());
        if (number != 0 && FindSession(number) == nullptr)
            return number;
    }
}

CDataStreamSession* CTCPSessionMgr::FindSession(uint32_t number)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    for (const auto& session : m_sessions) {
        if (session->GetNumber() == number)
            return session.get();
    }
    return nullptr;
}

CDataStreamSession* CTCPSessionMgr::CreateSession()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    auto session = std::make_unique<CDataStreamSession>(DrawSessionNumber());
    session->SetNotifyWindow(&m_pMainWnd);
    session->SetLogSink(
        [this](const std::string& text) { AddLog(FormatLocalTime(GetLocalTime(), kTimeFormat) + text); });
    m_sessions.push_back(std::move(session));
    return m_sessions.back().get();
}

CTCPSessionMgr::OpenResult CTCPSessionMgr::OpenSession(CNetHelper& connection, const std::string& replyFormat)
{
    // One lock over the whole subscription: the limit holds exactly, and nobody can end the
    // session (DISCONNECT, the service page) before it has been handed its connection and started.
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (GetSessionCount() >= m_nMaxConnection.load()) {
        GetFiguresCounters().Refused(RefusalReason::kLimitReached);
        if (m_pEventSink != nullptr) {
            std::string address;
            connection.GetPeerAddress(address);
            const uint16_t port =
                connection.GetSocket() == kNoSocket ? uint16_t{0} : SocketPeerPort(connection.GetSocket());
            m_pEventSink->OnConnectionRefused(address, port, RefusalReason::kLimitReached);
        }
        return OpenResult::kLimitReached;
    }
    CDataStreamSession* session = CreateSession();
    session->SetFigures(&GetFiguresCounters());
    const uint32_t number = session->GetNumber();
    SocketHandle socket = kNoSocket;
    connection.Detach(socket);
    session->Attach(socket);
    char reply[128];
    std::snprintf(reply, sizeof reply, replyFormat.c_str(), number);
    // The sender sends the reply ahead of any record, without the lock held.
    session->SetGreeting(reply);
    if (!session->StartThread()) {
        KillSession(number, SessionEndReason::kClientClosed);
        return OpenResult::kFailed;
    }
    GetFiguresCounters().SessionOpened();
    if (m_pEventSink != nullptr)
        m_pEventSink->OnSessionOpened(session->GetDetail());
    m_hNetworkPageWnd.Post(WM_SESSION_OPENED, number, 0);
    return OpenResult::kOpened;
}

bool CTCPSessionMgr::HasSession(uint32_t number)
{
    return FindSession(number) != nullptr;
}

void CTCPSessionMgr::EndSession(std::size_t index, SessionEndReason reason)
{
    CDataStreamSession& session = *m_sessions[index];
    // A session that ended by itself knows why better than whoever reaps it.
    if (!session.IsAlive())
        reason = session.GetEndReason();
    if (m_pEventSink != nullptr)
        m_pEventSink->OnSessionEnded(session.GetDetail(), reason);
    GetFiguresCounters().SessionEnded(reason);
    // Ends the thread and closes the client's connection.
    m_sessions.erase(m_sessions.begin() + static_cast<std::ptrdiff_t>(index));
}

void CTCPSessionMgr::KillSession(uint32_t number, SessionEndReason reason)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    for (std::size_t i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions[i]->GetNumber() == number) {
            EndSession(i, reason);
            m_hNetworkPageWnd.Post(WM_SESSION_CLOSED, number, 0);
            return;
        }
    }
}

void CTCPSessionMgr::KillAllSessions(SessionEndReason reason)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    while (!m_sessions.empty())
        EndSession(m_sessions.size() - 1, reason);
    m_hNetworkPageWnd.Post(WM_SESSIONS_CLEARED, 0, 0);
}

int32_t CTCPSessionMgr::GetSessionCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    return static_cast<int32_t>(m_sessions.size());
}

uint32_t CTCPSessionMgr::GetSessionNumber(int32_t index)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (index < 0 || static_cast<std::size_t>(index) >= m_sessions.size())
        return 0;
    return m_sessions[static_cast<std::size_t>(index)]->GetNumber();
}

bool CTCPSessionMgr::GetSessionInfo(int32_t index, SessionInfo& info)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (index < 0 || static_cast<std::size_t>(index) >= m_sessions.size())
        return false;
    info = m_sessions[static_cast<std::size_t>(index)]->GetInfo();
    return true;
}

bool CTCPSessionMgr::FindSessionInfo(uint32_t number, SessionInfo& info)
{
    return WithSession(number, [&](CDataStreamSession& session) { info = session.GetInfo(); });
}

void CTCPSessionMgr::OnIdle()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    for (std::size_t i = m_sessions.size(); i-- > 0;) {
        if (!m_sessions[i]->IsAlive())
            KillSession(m_sessions[i]->GetNumber(), m_sessions[i]->GetEndReason());
    }
}

void CTCPSessionMgr::PushRecord(const MetadataRecord& record)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (m_sessions.empty()) {
        m_pMainWnd.PostText(WM_DATA_SENT, record.strText + "\r\n", 0);
        return;
    }
    // One copy shared by every session's queue.
    const SharedRecord shared = std::make_shared<const QueuedRecord>(record);
    for (const auto& session : m_sessions)
        session->Enqueue(shared);
}

void CTCPSessionMgr::PushRecords(const std::vector<MetadataRecord>& records)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    for (const MetadataRecord& record : records)
        PushRecord(record);
}

SourceFiguresSnapshot CTCPSessionMgr::GetSourceFigures()
{
    return m_pModel ? m_pModel->GetFigures().Snapshot() : SourceFiguresSnapshot{};
}

SourceStateSnapshot CTCPSessionMgr::GetSourceState()
{
    return m_pModel ? m_pModel->GetFigures().State() : SourceStateSnapshot{};
}

ServiceFiguresSnapshot CTCPSessionMgr::GetServiceFigures()
{
    return GetFiguresCounters().Snapshot(static_cast<uint64_t>(GetSessionCount()));
}

std::vector<SessionDetail> CTCPSessionMgr::GetSessionDetails()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    std::vector<SessionDetail> details;
    details.reserve(m_sessions.size());
    for (const auto& session : m_sessions)
        details.push_back(session->GetDetail());
    return details;
}

void CTCPSessionMgr::OnRefused(uint32_t address, uint16_t port, RefusalReason reason)
{
    if (m_pEventSink != nullptr)
        m_pEventSink->OnConnectionRefused(FormatIPv4(address), port, reason);
}

bool CTCPSessionMgr::AddLog(const std::string& text)
{
    m_pMainWnd.PostText(WM_CALLBACK_DATA, text, reinterpret_cast<intptr_t>(this));
    return true;
}

int32_t CTCPSessionMgr::GetSourceStatus()
{
    std::lock_guard<std::mutex> guard(m_statusLock);
    return m_nSourceStatus;
}

void CTCPSessionMgr::SetSourceStatus(int32_t status)
{
    std::lock_guard<std::mutex> guard(m_statusLock);
    m_nSourceStatus = status;
}

bool CTCPSessionMgr::StartSource()
{
    if (!m_pModel || !m_pModel->OnInitialize())
        return false;
    m_pModel->OnStart();
    SetSourceStatus(kSourceStarted);
    return true;
}

bool CTCPSessionMgr::StopSource()
{
    if (m_pModel) {
        m_pModel->OnStop();
        m_pModel->OnUninitialize();
        m_pModel->GetFigures().SetState(SourceState::kStopped);
    }
    SetSourceStatus(kSourceStopped);
    return true;
}

bool CTCPSessionMgr::LoadConfig()
{
    const std::string iniPath = ConfigPath(m_strAppFolder, kConfigIniName);
    const std::string archivePath = ConfigPath(m_strAppFolder, kConfigArchiveName);
    m_strConfigWarning.clear();
    m_strConfigError.clear();
    const UnpackResult unpacked = UnpackArchive(archivePath);
    if (unpacked.Unreadable())
        m_strConfigError = "the settings archive '" + archivePath + "' cannot be read: " + unpacked.strReason;
    if (!unpacked.bOpened) {
        // The clear text must not outlive the call, even one left by an interrupted run.
        unlink(iniPath.c_str());
        return m_strConfigError.empty();
    }
    {
        const CInitialFile ini(iniPath);
        SetPort(ini.GetInt("Port", "Service", kDefaultPort));
        m_nMaxConnection = ini.GetInt("MaxConnection", "Service", kDefaultMaxConnection);
        m_strPassword = ini.GetString("ApplicationPassword", "Option");
        m_strAllowedClients = ini.GetString("AllowedClients", "Service");
        m_strDeniedClients = ini.GetString("DeniedClients", "Service");
        std::string section;
        std::vector<SourceSetting> items;
        if (m_pModel && m_pModel->GetSourceSettings(section, items)) {
            for (SourceSetting& item : items)
                item.strValue = ini.GetString(item.strKey, section);
            m_pModel->ApplySourceSettings(std::move(items));
        }
    }
    unlink(iniPath.c_str());
    std::string rejected;
    if (!SetLists(m_strAllowedClients, m_strDeniedClients, rejected))
        m_strConfigWarning =
            "client list items that are not IPv4 addresses, ranges or CIDR blocks were left out: " + rejected;
    return m_strConfigError.empty();
}

bool CTCPSessionMgr::SaveConfig()
{
    const std::string iniPath = ConfigPath(m_strAppFolder, kConfigIniName);
    // A file left by an interrupted run would lend its stale entries to the new archive.
    unlink(iniPath.c_str());
    CInitialFile ini(iniPath);
    ini.SetValue("Port", std::to_string(GetPort()), "Service");
    ini.SetValue("MaxConnection", std::to_string(m_nMaxConnection.load()), "Service");
    // Only an installation that restricts its clients has these keys.
    if (!m_strAllowedClients.empty())
        ini.SetValue("AllowedClients", m_strAllowedClients, "Service");
    if (!m_strDeniedClients.empty())
        ini.SetValue("DeniedClients", m_strDeniedClients, "Service");
    ini.SetValue("ApplicationPassword", m_strPassword, "Option");
    std::string section;
    std::vector<SourceSetting> items;
    if (m_pModel && m_pModel->GetSourceSettings(section, items)) {
        for (const SourceSetting& item : items)
            ini.SetValue(item.strKey, item.strValue, section);
    }
    const bool saved = ini.Save() && PackFile(iniPath, ConfigPath(m_strAppFolder, kConfigArchiveName));
    unlink(iniPath.c_str());
    return saved;
}

std::string CTCPSessionMgr::GetSourceTypeName()
{
    return m_pModel ? m_pModel->GetSourceTypeName() : std::string();
}

std::string CTCPSessionMgr::GetApplicationName()
{
    return m_pModel ? m_pModel->GetApplicationName() : std::string();
}

QWidget* CTCPSessionMgr::CreateSettingsPage(QWidget* parent)
{
    return m_pModel ? m_pModel->CreateSettingsPage(parent) : nullptr;
}

bool CTCPSessionMgr::Connect()
{
    return m_pModel && m_pModel->Connect();
}

bool CTCPSessionMgr::Disconnect()
{
    return m_pModel && m_pModel->Disconnect();
}

std::string CTCPSessionMgr::GetDeviceText()
{
    return m_pModel ? m_pModel->GetDeviceText() : std::string();
}

}  // namespace qv
