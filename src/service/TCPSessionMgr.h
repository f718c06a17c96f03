// The service object: the metadata TCP service, the owner of the data stream sessions and of
// the metadata model, and the hub through which sources, responders and windows reach the service.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "journal/EventJournal.h"
#include "model/MetadataModelBase.h"
#include "model/NameTable.h"
#include "model/ReadPosition.h"
#include "model/SourceHost.h"
#include "platform/WindowRef.h"
#include "service/DataStreamSession.h"
#include "service/MqttSettings.h"
#include "service/RecordConsumer.h"
#include "service/RecordKeeper.h"
#include "service/ReplayGate.h"
#include "service/ServiceFigures.h"
#include "service/SettingsTable.h"
#include "service/TCPService.h"
#include "service/TlsSettings.h"

namespace qv {

// What a CONNECT asked for beyond the plain stream.
struct StreamRequest {
    bool bNumbered = false;  // "Sequence-No:" before every record
    bool bResume = false;    // journalled records numbered above nResumeAfter first
    uint64_t nResumeAfter = 0;
    uint32_t nClassMask = 0;  // "Event-Classes:": the classes booked; 0 for every class
    // A booking that came with the CONNECT, applied before the first record; may be empty.
    std::function<void(CDataStreamSession&)> book;
};

// The service is also where a source keeps its read position: it hands it to the journal, and a
// source that reads again from a committed position gets the numbers those records had.
class CTCPSessionMgr : public CTCPService, public IReadPositionStore, public ISourceHost {
public:
    // The model of the source kind this program was built for.
    CTCPSessionMgr();
    // The given model (tests, tools); null means none.
    explicit CTCPSessionMgr(std::unique_ptr<CMetadataModelBase> model);
    // Saves the settings when m_bSaveConfig is set, stops the service, then deletes the model.
    ~CTCPSessionMgr() override;

    // The process's one service object, made on first use.
    static CTCPSessionMgr& Instance();
    // Builds the model of the build's source kind; null while the build has no source.
    static std::unique_ptr<CMetadataModelBase> CreateModel();

    // User-interface thread. False for port 0 or limit 0, or when the port cannot be opened.
    bool StartService();
    // User-interface thread. Ends every session, then the listener and its responders.
    void StopService();

    // Sessions. All thread safe, under the re-entrant session lock.
    CDataStreamSession* CreateSession();
    bool HasSession(uint32_t number);
    void KillSession(uint32_t number, SessionEndReason reason = SessionEndReason::kKilledByOperator);
    void KillAllSessions(SessionEndReason reason = SessionEndReason::kKilledByOperator);
    int32_t GetSessionCount();
    uint32_t GetSessionNumber(int32_t index);
    bool GetSessionInfo(int32_t index, SessionInfo& info);
    bool FindSessionInfo(uint32_t number, SessionInfo& info);
    // Held by a caller that needs sessions neither to appear nor to vanish for a while.
    std::recursive_mutex& GetSessionLock() { return m_sessionLock; }
    // Runs `use` on the live session with that number under the session lock, so the session
    // cannot be deleted meanwhile; false (and `use` not run) when there is none.
    template <typename Use> bool WithSession(uint32_t number, Use use)
    {
        std::lock_guard<std::recursive_mutex> guard(m_sessionLock);
        CDataStreamSession* session = FindSession(number);
        if (session == nullptr)
            return false;
        use(*session);
        return true;
    }
    enum class OpenResult { kOpened, kLimitReached, kFailed };
    // Responder threads. Subscribes `connection`: under the session lock, checks the limit,
    // creates the session, hands it the socket with the reply (`replyFormat` with the session
    // number) as its first bytes, starts it and tells the service page. At the limit nothing
    // changes; on kFailed the connection is gone with the session.
    OpenResult OpenSession(CNetHelper& connection, const std::string& replyFormat);
    // The same for a client that asked for numbers or a resume: the reply gains its
    // "Sequence-Numbers:" and "Resume-Gap:" lines. For a resume, the journalled records it missed
    // are then sent from this (the responder's) thread, ahead of the live records, which wait.
    OpenResult OpenSession(CNetHelper& connection, const std::string& replyFormat, const StreamRequest& request);

