// The service object: sessions, record fan-out, notifications and source control.
#include "service/TCPSessionMgr.h"

#include <cstdio>

#include "model/BuildModel.h"
#include "platform/LocalTime.h"
#include "service/Messages.h"
#include "service/MetadataTCPResponder.h"
#include "service/ServiceSettings.h"

namespace qv {

CTCPSessionMgr::CTCPSessionMgr() : CTCPSessionMgr(CreateModel()) {}

std::unique_ptr<CMetadataModelBase> CTCPSessionMgr::CreateModel()
{
    return CreateBuildModel();
}

CTCPSessionMgr::CTCPSessionMgr(std::unique_ptr<CMetadataModelBase> model)
    : m_keeper([this](const std::string& text) { ReportRecordKeeping(text); },
               [this](uint64_t numbers) { GetFiguresCounters().SetJournalMissing(numbers); }),
      m_pModel(std::move(model))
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
    CloseRecordKeeping();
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
    if (!m_strAppFolder.empty())
        OpenRecordKeeping();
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
    session->SetLogSink([this, number = session->GetNumber()](const std::string& text) { SessionNote(number, text); });
    session->SetEndSink([this] { m_bSessionEnded = true; });
    m_sessions.push_back(std::move(session));
    return m_sessions.back().get();
}

CTCPSessionMgr::OpenResult CTCPSessionMgr::OpenSession(CNetHelper& connection, const std::string& replyFormat)
{
    return OpenSession(connection, replyFormat, StreamRequest{});
}

CTCPSessionMgr::OpenResult CTCPSessionMgr::OpenSession(CNetHelper& connection, const std::string& replyFormat,
                                                       const StreamRequest& request)
{
    ReplayPlan plan;
    {
        // One lock over the whole subscription: the limit holds exactly, nobody can end the
        // session (DISCONNECT, the service page) before it has been handed its connection and
        // started, and no record is pushed between the numbers a resume is planned on and the
        // session's first live record.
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
        session->AttachTls(connection.ReleaseTls());
        session->NoteTlsClient();
        char reply[128];
        std::snprintf(reply, sizeof reply, replyFormat.c_str(), number);
        std::string greeting = reply;
        std::string extra;
        if (request.bNumbered || request.bResume) {
            session->SetNumbered(true);
            extra = "Sequence-Numbers: 1\r\n";
        }
        if (request.bResume) {
            const ResumePlan resume = m_keeper.PlanResume(request.nResumeAfter);
            extra += resume.strGapLines;
            session->SetResume(request.nResumeAfter, resume.bReplay);
            if (resume.bReplay) {
                plan.nSession = number;
                plan.pSession = session;
                plan.nAfter = resume.nAfter;
                plan.nUpTo = resume.nUpTo;
                plan.nPin = resume.nPin;
            }
        }
        if (!extra.empty())
            greeting.insert(greeting.size() - 2, extra);  // before the empty line that ends it
        if (request.book)
            request.book(*session);
        if (request.nClassMask != 0)
            session->BookClasses(request.nClassMask);
        // The sender sends the reply ahead of any record, without the lock held.
        session->SetGreeting(std::move(greeting));
        if (!session->StartThread()) {
            KillSession(number, SessionEndReason::kClientClosed);
            m_keeper.Unpin(plan.nPin);
            return OpenResult::kFailed;
        }
        GetFiguresCounters().SessionOpened();
        if (m_pEventSink != nullptr)
            m_pEventSink->OnSessionOpened(session->GetDetail());
        m_hNetworkPageWnd.Post(WM_SESSION_OPENED, number, 0);
    }
    if (plan.nSession != 0)
        Replay(plan);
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
    // Only a session that ended on its own needs reaping here, and it says so: an idle bridge
    // with many subscribers neither takes the lock nor looks at each of them twice a second.
    if (!m_bSessionEnded.exchange(false))
        return;
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    for (std::size_t i = m_sessions.size(); i-- > 0;) {
        if (!m_sessions[i]->IsAlive())
            KillSession(m_sessions[i]->GetNumber(), m_sessions[i]->GetEndReason());
    }
}

void CTCPSessionMgr::PushOne(const MetadataRecord& record)
{
    const uint64_t sequence = m_keeper.Take(record);
    // Under the lock, so the consumer sees records in the order the sessions do.
    if (IRecordConsumer* consumer = m_pConsumer.load())
        consumer->Consume(sequence, record);
    if (m_sessions.empty()) {
        m_pMainWnd.PostText(WM_DATA_SENT, record.strText + "\r\n", 0);
        return;
    }
    // One copy shared by every session's queue.
    const SharedRecord shared = std::make_shared<const QueuedRecord>(record, sequence);
    for (const auto& session : m_sessions)
        session->Enqueue(shared);
}

void CTCPSessionMgr::PushRecord(const MetadataRecord& record)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    PushOne(record);
}

void CTCPSessionMgr::PushRecords(const std::vector<MetadataRecord>& records)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    for (const MetadataRecord& record : records)
        PushOne(record);
}

void CTCPSessionMgr::SessionNote(uint32_t number, const std::string& text)
{
    // The log and the window's notes give it a line of its own; without a sink, the Log page.
    if (m_pEventSink != nullptr)
        m_pEventSink->OnSessionNote(number, text);
    else
        AddLog(FormatLocalTime(GetLocalTime(), kTimeFormat) + text);
}

void CTCPSessionMgr::SetRecordConsumer(IRecordConsumer* consumer)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);  // waits out a push in progress
    m_pConsumer.store(consumer);
}

// Under the session lock, as SetRecordConsumer is: the consumer asked cannot be unhooked and
// destroyed while it answers.
std::string CTCPSessionMgr::GetMqttState()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    IRecordConsumer* consumer = m_pConsumer.load();
    return consumer ? consumer->GetStateText() : std::string("off");
}

bool CTCPSessionMgr::GetMqttFigures(RecordConsumerFigures& figures)
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    IRecordConsumer* consumer = m_pConsumer.load();
    if (consumer == nullptr)
        return false;
    figures = consumer->GetFigures();
    return true;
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
        // A source that gave up keeps the state that says why, for the operator, until it starts
        // again.
        const bool gaveUp = GetSourceStatus() == kSourceTimedOut;
        m_pModel->OnStop();
        m_pModel->OnUninitialize();
        if (!gaveUp)
            m_pModel->GetFigures().SetState(SourceState::kStopped);
    }
    SetSourceStatus(kSourceStopped);
    return true;
}

bool CTCPSessionMgr::LoadConfig()
{
    return LoadServiceSettings(*this);
}

bool CTCPSessionMgr::SaveConfig()
{
    return SaveServiceSettings(*this);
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
