// One subscriber's queue and booking filter, and the sends a sender thread makes for it.
#include "service/DataStreamSession.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/Tick.h"
#include "service/Messages.h"
#include "service/SessionSender.h"

namespace qv {

QueuedRecord::QueuedRecord(int32_t deviceId, std::string deviceName, const std::string& text, uint64_t sequence,
                           EventClass eventClass)
    : nDeviceId(deviceId), nClassBit(uint32_t{1} << static_cast<unsigned>(eventClass)),
      strDeviceName(std::move(deviceName)), strWire(text + "\r\n"), nSequence(sequence)
{
    static constexpr char kName[] = "Sequence-No: ";
    std::memcpy(szPrefix, kName, sizeof kName - 1);
    char* end = std::to_chars(szPrefix + sizeof kName - 1, szPrefix + sizeof szPrefix - 2, sequence).ptr;
    *end++ = '\r';
    *end++ = '\n';
    nPrefixLength = static_cast<uint8_t>(end - szPrefix);
}

CDataStreamSession::CDataStreamSession(uint32_t number) : m_nNumber(number) {}

CDataStreamSession::~CDataStreamSession()
{
    {
        // From here on the thread will not hand the session to the sender.
        std::lock_guard<std::mutex> guard(m_senderLock);
        m_bStop = true;
    }
    if (m_sender)
        m_sender->Remove(*this);  // waits at most for one pass that never blocks
    EndThread(10000, false);      // nothing to end when the thread never started
}

void CDataStreamSession::SetGreeting(std::string text)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_strGreeting = std::move(text);
}

void CDataStreamSession::SetResume(uint64_t after, bool replay)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_bResume = true;
    m_nResumeAfter = after;
    m_bReplaying = replay;
}

void CDataStreamSession::AddReplay(std::vector<SharedRecord> records)
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_bStop || m_bOverflow)
            return;
        for (SharedRecord& record : records) {
            m_nReplayBytes += record->strWire.size() + record->nPrefixLength;
            m_replay.push_back(std::move(record));
        }
    }
    if (!m_bDirty.exchange(true)) {
        if (CSessionSender* sender = m_pSender.load())
            sender->Wake(*this);
    }
}

void CDataStreamSession::EndReplay()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_bReplaying = false;
    }
    if (!m_bDirty.exchange(true)) {
        if (CSessionSender* sender = m_pSender.load())
            sender->Wake(*this);
    }
}

std::size_t CDataStreamSession::ReplayBacklogBytes() const
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_nReplayBytes;
}

void CDataStreamSession::Enqueue(const SharedRecord& record)
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_bOverflow || m_bStop)
            return;
        const std::size_t bytes = record->strWire.size();
        if (m_queue.size() >= kMaxQueuedRecords || m_nQueuedBytes + bytes > kMaxQueuedBytes) {
            m_bOverflow = true;
            std::vector<SharedRecord>().swap(m_queue);  // give the memory back at once
            m_nQueuedBytes = 0;
        } else {
            m_queue.push_back(record);
            m_nQueuedBytes += bytes;
        }
    }
    // One wake-up per pump: while one is coming, the records queued meanwhile ride along. An
    // overflow must reach the sender even then, so the session ends at once.
    if (m_bOverflow) {
        m_bDirty = true;
        if (CSessionSender* sender = m_pSender.load())
            sender->Wake(*this);
    } else if (!m_bDirty.exchange(true)) {
        if (CSessionSender* sender = m_pSender.load())
            sender->Wake(*this);
    }
}

void CDataStreamSession::BookDeviceIds(std::vector<uint32_t> numbers)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_booking.numbers = std::unordered_set<uint32_t>(numbers.begin(), numbers.end());
    m_booking.nMode = 0;
    ++m_nBookingVersion;
}

void CDataStreamSession::BookClasses(uint32_t mask)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_booking.nClassMask = mask;
    ++m_nBookingVersion;
}