    // Start-up thread, after LoadConfig and before the source runs; StartService calls it the
    // first time when m_strAppFolder is set. Opens the journal (when on) and finds where the
    // numbering goes on. Once only.
    void OpenRecordKeeping();
    // Any thread. The journal, or null when it is off; it may have failed since (IsWorking).
    // Lives as long as the service object.
    CEventJournal* GetJournal() { return m_keeper.Journal(); }
    // Any thread. The number of the last record taken from the source; 0 before the first.
    uint64_t GetLastSequence();
    // Any thread but a source's. Hands `visit` every journalled record numbered above `after`, in
    // order, until it answers false; false when there is no working journal or it cannot be read.
    // Waits for records still on their way to the disk, never holding the session lock meanwhile.
    bool ReadJournal(uint64_t after, const std::function<bool(uint64_t sequence, const MetadataRecord& record)>& visit);
    // Source thread, before the source reads. The journal's committed position; numbering goes
    // on from the records before it, so records read again keep their numbers. Empty without a
    // journal.
    std::string LoadPosition() override;
    // Source thread, after the records up to `position` were pushed. Committed with them.
    void SavePosition(const std::string& position) override;

    // Source threads. Fans the record out to every session.
    void PushRecord(const MetadataRecord& record) override;
    // Source threads. Fans the records out in order under one hold of the session lock; each
    // session's sender takes whatever is queued when it runs, so a burst leaves in few sends.
    void PushRecords(const std::vector<MetadataRecord>& records) override;
    // Thread safe; null removes it. It takes every record pushed from then on, besides the
    // sessions. Once this returns, no push uses the consumer it replaced.
    void SetRecordConsumer(IRecordConsumer* consumer);
    // Thread safe, and safe against the publisher being unhooked meanwhile. What the MQTT
    // publisher (the record consumer) is doing; "off" without one.
    std::string GetMqttState();
    // Thread safe. The MQTT publisher's figures; false without one.
    bool GetMqttFigures(RecordConsumerFigures& figures);
    // Thread safe. The source's figures; all zero without a model.
    SourceFiguresSnapshot GetSourceFigures();
    // Thread safe. The source's state and why; stopped without a model.
    SourceStateSnapshot GetSourceState();
    // Thread safe. What the service did since it was made.
    ServiceFiguresSnapshot GetServiceFigures();
    // Thread safe. Every live session, in the order they were opened.
    std::vector<SessionDetail> GetSessionDetails();
    // Start-up, before the service or the source runs; null for none. Told of sessions opened and
    // ended, connections refused and changes of the source's state (see IServiceEventSink).
    void SetServiceEventSink(IServiceEventSink* sink) { m_pEventSink = sink; }
    // Any thread. Shows the text in the log.
    bool AddLog(const std::string& text) override;

    int32_t GetSourceStatus() override;
    void SetSourceStatus(int32_t status) override;
    // Source thread. This object while its journal works, else null.
    IReadPositionStore* GetCommittedPositionStore() override;
    // Any thread. m_strAppFolder; it is set at start-up, before any source runs.
    std::string GetAppFolder() override { return m_strAppFolder; }
    // User-interface thread.
    bool StartSource();
    bool StopSource();

    // Start-up thread, before any session or source runs. Reads the settings archive in
    // m_strAppFolder into the port, the limit, the password, the client lists (into the IP filter)
    // and the model's own settings. Without a readable archive nothing changes. False when an
    // archive is there but its settings cannot be read, with m_strConfigError saying which and
    // why; m_strConfigWarning names client list items that were left out.
    bool LoadConfig();
    // End of the run, while the model still exists. Writes the current values into a new archive
    // that replaces the old one only once it is complete on disk; true if it was written.
    bool SaveConfig();

    // Forwarders to the model; empty answers without one.
    std::string GetSourceTypeName();
    std::string GetApplicationName();
    QWidget* CreateSettingsPage(QWidget* parent);
    bool Connect();
    bool Disconnect();
    std::string GetDeviceText();
    CMetadataModelBase* GetModel() { return m_pModel.get(); }

