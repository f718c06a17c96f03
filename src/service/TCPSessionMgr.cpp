// The service object: sessions, record fan-out, notifications and source control.
#include "service/TCPSessionMgr.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "config/ConfigArchive.h"
#include "config/InitialFile.h"

#include "platform/LocalTime.h"
#include "service/Messages.h"
#include "service/MetadataTCPResponder.h"

namespace qv {

namespace {

// A replay reads this many records at a time, and reads more only while the client has less than
// kReplayBacklogBytes of it waiting: a slow client is fed at its own pace, and a replaying
// session holds a few chunks at most (about a megabyte), however much it missed.
constexpr std::size_t kReplayChunk = 1000;
constexpr std::size_t kReplayBacklogBytes = 512u << 10;
// Replays that read at once; the others wait their turn. Many clients resuming together (after
// the bridge or the network came back) then cost the memory and the CPU of a few, and the live
// stream keeps its pace beside them.
constexpr int kMaxRunningReplays = 2;
// How often a replay that waits (for its turn, or for its client to take what it has) looks
// whether its session is still there.
constexpr auto kReplayWaitStep = std::chrono::milliseconds(2);
// How long a replay waits for the journal to commit what was pushed before the session began.
constexpr uint32_t kReplayFlushMs = 10000;

}  // namespace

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
    CloseRecordKeeping();
}

