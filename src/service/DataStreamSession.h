// The server side of one subscribed client: a queue of records and the client's booking filter.
// The process's sender threads push every booked record to the client's connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/MetadataRecord.h"
#include "platform/ThreadOwner.h"
#include "platform/VoThread.h"
#include "platform/WindowRef.h"
#include "service/NetHelper.h"
#include "service/ServiceFigures.h"

namespace qv {

// A session may keep at most this much waiting for its client. A client that falls this far
// behind has stopped reading: the session ends rather than hold up the source or grow without end.
inline constexpr std::size_t kMaxQueuedRecords = 50000;
inline constexpr std::size_t kMaxQueuedBytes = 16u << 20;
// A send that makes no progress for this long ends the session.
inline constexpr uint32_t kSendTimeoutMs = 30000;
// Keepalive on stream connections: the first probe after a minute of silence, 10 s between
// probes, and the connection given up after 5 unanswered ones.
inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 5;
// Booked names accumulate over a session's life; past either bound a booking is refused whole,
// so a client cannot make the filter, and every record's test, grow without end.
inline constexpr std::size_t kMaxBookedNames = 10000;
inline constexpr std::size_t kMaxBookedNameBytes = 1u << 20;

// kSessionTimedOut keeps its number for those who show or test states; no session enters it.
enum SessionState : int32_t { kSessionCreated = 0, kSessionStreaming = 1, kSessionEnded = 2, kSessionTimedOut = 3 };

struct SessionInfo {
    std::string strAddress;  // "%u.%u.%u.%u"
    int32_t nState = kSessionCreated;
};

// A record as the sessions queue it: shared, never changed, by the queues of all sessions, with
// its bytes on the wire (the block and its CR LF) laid out once, so that each record is a single
// piece of a gathered send. The "Sequence-No:" line is kept apart and sent only to sessions that
// asked for numbers, so the others get the same one piece as ever.
struct QueuedRecord {
    explicit QueuedRecord(const MetadataRecord& source, uint64_t sequence = 0)
        : QueuedRecord(source.nDeviceId, source.strDeviceName, source.strText, sequence, source.eClass)
    {
    }
    QueuedRecord(int32_t deviceId, std::string deviceName, const std::string& text, uint64_t sequence,
                 EventClass eventClass = EventClass::kOther);
    int32_t nDeviceId;
    uint32_t nClassBit;  // 1 << the record's class, tested against a session's class mask
    std::string strDeviceName;
    std::string strWire;
    uint64_t nSequence;  // 0: not numbered
    // "Sequence-No: N\r\n", without an allocation a record.
    char szPrefix[40];
    uint8_t nPrefixLength;
};
using SharedRecord = std::shared_ptr<const QueuedRecord>;

class CSessionSender;

class CDataStreamSession : public CNetHelper, public CVoThread {
public:
    explicit CDataStreamSession(uint32_t number = 0);
    // Never waits on a client: sends do not block. Ends the thread, then closes the socket.
    ~CDataStreamSession() override;

    uint32_t GetNumber() const { return m_nNumber; }

    // Creator, before StartThread. Where WM_DATA_SENT goes; the reference is read at every post.
    void SetNotifyWindow(const CWindowRef* window) { m_pNotifyWindow = window; }
    // Creator, before StartThread. Receives the one line told when the session ends on its own
    // for a reason other than the client closing.
    void SetLogSink(std::function<void(const std::string&)> sink) { m_logSink = std::move(sink); }
    // Creator, before StartThread. Told, on the thread that saw it, each time the session has
    // ended on its own (IsAlive is false by then), so its owner need not poll every session.
    void SetEndSink(std::function<void()> sink) { m_endSink = std::move(sink); }
    // Creator, before StartThread. Bytes sent before any record (the subscription reply).
    void SetGreeting(std::string text);
    // Creator, before StartThread. Where the blocks and bytes it sends are counted besides its own.
    void SetFigures(CServiceFigures* figures) { m_pFigures = figures; }
    // Creator, before StartThread, once the connection's TLS channel (if any) is attached: the
    // details tell the session came over TLS, and the name its client's certificate showed.
    void NoteTlsClient();
    // Creator, before StartThread. Each record goes with its "Sequence-No:" line.
    void SetNumbered(bool numbered) { m_bNumbered = numbered; }
    // Creator, before StartThread. Live records numbered `after` or lower are never sent (a
    // restart read them again), and, when `replay` is set, live records wait until EndReplay
    // while AddReplay's go first.
    void SetResume(uint64_t after, bool replay);
    // Thread safe. Records from the journal, sent before any live record.
    void AddReplay(std::vector<SharedRecord> records);
    // Thread safe. The replay is complete: the live records waiting behind it follow.
    void EndReplay();
    // Thread safe. Bytes of replayed records not yet taken by the sender.
    std::size_t ReplayBacklogBytes() const;

    // Thread safe; never blocks on the network.
    void Enqueue(const SharedRecord& record);
    void Enqueue(const MetadataRecord& record) { Enqueue(std::make_shared<const QueuedRecord>(record)); }
    // Thread safe. Replaces the booked numbers and filters by number from now on.
    void BookDeviceIds(std::vector<uint32_t> numbers);
    // Thread safe. Adds to the booked names and filters by name from now on; false, with nothing
    // changed, when the names would pass kMaxBookedNames or kMaxBookedNameBytes.
    bool BookDeviceNames(const std::vector<std::string>& names);
    // Thread safe. Only records of the classes whose bits are set pass from now on (besides the
    // device booking); 0, as a session starts, lets every class pass.
    void BookClasses(uint32_t mask);