    // The main window: WM_DATA_SENT and WM_CALLBACK_DATA. Set while the window exists.
    CWindowRef m_pMainWnd;
    // The service page: the three session messages. Set while the page exists.
    CWindowRef m_hNetworkPageWnd;
    std::string m_strAppFolder;
    std::atomic<int32_t> m_nMaxConnection{kDefaultMaxConnection};
    std::string m_strPassword;
    bool m_bSaveConfig = false;
    // The client lists as the settings hold them ("Service" keys "AllowedClients", "DeniedClients"),
    // saved back as they are.
    std::string m_strAllowedClients;
    std::string m_strDeniedClients;
    // Where the bridge serves its metrics ("Service" key "MetricsListen": PORT or ADDRESS:PORT), as
    // the settings hold it; empty for no metrics. The bridge checks it, the service only keeps it.
    std::string m_strMetricsListen;
    // The site's names file ("Service" key "NamesFile"; relative: in the application folder) and
    // the names read from it, which the programs load at start and reload; JSON payloads read them.
    std::string m_strNamesFile = kDefaultNamesFile;
    CNameBook m_names;
    // The TLS listener ("Service" keys TlsPort, TlsCertificate, TlsPrivateKey, TlsClientCA,
    // TlsAllowedClients, PlainListener) as the settings hold them; the bridge and the window make the listener.
    TlsListenerSettings m_tls;
    // Why the TLS listener the settings ask for is not served (the window's start-up could not
    // make it); empty when it is, or when none is asked for.
    std::string m_strTlsError;
    // What the last LoadConfig could not use, for the operator; empty when all was well.
    std::string m_strConfigWarning;
    // The "Mqtt" section, read and saved with the other settings; the publisher is made from it.
    MqttSettings m_mqtt;
    // A value of the "Mqtt" section that the last LoadConfig could not take (that key is at its
    // default, and publishing must stay off); empty when all was well.
    std::string m_strMqttWarning;
    // Why the last LoadConfig could not read the archive that is there, naming it; empty when it
    // was read or there was none. Never holds a password or the settings text.
    std::string m_strConfigError;
    // The journal ("Service" keys Journal, JournalFile, JournalMaxRecords, JournalMaxAgeDays), read
    // by OpenRecordKeeping. A relative file is in the application folder.
    bool m_bJournal = true;
    std::string m_strJournalFile = kDefaultJournalFile;
    uint64_t m_nJournalMaxRecords = kDefaultJournalMaxRecords;
    uint32_t m_nJournalMaxAgeDays = kDefaultJournalMaxAgeDays;
    // Tests: the journal's clock; empty for the system's.
    CEventJournal::Clock m_journalClock;

protected:
    std::unique_ptr<CTCPResponder> CreateResponder() override;
    // Accept thread: removes the sessions that ended.
    void OnIdle() override;
    void OnRefused(uint32_t address, uint16_t port, RefusalReason reason) override;

private:
    struct ReplayPlan {
        uint32_t nSession = 0;
        const CDataStreamSession* pSession = nullptr;  // with the number: never a later session's
        uint64_t nAfter = 0;                           // journalled records above this
        uint64_t nUpTo = 0;                            // and up to this
        uint64_t nPin = 0;
    };
    CDataStreamSession* FindSession(uint32_t number);
    // Under the session lock: counts the session's end, tells the sink, and deletes it.
    void EndSession(std::size_t index, SessionEndReason reason);
    uint32_t DrawSessionNumber();
    // Under the session lock: numbers, journals and fans out one record.
    void PushOne(const MetadataRecord& record);
    // Responder thread, without the session lock while the journal is read.
    void Replay(const ReplayPlan& plan);
    // Responder thread: whether the replay's session is still the live one, and its backlog.
    bool ReplaySessionAlive(const ReplayPlan& plan, std::size_t* backlog);
    void ReportRecordKeeping(const std::string& text);
    // Any thread: a session's note, to the sink when there is one.
    void SessionNote(uint32_t number, const std::string& text);
    // The destructor, once the source is gone: the exact next number, on disk.
    void CloseRecordKeeping();

    // Guarded by the session lock: the numbering, its files and the journal.
    CRecordKeeper m_keeper;

    // Replays that read at once; the others wait their turn.
    CReplayGate m_replayGate{2};

    std::recursive_mutex m_sessionLock;
    // Set by a session that ended on its own, taken by the accept loop's OnIdle, which then
    // reaps. Declared before the sessions, which set it until they are gone.
    std::atomic<bool> m_bSessionEnded{false};
    std::vector<std::unique_ptr<CDataStreamSession>> m_sessions;
    std::random_device m_numberSource;  // every number straight from the system's generator
    std::unique_ptr<CMetadataModelBase> m_pModel;
    std::mutex m_statusLock;
    int32_t m_nSourceStatus = kSourceStopped;
    IServiceEventSink* m_pEventSink = nullptr;
    std::atomic<IRecordConsumer*> m_pConsumer{nullptr};
};

}  // namespace qv