void CTCPSessionMgr::CloseRecordKeeping()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    const bool journalled = m_pJournal && m_pJournal->IsWorking();
    // What the source pushed last is written before the journal goes.
    if (m_pJournal)
        m_pJournal->Close();
    // A clean end knows its last number exactly: the next run goes on right after it rather than
    // after the reservation, so a client is never told of numbers nobody was given.
    if (m_pReserve && m_bRecordKeepingOpened) {
        const uint64_t next = std::max(m_nNumberFloor, m_nLastSequence + 1);
        if (m_pReserve->Store(next, journalled))
            m_nStoredReserve = next;
    }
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
    session->SetLogSink(
        [this](const std::string& text) { AddLog(FormatLocalTime(GetLocalTime(), kTimeFormat) + text); });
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
        char reply[128];
        std::snprintf(reply, sizeof reply, replyFormat.c_str(), number);
        std::string greeting = reply;
        std::string extra;
        if (request.bNumbered || request.bResume) {
            session->SetNumbered(true);
            extra = "Sequence-Numbers: 1\r\n";
        }
        if (request.bResume) {
            const uint64_t after = request.nResumeAfter;
            const uint64_t upTo = m_nLastSequence;  // every later record reaches the session live
            uint64_t replayAfter = upTo;
            if (after < upTo) {
                uint64_t heldFrom = upTo + 1;  // off or failed: nothing is held
                if (m_pJournal && m_pJournal->IsWorking()) {
                    // Pinned before asking what is held: what the answer promises is not pruned.
                    plan.nPin = m_pJournal->Pin(after + 1);
                    if (const uint64_t first = m_pJournal->FirstHeld(); first != 0)
                        heldFrom = first;
                }
                replayAfter = std::max(after, std::min(heldFrom - 1, upTo));
                extra += ResumeGapLines(after, replayAfter, upTo);
            }
            const bool replay = replayAfter < upTo;
            session->SetResume(after, replay);
            if (replay) {
                plan.nSession = number;
                plan.pSession = session;
                plan.nAfter = replayAfter;
                plan.nUpTo = upTo;
            } else if (plan.nPin != 0) {
                m_pJournal->Unpin(plan.nPin);
                plan.nPin = 0;
            }
        }
        if (!extra.empty())
            greeting.insert(greeting.size() - 2, extra);  // before the empty line that ends it
        if (request.book)
            request.book(*session);
        // The sender sends the reply ahead of any record, without the lock held.
        session->SetGreeting(std::move(greeting));
        if (!session->StartThread()) {
            KillSession(number, SessionEndReason::kClientClosed);
            if (plan.nPin != 0)
                m_pJournal->Unpin(plan.nPin);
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

std::string CTCPSessionMgr::ResumeGapLines(uint64_t after, uint64_t replayAfter, uint64_t upTo)
{
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    if (replayAfter > after)
        missing.emplace_back(after + 1, replayAfter);
    if (replayAfter < upTo && m_pJournal && m_pJournal->IsWorking()) {
        std::vector<std::pair<uint64_t, uint64_t>> gaps = m_pJournal->Gaps();
        if (m_nGapFirst <= m_nGapLast && !m_bAnyNumbered)
            gaps.emplace_back(m_nGapFirst, m_nGapLast);  // not yet in the journal
        std::sort(gaps.begin(), gaps.end());
        for (const auto& [first, last] : gaps) {
            const uint64_t from = std::max(first, replayAfter + 1);
            const uint64_t to = std::min(last, upTo);
            if (from > to)
                continue;
            if (!missing.empty() && from <= missing.back().second + 1)
                missing.back().second = std::max(missing.back().second, to);
            else
                missing.emplace_back(from, to);
        }
    }
    std::string lines;
    for (const auto& [from, to] : missing)
        lines += "Resume-Gap: " + std::to_string(from) + "-" + std::to_string(to) + "\r\n";
    return lines;
}

bool CTCPSessionMgr::ReplaySessionAlive(const ReplayPlan& plan, std::size_t* backlog)
{
    bool alive = false;
    WithSession(plan.nSession, [&](CDataStreamSession& session) {
        alive = &session == plan.pSession && session.IsAlive();
        if (backlog != nullptr)
            *backlog = session.ReplayBacklogBytes();
    });
    return alive;
}

bool CTCPSessionMgr::EnterReplay(const ReplayPlan& plan)
{
    std::unique_lock<std::mutex> lock(m_replayGateLock);
    const uint64_t ticket = m_nReplayTickets++;
    // In the order they came, so that none waits for ever behind later ones.
    while (m_nReplaysRunning >= kMaxRunningReplays || ticket != m_nReplayServing) {
        m_replayGateWake.wait_for(lock, kReplayWaitStep * 50);
        if (m_nReplaysRunning < kMaxRunningReplays && ticket == m_nReplayServing)
            break;
        lock.unlock();
        const bool alive = ReplaySessionAlive(plan, nullptr);
        lock.lock();
        if (!alive) {
            // Its turn is passed on when it comes, so the ones behind it do not wait for it.
            m_abandonedTickets.push_back(ticket);
            SkipAbandonedTicketsLocked();
            m_replayGateWake.notify_all();
            return false;
        }
    }
    ++m_nReplaysRunning;
    ++m_nReplayServing;
    SkipAbandonedTicketsLocked();
    m_replayGateWake.notify_all();
    return true;
}

void CTCPSessionMgr::SkipAbandonedTicketsLocked()
{
    for (auto found = std::find(m_abandonedTickets.begin(), m_abandonedTickets.end(), m_nReplayServing);
         found != m_abandonedTickets.end();
         found = std::find(m_abandonedTickets.begin(), m_abandonedTickets.end(), m_nReplayServing)) {
        m_abandonedTickets.erase(found);
        ++m_nReplayServing;
    }
}

void CTCPSessionMgr::LeaveReplay()
{
    {
        std::lock_guard<std::mutex> guard(m_replayGateLock);
        --m_nReplaysRunning;
    }
    m_replayGateWake.notify_all();
}

void CTCPSessionMgr::Replay(const ReplayPlan& plan)
{
    CEventJournal& journal = *m_pJournal;
    if (!EnterReplay(plan)) {
        journal.Unpin(plan.nPin);
        return;
    }
    struct Leave {
        CTCPSessionMgr& service;
        ~Leave() { service.LeaveReplay(); }
    } leave{*this};
    // Records pushed just before the session began may still be on their way to the disk.
    bool readable = journal.Flush(kReplayFlushMs);
    bool gone = false;
    uint64_t cursor = plan.nAfter;
    std::vector<JournalEntry> entries;
    while (readable && cursor < plan.nUpTo) {
        for (;;) {
            std::size_t backlog = 0;
            if (!ReplaySessionAlive(plan, &backlog)) {
                gone = true;
                break;
            }
            if (backlog < kReplayBacklogBytes)
                break;
            std::this_thread::sleep_for(kReplayWaitStep);
        }
        if (gone)
            break;
        entries.clear();
        readable = journal.Read(cursor, plan.nUpTo, kReplayChunk, entries);
        if (!readable || entries.empty())
            break;  // no record is held between here and the live stream
        std::vector<SharedRecord> records;
        records.reserve(entries.size());
        for (JournalEntry& entry : entries)
            records.push_back(std::make_shared<const QueuedRecord>(entry.nDeviceId, std::move(entry.strDeviceName),
                                                                   entry.strText, entry.nSequence));
        cursor = entries.back().nSequence;
        bool added = false;
        WithSession(plan.nSession, [&](CDataStreamSession& session) {
            if (&session == plan.pSession) {
                session.AddReplay(std::move(records));
                added = true;
            }
        });
        if (!added) {
            gone = true;
            break;
        }
    }
    journal.Unpin(plan.nPin);
    if (gone)
        return;
    if (readable) {
        WithSession(plan.nSession, [&](CDataStreamSession& session) {
            if (&session == plan.pSession)
                session.EndReplay();
        });
        return;
    }
    // The reply promised these records; a client whose stream ends asks again and is then told
    // of the gap.
    char line[160];
    std::snprintf(line, sizeof line, "Session %u ended: the journal failed while its missed records were sent",
                  plan.nSession);
    AddLog(FormatLocalTime(GetLocalTime(), kTimeFormat) + line);
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (FindSession(plan.nSession) == plan.pSession)
        KillSession(plan.nSession, SessionEndReason::kReplayFailed);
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

void CTCPSessionMgr::RecordJournalGap()
{
    if (m_nGapFirst > m_nGapLast || !m_pJournal || !m_pJournal->IsWorking())
        return;
    // Below the first record held, the gap is told without being kept.
    if (m_nGapFirst > 1)
        m_pJournal->AddGap(m_nGapFirst, m_nGapLast);
    GetFiguresCounters().SetJournalMissing(m_nGapLast - m_nGapFirst + 1);
    const std::string holds =
        m_nGapFirst > 1 ? "ends at number " + std::to_string(m_nGapFirst - 1) : std::string("holds no record");
    ReportRecordKeeping("the event journal '" + m_pJournal->Path() + "' is older than the numbers handed out: it " +
                        holds + ", and numbers up to " + std::to_string(m_nGapLast) +
                        " were handed out (an older copy was put back, the file was lost, or its last records were "
                        "lost when the bridge was stopped); numbers go on from " +
                        std::to_string(m_nGapLast + 1) + ", and a client resuming over " + std::to_string(m_nGapFirst) +
                        "-" + std::to_string(m_nGapLast) + " is told they are missing");
}

void CTCPSessionMgr::PushOne(const MetadataRecord& record)
{
    if (!m_bAnyNumbered)
        RecordJournalGap();
    const uint64_t sequence = ++m_nLastSequence;
    m_bAnyNumbered = true;
    // Raised before the number is used: in this boot, a restart never hands it out again.
    if (m_pMark)
        m_pMark->Raise(sequence);
    if (m_pReserve) {
        const bool journalled = m_pJournal && m_pJournal->IsWorking();
        // The block is on disk before its first number is used; and once the journal fails, a
        // restart must no longer take its numbers for the whole truth.
        if (sequence >= m_nReservedUpTo || journalled != m_bReserveJournalled) {
            m_nReservedUpTo = std::max(sequence + kSequenceBlock, m_nStoredReserve);
            m_bReserveJournalled = journalled;
            if (m_pReserve->Store(m_nReservedUpTo, journalled))
                m_nStoredReserve = m_nReservedUpTo;
            else if (!m_bReserveFailed) {
                m_bReserveFailed = true;
                ReportRecordKeeping("the sequence state file '" + m_pReserve->Path() +
                                    "' cannot be written; after a restart without the journal, numbers may repeat");
            }
        }
    }
    if (m_pJournal)
        m_pJournal->Append(sequence, record);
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

uint64_t CTCPSessionMgr::GetLastSequence()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    return m_nLastSequence;
}

bool CTCPSessionMgr::ReadJournal(uint64_t after,
                                 const std::function<bool(uint64_t sequence, const MetadataRecord& record)>& visit)
{
    // The journal lives as long as the service object once opened; only its opening is guarded.
    CEventJournal* journal = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
        journal = m_pJournal.get();
    }
    if (journal == nullptr || !journal->IsWorking() || !journal->Flush(kReplayFlushMs))
        return false;
    std::vector<JournalEntry> entries;
    for (;;) {
        entries.clear();
        if (!journal->Read(after, UINT64_MAX, kReplayChunk, entries))
            return false;
        if (entries.empty())
            return true;
        for (JournalEntry& entry : entries) {
            MetadataRecord record;
            record.nDeviceId = entry.nDeviceId;
            record.strDeviceName = std::move(entry.strDeviceName);
            record.strText = std::move(entry.strText);
            if (!visit(entry.nSequence, record))
                return true;
            after = entry.nSequence;
        }
    }
}

void CTCPSessionMgr::ReportRecordKeeping(const std::string& text)
{
    // The bridge's log gives it a level (and journald a priority); without a sink, stderr.
    if (m_pEventSink != nullptr)
        m_pEventSink->OnRecordKeepingFault(text);
    else
        std::fprintf(stderr, "warning: %s\n", text.c_str());
    AddLog(FormatLocalTime(GetLocalTime(), kTimeFormat) + text);
}

void CTCPSessionMgr::OpenRecordKeeping()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (m_bRecordKeepingOpened)
        return;
    m_bRecordKeepingOpened = true;
    const auto inFolder = [this](const std::string& name) {
        return name.empty() || name[0] == '/' || m_strAppFolder.empty() ? name : m_strAppFolder + "/" + name;
    };
    m_pReserve = std::make_unique<CSequenceReserve>(inFolder(kSequenceStateFile));
    uint64_t nextFree = 1;
    bool journalled = false;
    if (!m_pReserve->Load(nextFree, journalled))
        ReportRecordKeeping("the sequence state file '" + m_pReserve->Path() +
                            "' cannot be read; numbers go on from what the journal holds, or from 1");
    m_nStoredReserve = nextFree;
    m_pMark = std::make_unique<CSequenceMark>(inFolder(kSequenceMarkFile));
    uint64_t given = 0;
    // Within this boot the mark is exact; after a power loss only the reservation, which was on
    // disk before any number under it was used, can be trusted.
    uint64_t next = m_pMark->Open(given) ? given + 1 : nextFree;
    if (m_bJournal) {
        JournalSettings settings;
        settings.strPath = inFolder(m_strJournalFile);
        settings.nMaxRecords = std::max<uint64_t>(m_nJournalMaxRecords, 1);
        settings.nMaxAgeDays = std::max<uint32_t>(m_nJournalMaxAgeDays, 1);
        m_pJournal = std::make_unique<CEventJournal>(
            settings, [this](const std::string& text) { ReportRecordKeeping(text); }, m_journalClock);
        if (m_pJournal->Open()) {
            const uint64_t last = m_pJournal->LastSequence();
            // A number handed out is never handed out again, whatever the journal's file went
            // through: numbers the journal lacks are a gap. Only a source that reads again from
            // the journal's committed position may number again below the mark (LoadPosition):
            // it gives the same records the same numbers.
            m_bNumbersFromJournal = journalled && last != 0;
            if (last + 1 < next) {
                m_nGapFirst = last + 1;
                m_nGapLast = next - 1;
            }
            next = std::max(next, last + 1);
        }
    }
    m_nNumberFloor = next;
    m_nLastSequence = next - 1;
    m_pMark->Start(m_nLastSequence);
    m_nReservedUpTo = 0;  // the first record writes a reservation
}