    // Only without a started thread (tests). Sends every queued record the client booked, in
    // order, in one batch, waiting for room; false once a send failed.
    bool Flush();
    // Any thread. False once the session ended.
    bool IsAlive();
    // Any thread.
    SessionInfo GetInfo();
    int32_t GetState() const { return m_nState.load(); }
    // Any thread. True when the session ended because its client stopped reading.
    bool HasOverflowed() const { return m_bOverflow.load(); }
    // Any thread. The session as the operator sees it: peer, since when, what it sent and booked.
    SessionDetail GetDetail();
    // Any thread, once the session ended on its own: why (the client closed, or stopped reading).
    SessionEndReason GetEndReason() const { return m_endReason.load(); }

    using CVoThread::IsRunning;

protected:
    // Hands the session to the sender threads, then waits for the end command.
    int32_t ThreadMain() override;

private:
    friend class CSessionSender;
    enum class PumpResult { kIdle, kBlocked, kEnded };
    enum class SendStep { kDone, kBlocked, kFailed };

    // Sender thread. Sends what it can without blocking; ends the session when its client went
    // away, stopped reading, or the session is being deleted.
    PumpResult Pump(bool writable, bool peerGone);
    PumpResult End();
    // Moves everything queued into the batch in flight; false when there was nothing.
    bool PrepareBatch();
    SendStep SendSome();
    // The same over an encrypted connection: the batch's pieces copied, kTlsStageBytes at a time,
    // into a buffer that is written in as few TLS records as the window takes.
    SendStep SendSomeTls(ITlsChannel& tls);
    // Tells the window what was sent and lets the batch go.
    void FinishBatch();
    // Counts the batch in flight as sent whole.
    void CountBatch();
    void CountBytes(std::size_t bytes);
    bool IsBooked(const QueuedRecord& record) const;  // by the sender's copy of the booking
    void Log(const std::string& text);

    const uint32_t m_nNumber;
    // Guards the queue, its size, the greeting and the booking.
    mutable std::mutex m_queueLock;
    std::vector<SharedRecord> m_queue;
    std::size_t m_nQueuedBytes = 0;
    std::string m_strGreeting;
    std::vector<SharedRecord> m_replay;
    std::size_t m_nReplayBytes = 0;
    bool m_bReplaying = false;
    // Set before the thread starts, read by the sender.
    bool m_bNumbered = false;
    bool m_bResume = false;
    uint64_t m_nResumeAfter = 0;
    struct Booking {
        int32_t nMode = 0;  // 0: by number, 1: by name
        std::unordered_set<uint32_t> numbers;
        std::unordered_set<std::string> names;
        std::size_t nNameBytes = 0;
        uint32_t nClassMask = 0;  // 0: every class
    };
    Booking m_booking;
    uint64_t m_nBookingVersion = 0;
    bool m_bBookingRefusalLogged = false;

    // Set while the session has a pump coming: Enqueue then needs to tell nobody.
    std::atomic<bool> m_bDirty{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bOverflow{false};
    std::atomic<int32_t> m_nState{kSessionCreated};

    const CWindowRef* m_pNotifyWindow = nullptr;
    std::function<void(const std::string&)> m_logSink;
    std::function<void()> m_endSink;
    std::string m_strPeerAddress;  // kept once read: the list still shows it after the peer left
    uint16_t m_nPeerPort = 0;      // read with the address
    bool m_bTls = false;           // guarded by the queue lock, as the address
    std::string m_strTlsClient;
    const LocalTime m_connectedSince = GetLocalTime();
    CServiceFigures* m_pFigures = nullptr;
    std::atomic<uint64_t> m_nBlocksSent{0};
    std::atomic<uint64_t> m_nBytesSent{0};
    std::atomic<SessionEndReason> m_endReason{SessionEndReason::kClientClosed};
    std::size_t m_nBatchBlocks = 0;  // the booked records of the batch in flight

    // Guards the hand-over to the sender against the destructor.
    std::mutex m_senderLock;
    std::shared_ptr<CSessionSender> m_sender;         // written once, under m_senderLock
    std::atomic<CSessionSender*> m_pSender{nullptr};  // for Enqueue, once the sender has it
    unsigned m_nSenderWorker = 0;                     // set by the sender before it watches the session
    uint64_t m_nSenderKey = 0;

    // The sender thread that pumps this session: one for the session's life.
    CThreadOwner m_senderThread;
    // The batch in flight: sender thread only (or Flush without a thread).
    std::vector<SharedRecord> m_batch;
    std::vector<const QueuedRecord*> m_sent;
    std::string m_greetingInFlight;
    // What one flush sends: pieces of the shared records themselves, never a copy of them.
    std::vector<ByteRange> m_pieces;
    std::size_t m_nPieceIndex = 0;   // the first piece not yet sent whole
    std::size_t m_nPieceOffset = 0;  // bytes of it already sent
    // Encrypted connections: the next part of the batch as one buffer, and how much of it went.
    // Four full TLS records: few writes a pass, and a buffer that stays in the cache.
    static constexpr std::size_t kTlsRecordBytes = 16384;  // the most a TLS record carries
    static constexpr std::size_t kTlsStageBytes = 4 * kTlsRecordBytes;
    std::string m_tlsBatch;
    std::size_t m_nTlsSent = 0;
    bool m_bInFlight = false;
    uint32_t m_nLastProgress = 0;
    Booking m_threadBooking;  // the thread's copy, refreshed when the version moves
    uint64_t m_nThreadBookingVersion = 0;
    bool m_bPeerGone = false;
    bool m_bSendTimedOut = false;
};

}  // namespace qv
