// The working object of the CCure source: logs in to the CCure800 system through the client
// library, turns the library's reports into metadata blocks, and hands finished blocks to the
// model from its worker thread, one per 100 ms pass, while it drives the source status.
// Its operations live by job: AcTycoConnector.cpp (settings, log-in and log-out, the worker, the
// end), AcTycoReports.cpp (the library's callbacks and the records they make) and
// AcTycoSupervision.cpp (the source status at each pass); CAcTycoRecordQueue keeps the records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/MetadataRecord.h"
#include "model/SourceFigures.h"
#include "model/SourceHost.h"
#include "platform/VoThread.h"
#include "service/SettingsTable.h"
#include "sources/SourceRecordCallback.h"
#include "sources/ccure/AcTycoConnectInfo.h"
#include "sources/ccure/AcTycoRecordQueue.h"
#include "sources/ccure/TycoProtocol.h"
#include "sources/ccure/net/NetLibrary.h"

namespace qv {

inline constexpr const char* kTycoDriverName = kTycoDefaultDriver;
inline constexpr uint32_t kTycoPassMs = 100;
// How long an accepted hello may wait for an operator to be logged in, and how long the host may
// take to answer the hello.
inline constexpr uint32_t kTycoLoginTimeoutMs = 10000;
// A host lost after a log-in is tried again after 1 s, then after twice as long each time, up to
// a minute between tries.
inline constexpr uint32_t kTycoFirstRetryMs = 1000;
inline constexpr uint32_t kTycoLongestRetryMs = 60000;

class CAcTycoConnector : public CVoThread {
public:
    // `service` receives the log notes and the source status (null in tests that need neither);
    // `library` is the client library, which must outlive the connector.
    CAcTycoConnector(ISourceHost* service, net::INetLibrary& library);
    // Stops the worker, ends the library's use when the hello was accepted, and stops being the
    // active connector, waiting for a callback that is running; later callbacks are dropped.
    ~CAcTycoConnector() override;

    // Controller thread, before StartWorker.
    virtual void SetCallback(SourceRecordCallback callback, void* context);
    // Controller thread, before LogIn. Where what it decodes and hands on is counted; the
    // connector's own figures otherwise.
    void SetFigures(CSourceFigures* figures);
    CSourceFigures& GetFigures() { return *m_pFigures; }
    // Controller thread. Thread safe against the library's callbacks.
    bool Configure(const std::string& hostAddress, const std::string& driverName, int32_t helloNumber,
                   const std::string& apiPassword);
    bool SetCredentials(const std::string& userName, const std::string& password, int32_t checkValue);
    // Controller thread. Makes this the active connector and sends the hello; its outcome comes
    // later through the library.
    bool LogIn();
    void StartWorker();
    void StopWorker();
    // Controller thread (the supervision timer). One password check; false without a library
    // call while one is outstanding or an operator is logged in.
    bool TryLogin();
    // Controller thread. Logs the current operator out; false when there is none.
    bool LogOutUser();
    // Controller thread. Logs out, forgets every object, ends the library's use when the hello
    // was accepted (or the worker opened it again after a lost host), and sets kSourceStopped.
    // The source's state says kStopped unless the source had failed: the state that says why
    // (log-in refused, host unreachable) stays for the operator to read.
    bool Shutdown();

    // The library's threads (through the callbacks), or tests. `kind` is a TycoMessageKind; the
    // ids are kTycoNoId where the message names none.
    void HandleMessage(int32_t kind, const std::string& text, int32_t deviceId, int32_t personId);
    void LogNote(const std::string& text);

    // One pass of the worker loop without its sleep: the deliveries the pace allows, then the
    // source status. Before the first log-in, a host that cannot be reached or that refuses the
    // hello, or a hello unanswered for 10 s, sets kSourceTimedOut at once (the supervision then
    // stops the source); a log-in that fails in 10 s does so too, the reason naming the refusal.
    // After a log-in, a lost host is tried again with growing pauses, the worker logging in
    // itself, while the status stays kSourceStarted. Worker thread, or a test with no worker
    // running.
    void RunPass();
    // At most `perSecond` finished records a second (0: every finished record at each pass).
    // Controller thread, before StartWorker.
    void SetMaxEventsPerSecond(int32_t perSecond) { m_records.SetMaxPerSecond(perSecond); }

    // Where the 32-bit tick and the local time come from. Controller thread, before LogIn; tests
    // use them to cross the log-in time-out and to stamp blocks.
    void SetTickSource(std::function<uint32_t()> tick);
    void SetClock(std::function<LocalTime()> clock);

    // The library's callbacks. Each works on the active connector and does nothing without one.
    // The library's connection to the host: a code other than connecting or connected means
    // that the host cannot be reached or was lost.
    static void StatusCallBack(int32_t status);
    static void NetSendHelloCallBack(const net::HelloRecord* hello, const int32_t* value);
    static void ActionsCallBack(const int32_t* accepted);
    static void GetUsersCallBack(const net::OperatorRecord* user, int32_t value);
    static void GetGeneralInfoCallBack(const net::GeneralInfoRecord* info, const int32_t* infoCase);
    static void GetPersonInfoCallBack(const net::PersonRecord* person, const int32_t* code);
    static void GetDoorsCallBack(const net::DoorRecord* door, int32_t value);
    static void GetInputsCallBack(const net::InputRecord* input, int32_t value);
    static void GetEventsCallBack(const net::EventRecord* event, int32_t value);
    static void GetCausesCallBack(const int32_t* eventId, const net::CauseRecord* cause);
    static void GetJournalCallBack(const net::JournalEntry* entry, const char* text);
    static void GetLoggedMsgsCallBack(const void* record);
    static void GetOutputsCallBack(const void* record);