std::string CTCPSessionMgr::LoadPosition()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (!m_pJournal || !m_pJournal->IsWorking())
        return {};
    std::string position = m_pJournal->LoadPosition();
    // Only before this run numbered anything: a number once given in a run is never given again.
    // The records read again take the numbers they had, those the journal lacked among them.
    if (!position.empty() && m_bNumbersFromJournal && !m_bAnyNumbered) {
        m_nLastSequence = std::min(m_nLastSequence, m_pJournal->PositionSequence());
        m_nGapFirst = 1;
        m_nGapLast = 0;
    }
    return position;
}

void CTCPSessionMgr::SavePosition(const std::string& position)
{
    if (m_pJournal)
        m_pJournal->SavePosition(position);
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
    const std::string iniPath = ConfigPath(m_strAppFolder, kConfigIniName);
    const std::string archivePath = ConfigPath(m_strAppFolder, kConfigArchiveName);
    m_strConfigWarning.clear();
    m_strMqttWarning.clear();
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
        ReadJournalSettings(ini);
        m_mqtt = MqttSettings{};
        std::string mqttRefusal;
        for (const std::string& key : MqttSettingKeys()) {
            if (std::string refusal = SetMqttSetting(m_mqtt, key, ini.GetString(key, kMqttSection)); !refusal.empty())
                mqttRefusal = std::move(refusal);
        }
        // Publishing with a setting other than the one stored could reach the wrong broker or
        // topics: the starter leaves the publisher off; the rest of the settings still serve.
        if (!mqttRefusal.empty())
            m_strMqttWarning = mqttRefusal + "; MQTT publishing is off";
        m_strMetricsListen = ini.GetString("MetricsListen", "Service");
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
            "client list items that are not IPv4 addresses, ranges or CIDR blocks were left out: " + rejected +
            (m_strConfigWarning.empty() ? "" : "; " + m_strConfigWarning);
    return m_strConfigError.empty();
}