bool CDataStreamSession::BookDeviceNames(const std::vector<std::string>& names)
{
    bool logRefusal = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // A name booked again books nothing new, so only new names count toward the bounds.
        std::unordered_set<std::string> added;
        std::size_t addedBytes = 0;
        for (const std::string& name : names) {
            if (m_booking.names.count(name) == 0 && added.insert(name).second)
                addedBytes += name.size();
        }
        if (m_booking.names.size() + added.size() <= kMaxBookedNames &&
            m_booking.nNameBytes + addedBytes <= kMaxBookedNameBytes) {
            m_booking.names.merge(added);
            m_booking.nNameBytes += addedBytes;
            m_booking.nMode = 1;
            ++m_nBookingVersion;
            return true;
        }
        logRefusal = !m_bBookingRefusalLogged;
        m_bBookingRefusalLogged = true;
    }
    if (logRefusal) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "Session %u: a booking of device names was refused, since the session would hold more than "
                      "%zu names or %zu bytes of them",
                      m_nNumber, kMaxBookedNames, kMaxBookedNameBytes);
        Log(line);
    }
    return false;
}

bool CDataStreamSession::IsBooked(const QueuedRecord& record) const
{
    const Booking& booking = m_threadBooking;
    if (booking.nClassMask != 0 && (booking.nClassMask & record.nClassBit) == 0)
        return false;
    if (booking.nMode == 0) {
        // Nothing booked means everything.
        if (booking.numbers.empty())
            return true;
        return booking.numbers.count(static_cast<uint32_t>(record.nDeviceId)) != 0;
    }
    return booking.names.count(record.strDeviceName) != 0;
}

bool CDataStreamSession::PrepareBatch()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Live records wait behind a replay that is still coming.
        const bool takeLive = !m_bReplaying && !m_queue.empty();
        if (!takeLive && m_replay.empty() && m_strGreeting.empty())
            return false;
        if (!m_replay.empty()) {
            m_batch.swap(m_replay);
            m_nReplayBytes = 0;
            if (takeLive)
                m_batch.insert(m_batch.end(), m_queue.begin(), m_queue.end());
        } else if (takeLive) {
            m_batch.swap(m_queue);
        }
        if (takeLive) {
            m_queue.clear();
            m_nQueuedBytes = 0;
        }
        m_greetingInFlight.swap(m_strGreeting);
        m_strGreeting.clear();
        if (m_nThreadBookingVersion != m_nBookingVersion) {
            m_threadBooking = m_booking;
            m_nThreadBookingVersion = m_nBookingVersion;
        }
    }

    // Everything queued since the last pass leaves in one gathered send straight from the
    // shared records; the bytes on the wire are the same as record by record.
    m_pieces.clear();
    if (!m_greetingInFlight.empty())
        m_pieces.push_back({m_greetingInFlight.data(), m_greetingInFlight.size()});
    m_sent.clear();
    m_nBatchBlocks = 0;
    const bool notify = m_pNotifyWindow != nullptr && m_pNotifyWindow->IsSet();
    for (const SharedRecord& record : m_batch) {
        if (m_bResume && record->nSequence <= m_nResumeAfter)
            continue;  // the client has it already
        if (!IsBooked(*record))
            continue;
        ++m_nBatchBlocks;
        if (m_bNumbered)
            m_pieces.push_back({record->szPrefix, record->nPrefixLength});
        m_pieces.push_back({record->strWire.data(), record->strWire.size()});
        if (notify)
            m_sent.push_back(record.get());
    }
    m_nPieceIndex = 0;
    m_nPieceOffset = 0;
    m_nLastProgress = GetTickCount32();
    m_bInFlight = true;
    return true;
}

