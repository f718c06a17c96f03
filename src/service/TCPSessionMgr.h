// The service object: the metadata TCP service, the owner of the data stream sessions and of
// the metadata model, and the hub through which sources, responders and windows reach the service.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "model/MetadataModelBase.h"
#include "platform/WindowRef.h"
#include "service/DataStreamSession.h"
#include "service/ServiceFigures.h"
#include "service/TCPService.h"

namespace qv {

inline constexpr int32_t kDefaultPort = 5190;
inline constexpr int32_t kDefaultMaxConnection = 16;

// Source status values.
enum SourceStatus : int32_t {
    kSourceConnected = 0,
    kSourceWaiting = 1,
    kSourceStarted = 2,
    kSourceTimedOut = 3,
    kSourceStopped = 4,
};

class CTCPSessionMgr : public CTCPService {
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

    // Source threads. Fans the record out to every session.
    void PushRecord(const MetadataRecord& record);
    // Source threads. Fans the records out in order under one hold of the session lock; each
    // session's sender takes whatever is queued when it runs, so a burst leaves in few sends.
    void PushRecords(const std::vector<MetadataRecord>& records);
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
    bool AddLog(const std::string& text);

    int32_t GetSourceStatus();
    void SetSourceStatus(int32_t status);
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
    // What the last LoadConfig could not use, for the operator; empty when all was well.
    std::string m_strConfigWarning;
    // Why the last LoadConfig could not read the archive that is there, naming it; empty when it
    // was read or there was none. Never holds a password or the settings text.
    std::string m_strConfigError;

protected:
    std::unique_ptr<CTCPResponder> CreateResponder() override;
    // Accept thread: removes the sessions that ended.
    void OnIdle() override;
    void OnRefused(uint32_t address, uint16_t port, RefusalReason reason) override;

private:
    CDataStreamSession* FindSession(uint32_t number);
    // Under the session lock: counts the session's end, tells the sink, and deletes it.
    void EndSession(std::size_t index, SessionEndReason reason);
    uint32_t DrawSessionNumber();

    std::recursive_mutex m_sessionLock;
    std::vector<std::unique_ptr<CDataStreamSession>> m_sessions;
    std::random_device m_numberSource;  // every number straight from the system's generator
    std::unique_ptr<CMetadataModelBase> m_pModel;
    std::mutex m_statusLock;
    int32_t m_nSourceStatus = kSourceStopped;
    IServiceEventSink* m_pEventSink = nullptr;
};

}  // namespace qv