    // Inspection for tests and the model. Thread safe.
    bool IsHelloAccepted();
    bool IsLoginPending();
    bool IsUserListComplete();
    std::vector<MetadataRecord> GetPending();
    // Runs `use` on the connection record under the state lock.
    template <typename Use> void WithConnectInfo(Use use)
    {
        std::lock_guard<std::recursive_mutex> guard(m_stateLock);
        use(*m_pConnectInfo);
    }

protected:
    int32_t ThreadMain() override;

private:
    // The status at each pass (AcTycoSupervision.cpp).
    // What the worker's pass needs, read under the state lock at once.
    struct LinkView {
        bool bHelloAccepted = false;
        bool bHelloRefused = false;
        bool bLoggedIn = false;
        bool bHostLost = false;  // taken: the next view sees it only if reported again
        int32_t nHostStatus = 0;
        bool bUserListComplete = false;
        bool bUserKnown = false;
        std::string strRefusal;
        std::string strHost;
        std::string strUserName;
        bool bEverLoggedIn = false;
    };
    LinkView TakeLinkView();
    // Why no operator is logged in, for the operator.
    static std::string LoginFailure(const LinkView& view);
    // Under the shutdown lock. Gives up for good: kSourceTimedOut, and the state that says why.
    void Fail(SourceState state, const std::string& reason);
    // Under the shutdown lock. A pass while a lost host is being tried again.
    void RecoverPass(const LinkView& view, uint32_t now);
    // Under the shutdown lock. The next try, after twice the last pause (the first after 1 s).
    void ScheduleRetry(const std::string& host, const std::string& what, uint32_t now);
    // Forgets the operator, the objects and the hello of a connection that is gone.
    void ForgetConnection();

    // The library's reports and the records they make (AcTycoReports.cpp).
    void OnHostStatus(int32_t status);
    void OnHello(const net::HelloRecord& hello);
    void OnUser(const net::OperatorRecord& user);
    void OnGeneralInfo(const net::GeneralInfoRecord& info, int32_t infoCase);
    void OnPerson(const net::PersonRecord& person);
    void OnDoor(const net::DoorRecord& door);
    void OnInput(const net::InputRecord& input);
    void OnEvent(const net::EventRecord& event);
    void OnJournal(const net::JournalEntry& entry, const char* text);
    // HandleMessage's handlers, one a kind; each runs under the state lock and takes the queue's
    // lock inside it.
    void QueueCardEntry(const std::string& text, int32_t deviceId, int32_t personId);
    void QueueStateChange(const std::string& text, int32_t deviceId, int32_t personId);
    void QueueEvent(const std::string& text);
    // The connector whose callbacks the library's reports reach: LogIn makes it this one, the
    // destructor ends it, waiting for a callback that is running.
    static void MakeActive(CAcTycoConnector* connector);
    static void StopBeingActive(CAcTycoConnector* connector);

    // Any thread. The source's state as the model's figures keep it; nothing without a service.
    void SetState(SourceState state, std::string reason = {});
    ISourceHost* m_pService;
    net::INetLibrary& m_library;

    // Guards the flags, the current operator, the credentials and the object lists against the
    // library's threads, the worker loop and Shutdown. Re-entrant: a library may call back on the
    // thread that called it. Nests outside the record queue's lock.
    std::recursive_mutex m_stateLock;
    bool m_bUserListComplete = false;
    bool m_bLoginPending = false;
    std::unique_ptr<CAcTycoConnectInfo> m_pConnectInfo;
    std::string m_strUserName;
    std::string m_strPassword;
    int32_t m_nCheckValue = 0;

    CSourceFigures m_ownFigures;
    CSourceFigures* m_pFigures = &m_ownFigures;
    CAcTycoRecordQueue m_records{m_ownFigures};

    std::mutex m_loginLock;
    std::mutex m_shutdownLock;
    bool m_bHelloRefused = false;  // state lock
    bool m_bHostLost = false;      // state lock; set by the library, taken by the worker
    int32_t m_nHostStatus = 0;     // state lock
    bool m_bEverLoggedIn = false;  // state lock
    std::string m_strRefusal;      // state lock; why the host refused the last password check
    bool m_bTimerStarted = false;  // worker thread, under the shutdown lock
    // Worker thread, under the shutdown lock.
    bool m_bShutDown = false;    // Shutdown ran: nothing may open the library again
    bool m_bFailed = false;      // the source gave up; its state says why
    bool m_bRecovering = false;  // a lost host is being tried again
    bool m_bReopened = false;    // the worker opened the library again
    bool m_bAttempting = false;  // a try is under way since m_nAttemptAt
    uint32_t m_nAttemptAt = 0;
    uint32_t m_nRetryAt = 0;
    uint32_t m_nRetryDelayMs = 0;
    uint32_t m_nLogInAt = 0;  // when LogIn sent the hello
    uint32_t m_nTimerStart = 0;

    std::function<uint32_t()> m_tick;
    std::function<LocalTime()> m_clock;
};

}  // namespace qv