CDataStreamSession::SendStep CDataStreamSession::SendSomeTls(ITlsChannel& tls)
{
    // Everything the pass took goes in writes of a few full TLS records each, never one a record
    // (the library would make a record, and a system call, of each block). They are staged a
    // few records at a time, not the whole pass at once: a pass can hold megabytes, and copying
    // it whole cost a fresh allocation, its page faults and the cache that the shared records,
    // which every other session reads next, were in; over TLS that made most of the cost.
    // A pass of more than one record leaves corked: the library writes each record on its own,
    // and uncorked each would be a segment of its own with its own trip through the stack.
    bool corked = false;
    const auto uncork = [&] {
        if (corked)
            SocketSetCorked(GetSocket(), false);
    };
    for (;;) {
        if (m_nTlsSent == m_tlsBatch.size()) {
            m_tlsBatch.clear();
            m_nTlsSent = 0;
            while (m_nPieceIndex < m_pieces.size() && m_tlsBatch.size() < kTlsStageBytes) {
                const ByteRange& piece = m_pieces[m_nPieceIndex];
                const std::size_t take = std::min(piece.length - m_nPieceOffset, kTlsStageBytes - m_tlsBatch.size());
                m_tlsBatch.append(piece.data + m_nPieceOffset, take);
                m_nPieceOffset += take;
                if (m_nPieceOffset == piece.length) {
                    ++m_nPieceIndex;
                    m_nPieceOffset = 0;
                }
            }
            if (m_tlsBatch.empty()) {
                uncork();
                return SendStep::kDone;
            }
            if (!corked && (m_tlsBatch.size() > kTlsRecordBytes || m_nPieceIndex < m_pieces.size())) {
                SocketSetCorked(GetSocket(), true);
                corked = true;
            }
        }
        std::size_t sent = 0;
        const TlsIo step = tls.Write(m_tlsBatch.data() + m_nTlsSent, m_tlsBatch.size() - m_nTlsSent, sent);
        if (sent > 0) {
            m_nTlsSent += sent;
            CountBytes(sent);
            m_nLastProgress = GetTickCount32();
        }
        if (step == TlsIo::kDone)
            continue;
        // Waiting for the peer's bytes (a key update) is waiting as for room: the sweep tries again.
        uncork();
        if (step == TlsIo::kWantWrite || step == TlsIo::kWantRead)
            return SendStep::kBlocked;
        return SendStep::kFailed;
    }
}

