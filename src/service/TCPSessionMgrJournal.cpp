// The service object's side of record keeping: opening and closing it, the source's read
// position, reading the journal back, and a resuming session's replay at its client's pace.
#include "service/TCPSessionMgr.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/LocalTime.h"

namespace qv {

namespace {

// A replay reads this many records at a time, and reads more only while the client has less than
// kReplayBacklogBytes of it waiting: a slow client is fed at its own pace, and a replaying
// session holds a few chunks at most (about a megabyte), however much it missed.
constexpr std::size_t kReplayChunk = 1000;
constexpr std::size_t kReplayBacklogBytes = 512u << 10;
// How often a running replay looks whether its client took what it has, and how often one that
// waits for its turn looks whether its session is still there.
constexpr auto kReplayWaitStep = std::chrono::milliseconds(1);
constexpr auto kReplayTurnStep = std::chrono::milliseconds(100);
// How long a replay waits for the journal to commit what was pushed before the session began.
constexpr uint32_t kReplayFlushMs = 10000;

}  // namespace

void CTCPSessionMgr::OpenRecordKeeping()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    RecordKeepingSettings settings;
    settings.strFolder = m_strAppFolder;
    settings.bJournal = m_bJournal;
    settings.strJournalFile = m_strJournalFile;
    settings.nMaxRecords = m_nJournalMaxRecords;
    settings.nMaxAgeDays = m_nJournalMaxAgeDays;
    settings.clock = m_journalClock;
    settings.classifyOld = m_pModel ? m_pModel->GetBlockClassifier() : nullptr;
    m_keeper.Open(settings);
}

void CTCPSessionMgr::CloseRecordKeeping()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    m_keeper.Close();
}

std::string CTCPSessionMgr::LoadPosition()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    return m_keeper.LoadPosition();
}

void CTCPSessionMgr::SavePosition(const std::string& position)
{
    // The journal is thread safe and was opened before the source ran: no session lock, which a
    // source may not take where it saves.
    m_keeper.SavePosition(position);
}

IReadPositionStore* CTCPSessionMgr::GetCommittedPositionStore()
{
    CEventJournal* journal = GetJournal();
    return journal != nullptr && journal->IsWorking() ? this : nullptr;
}

uint64_t CTCPSessionMgr::GetLastSequence()
{
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    return m_keeper.Last();
}

bool CTCPSessionMgr::ReadJournal(uint64_t after,
                                 const std::function<bool(uint64_t sequence, const MetadataRecord& record)>& visit)
{
    {
        // Only the journal's opening is guarded: once open, it lives as long as the service.
        std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
        if (m_keeper.Journal() == nullptr)
            return false;
    }
    return m_keeper.ReadAll(after, kReplayFlushMs, kReplayChunk, visit);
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

void CTCPSessionMgr::Replay(const ReplayPlan& plan)
{
    CEventJournal& journal = *m_keeper.Journal();
    if (!m_replayGate.Enter([&] { return ReplaySessionAlive(plan, nullptr); }, kReplayTurnStep)) {
        m_keeper.Unpin(plan.nPin);
        return;
    }
    struct Leave {
        CReplayGate& gate;
        ~Leave() { gate.Leave(); }
    } leave{m_replayGate};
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
                                                                   entry.strText, entry.nSequence, entry.eClass));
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
    m_keeper.Unpin(plan.nPin);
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
    SessionNote(plan.nSession, line);
    std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
    if (FindSession(plan.nSession) == plan.pSession)
        KillSession(plan.nSession, SessionEndReason::kReplayFailed);
}

}  // namespace qv