void CTCPSessionMgr::ReadJournalSettings(const CInitialFile& ini)
{
    std::vector<std::string> refused;
    const std::string on = ini.GetString("Journal", "Service");
    if (on == "0" || on == "1")
        m_bJournal = on == "1";
    else if (!on.empty())
        refused.push_back("Journal=" + on);
    if (const std::string file = ini.GetString("JournalFile", "Service"); !file.empty())
        m_strJournalFile = file;
    const std::string records = ini.GetString("JournalMaxRecords", "Service");
    int32_t number = 0;
    if (ReadSettingNumber(records, 1, INT32_MAX, number))
        m_nJournalMaxRecords = static_cast<uint64_t>(number);
    else if (!records.empty())
        refused.push_back("JournalMaxRecords=" + records);
    const std::string days = ini.GetString("JournalMaxAgeDays", "Service");
    if (ReadSettingNumber(days, 1, kMaxJournalAgeDays, number))
        m_nJournalMaxAgeDays = static_cast<uint32_t>(number);
    else if (!days.empty())
        refused.push_back("JournalMaxAgeDays=" + days);
    for (const std::string& item : refused) {
        if (!m_strConfigWarning.empty())
            m_strConfigWarning += "; ";
        m_strConfigWarning += "the journal setting " + item + " is out of bounds; its default applies";
    }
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
    // Only an installation that changed the journal's settings has these keys.
    if (!m_bJournal)
        ini.SetValue("Journal", "0", "Service");
    if (m_strJournalFile != kDefaultJournalFile)
        ini.SetValue("JournalFile", m_strJournalFile, "Service");
    if (m_nJournalMaxRecords != kDefaultJournalMaxRecords)
        ini.SetValue("JournalMaxRecords", std::to_string(m_nJournalMaxRecords), "Service");
    if (m_nJournalMaxAgeDays != kDefaultJournalMaxAgeDays)
        ini.SetValue("JournalMaxAgeDays", std::to_string(m_nJournalMaxAgeDays), "Service");
    if (!m_strMetricsListen.empty())
        ini.SetValue("MetricsListen", m_strMetricsListen, "Service");
    ini.SetValue("ApplicationPassword", m_strPassword, "Option");
    // Only the keys that differ from their defaults: an installation without MQTT keeps no section.
    for (const std::string& key : MqttSettingKeys()) {
        if (const std::string value = GetMqttSetting(m_mqtt, key); value != MqttSettingDefault(key))
            ini.SetValue(key, value, kMqttSection);
    }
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