CDataStreamSession::SendStep CDataStreamSession::SendSome()
{
    if (ITlsChannel* tls = GetTls())
        return SendSomeTls(*tls);
    const SocketHandle socket = GetSocket();
    for (;;) {
        while (m_nPieceIndex < m_pieces.size() && m_pieces[m_nPieceIndex].length == m_nPieceOffset) {
            ++m_nPieceIndex;
            m_nPieceOffset = 0;
        }
        if (m_nPieceIndex == m_pieces.size())
            return SendStep::kDone;
        // The first piece starts where the last send stopped.
        const ByteRange first = m_pieces[m_nPieceIndex];
        m_pieces[m_nPieceIndex] = {first.data + m_nPieceOffset, first.length - m_nPieceOffset};
        const long sent = SocketSendPiecesNoWait(socket, &m_pieces[m_nPieceIndex], m_pieces.size() - m_nPieceIndex);
        m_pieces[m_nPieceIndex] = first;
        if (sent > 0) {
            CountBytes(static_cast<std::size_t>(sent));
            for (std::size_t left = static_cast<std::size_t>(sent); left > 0;) {
                const std::size_t rest = m_pieces[m_nPieceIndex].length - m_nPieceOffset;
                if (left < rest) {
                    m_nPieceOffset += left;
                    left = 0;
                } else {
                    left -= rest;
                    ++m_nPieceIndex;
                    m_nPieceOffset = 0;
                }
            }
            m_nLastProgress = GetTickCount32();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return SendStep::kFailed;
        return SendStep::kBlocked;  // the client's window is full
    }
}

void CDataStreamSession::CountBatch()
{
    m_nBlocksSent.fetch_add(m_nBatchBlocks, std::memory_order_relaxed);
    if (m_pFigures != nullptr)
        m_pFigures->AddSent(m_nBatchBlocks, 0);
    m_nBatchBlocks = 0;
}

void CDataStreamSession::CountBytes(std::size_t bytes)
{
    m_nBytesSent.fetch_add(bytes, std::memory_order_relaxed);
    if (m_pFigures != nullptr)
        m_pFigures->AddSent(0, bytes);
}

void CDataStreamSession::FinishBatch()
{
    for (const QueuedRecord* record : m_sent)
        m_pNotifyWindow->PostText(WM_DATA_SENT, record->strWire, static_cast<intptr_t>(m_nNumber));
    m_sent.clear();
    m_pieces.clear();
    m_greetingInFlight.clear();
    m_tlsBatch.clear();
    m_nTlsSent = 0;
    m_batch.clear();
    m_bInFlight = false;
    // A large burst should not pin its bookkeeping for the life of the session.
    if (m_batch.capacity() > 65536) {
        std::vector<SharedRecord>().swap(m_batch);
        std::vector<ByteRange>().swap(m_pieces);
    }
}

bool CDataStreamSession::Flush()
{
    if (!m_bInFlight && !PrepareBatch())
        return true;
    for (;;) {
        const SendStep step = SendSome();
        if (step != SendStep::kBlocked) {
            if (step == SendStep::kDone)
                CountBatch();
            FinishBatch();
            return step == SendStep::kDone;
        }
        const uint32_t waited = GetTickCount32() - m_nLastProgress;
        if (m_bStop || m_bOverflow || waited >= kSendTimeoutMs) {
            m_bSendTimedOut = waited >= kSendTimeoutMs;
            FinishBatch();
            return false;
        }
        const StreamWaitResult result = SocketWaitStream(GetSocket(), -1, true, kSendTimeoutMs - waited);
        if (result.peerGone && !result.writable) {
            m_bPeerGone = true;
            FinishBatch();
            return false;
        }
    }
}

CDataStreamSession::PumpResult CDataStreamSession::Pump(bool writable, bool peerGone)
{
    QV_CHECK_THREAD(m_senderThread, "CDataStreamSession::Pump");
    if (m_bOverflow || m_bStop)
        return End();
    // The client half-closed or went: a subscriber never sends, so either way it is leaving.
    if (peerGone) {
        m_bPeerGone = true;
        return End();
    }
    (void)writable;  // a send is tried either way; it simply stops short when there is no room
    // A few batches at most, so one busy session cannot starve the others of this thread; what
    // is queued after that has its own pump coming.
    for (int round = 0; round < 4; ++round) {
        if (!m_bInFlight) {
            // Cleared before the queue is taken: whatever is queued after this asks again.
            m_bDirty = false;
            if (!PrepareBatch())
                return PumpResult::kIdle;
        }
        const SendStep step = SendSome();
        if (step == SendStep::kFailed)
            return End();
        if (step == SendStep::kBlocked) {
            if (GetTickCount32() - m_nLastProgress >= kSendTimeoutMs) {
                m_bSendTimedOut = true;
                return End();
            }
            return PumpResult::kBlocked;
        }
        CountBatch();
        FinishBatch();
    }
    return PumpResult::kIdle;
}

CDataStreamSession::PumpResult CDataStreamSession::End()
{
    if (m_bInFlight)
        FinishBatch();
    if (m_bOverflow || m_bSendTimedOut)
        m_endReason = SessionEndReason::kNotReading;
    // Told before the state changes, so the line is there by the time anyone reaps the session.
    char line[160];
    if (m_bOverflow) {
        std::snprintf(line, sizeof line,
                      "Session %u ended: the client stopped reading and more than %zu records or %zu bytes waited",
                      m_nNumber, kMaxQueuedRecords, kMaxQueuedBytes);
        Log(line);
    } else if (m_bSendTimedOut) {
        std::snprintf(line, sizeof line, "Session %u ended: the client read nothing for %u ms", m_nNumber,
                      kSendTimeoutMs);
        Log(line);
    }
    m_nState = kSessionEnded;
    if (m_endSink)
        m_endSink();
    return PumpResult::kEnded;
}

int32_t CDataStreamSession::ThreadMain()
{
    m_nState = kSessionStreaming;
    SocketSetStreamOptions(GetSocket(), kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
    GetInfo();  // keeps the peer's address while the peer is still there to ask
    bool handedOver = false;
    {
        std::lock_guard<std::mutex> guard(m_senderLock);
        if (!m_bStop) {
            m_sender = CSessionSender::Acquire();
            handedOver = m_sender->Add(*this);
            if (handedOver)
                m_pSender = m_sender.get();
            else
                m_sender.reset();
        }
    }
    if (!handedOver) {
        m_nState = kSessionEnded;
        if (m_endSink)
            m_endSink();
    }

    // The sending happens elsewhere; this thread only answers the end command.
    for (;;) {
        const int32_t command = WaitCommand();
        ReplyCommand(0);
        if (command == 0)
            return 0;
    }
}

void CDataStreamSession::Log(const std::string& text)
{
    if (m_logSink)
        m_logSink(text);
}

bool CDataStreamSession::IsAlive()
{
    // No inactivity expiry: a session ends on a hang-up, a send stuck for kSendTimeoutMs or an
    // overflowing queue, so a quiet stream is a healthy subscriber with nothing booked arriving.
    const int32_t state = m_nState.load();
    return state != kSessionEnded && state != kSessionTimedOut;
}

SessionInfo CDataStreamSession::GetInfo()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_strPeerAddress.empty()) {
        GetPeerAddress(m_strPeerAddress);
        if (GetSocket() != kNoSocket)
            m_nPeerPort = SocketPeerPort(GetSocket());
    }
    return SessionInfo{m_strPeerAddress, m_nState.load()};
}

namespace {

// Sorted, so the same booking always reads the same.
template <typename Item, typename Set> std::string JoinSorted(const Set& items, std::string (*show)(const Item&))
{
    std::vector<Item> sorted(items.begin(), items.end());
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const Item& item : sorted)
        joined += (joined.empty() ? "" : ", ") + show(item);
    return joined;
}

std::string ShowNumber(const uint32_t& number)
{
    return std::to_string(number);
}

std::string ShowName(const std::string& name)
{
    return name;
}

}  // namespace

void CDataStreamSession::NoteTlsClient()
{
    // Read here, before the sender thread owns the channel: it is not to be shared with it.
    const ITlsChannel* tls = GetTls();
    std::string name = tls != nullptr ? tls->PeerName() : std::string();
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_bTls = tls != nullptr;
    m_strTlsClient = std::move(name);
}

SessionDetail CDataStreamSession::GetDetail()
{
    const SessionInfo info = GetInfo();
    SessionDetail detail;
    detail.nNumber = m_nNumber;
    detail.strAddress = info.strAddress;
    detail.bStreaming = info.nState == kSessionStreaming;
    detail.connectedSince = m_connectedSince;
    detail.nBlocksSent = m_nBlocksSent.load(std::memory_order_relaxed);
    detail.nBytesSent = m_nBytesSent.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(m_queueLock);
    detail.nPort = m_nPeerPort;
    detail.bTls = m_bTls;
    detail.strTlsClient = m_strTlsClient;
    if (m_booking.nMode == 0) {
        detail.strBooking =
            m_booking.numbers.empty() ? "all" : "devices " + JoinSorted<uint32_t>(m_booking.numbers, ShowNumber);
    } else {
        detail.strBooking =
            m_booking.names.empty() ? "nothing" : "names " + JoinSorted<std::string>(m_booking.names, ShowName);
    }
    if (m_booking.nClassMask != 0) {
        std::string classes;
        for (const EventClass eventClass : kAllEventClasses) {
            if ((m_booking.nClassMask & (uint32_t{1} << static_cast<unsigned>(eventClass))) != 0)
                classes += (classes.empty() ? "" : ", ") + std::string(EventClassName(eventClass));
        }
        detail.strBooking += "; classes " + classes;
    }
    return detail;
}

}  // namespace qv
