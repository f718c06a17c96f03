// One subscriber's queue, booking filter and sending thread.
#include "service/DataStreamSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <sched.h>

#include "platform/Tick.h"
#include "service/Messages.h"

namespace qv {

CDataStreamSession::CDataStreamSession(uint32_t number) : m_nNumber(number) {}

CDataStreamSession::~CDataStreamSession()
{
    // The thread watches the wake signal wherever it waits, a full send buffer included, so the
    // end command is answered at once even when the client stopped reading.
    m_bStop = true;
    m_wake.Signal();
    SendCommand(0);  // fails at once when the thread never started
    StopThread(10000, false);
}

void CDataStreamSession::SetGreeting(std::string text)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_strGreeting = std::move(text);
}

void CDataStreamSession::Enqueue(const SharedRecord& record)
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_bOverflow || m_bStop)
            return;
        const std::size_t bytes = record->strText.size() + 2;
        if (m_queue.size() >= kMaxQueuedRecords || m_nQueuedBytes + bytes > kMaxQueuedBytes) {
            m_bOverflow = true;
            std::vector<SharedRecord>().swap(m_queue);  // give the memory back at once
            m_nQueuedBytes = 0;
        } else {
            m_queue.push_back(record);
            m_nQueuedBytes += bytes;
        }
    }
    // Only a sleeping thread needs the system call; a busy one finds the record on its next pass.
    if (m_bOverflow || m_bSleeping.exchange(false))
        m_wake.Signal();
}

void CDataStreamSession::BookDeviceIds(std::vector<uint32_t> numbers)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_booking.numbers = std::move(numbers);
    m_booking.nMode = 0;
    ++m_nBookingVersion;
}

void CDataStreamSession::BookDeviceNames(const std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_booking.names.insert(m_booking.names.end(), names.begin(), names.end());
    m_booking.nMode = 1;
    ++m_nBookingVersion;
}

bool CDataStreamSession::IsBooked(const MetadataRecord& record) const
{
    const Booking& booking = m_threadBooking;
    if (booking.nMode == 0) {
        // Nothing booked means everything.
        if (booking.numbers.empty())
            return true;
        const uint32_t number = static_cast<uint32_t>(record.nDeviceId);
        return std::find(booking.numbers.begin(), booking.numbers.end(), number) != booking.numbers.end();
    }
    return std::find(booking.names.begin(), booking.names.end(), record.strDeviceName) != booking.names.end();
}

bool CDataStreamSession::Flush()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.empty() && m_strGreeting.empty())
            return true;
        m_batch.swap(m_queue);
        m_nQueuedBytes = 0;
        m_greetingInFlight.swap(m_strGreeting);
        m_strGreeting.clear();
        if (m_nThreadBookingVersion != m_nBookingVersion) {
            m_threadBooking = m_booking;
            m_nThreadBookingVersion = m_nBookingVersion;
        }
    }

    // Everything queued since the last pass leaves in one gathered send straight from the
    // shared records; the bytes on the wire are the same as record by record.
    static constexpr char kLineEnd[] = "\r\n";
    m_pieces.clear();
    if (!m_greetingInFlight.empty())
        m_pieces.push_back({m_greetingInFlight.data(), m_greetingInFlight.size()});
    m_sent.clear();
    const bool notify = m_pNotifyWindow != nullptr && m_pNotifyWindow->IsSet();
    for (const SharedRecord& record : m_batch) {
        if (!IsBooked(*record))
            continue;
        m_pieces.push_back({record->strText.data(), record->strText.size()});
        m_pieces.push_back({kLineEnd, 2});
        if (notify)
            m_sent.push_back(record.get());
    }
    const bool sent = m_pieces.empty() || SendBatch();
    for (const MetadataRecord* record : m_sent)
        m_pNotifyWindow->PostText(WM_DATA_SENT, record->strText + "\r\n", static_cast<intptr_t>(m_nNumber));
    m_sent.clear();
    m_pieces.clear();
    m_greetingInFlight.clear();
    m_batch.clear();
    // A large burst should not pin its bookkeeping for the life of the session.
    if (m_batch.capacity() > 65536) {
        std::vector<SharedRecord>().swap(m_batch);
        std::vector<ByteRange>().swap(m_pieces);
    }
    return sent;
}

bool CDataStreamSession::SendBatch()
{
    const SocketHandle socket = GetSocket();
    std::size_t index = 0;   // the first piece not yet sent whole
    std::size_t offset = 0;  // bytes of it already sent
    uint32_t lastProgress = GetTickCount32();
    for (;;) {
        while (index < m_pieces.size() && m_pieces[index].length == offset) {
            ++index;
            offset = 0;
        }
        if (index == m_pieces.size())
            return true;
        // The first piece starts where the last send stopped.
        const ByteRange first = m_pieces[index];
        m_pieces[index] = {first.data + offset, first.length - offset};
        const long sent = SocketSendPiecesNoWait(socket, &m_pieces[index], m_pieces.size() - index);
        m_pieces[index] = first;
        if (sent > 0) {
            for (std::size_t left = static_cast<std::size_t>(sent); left > 0;) {
                const std::size_t rest = m_pieces[index].length - offset;
                if (left < rest) {
                    offset += left;
                    left = 0;
                } else {
                    left -= rest;
                    ++index;
                    offset = 0;
                }
            }
            lastProgress = GetTickCount32();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The client's window is full. Waiting is bounded, and the stop signal still gets through.
        if (m_bStop || m_bOverflow)
            return false;
        const uint32_t waited = GetTickCount32() - lastProgress;
        if (waited >= kSendTimeoutMs) {
            m_bSendTimedOut = true;
            return false;
        }
        const StreamWaitResult result = SocketWaitStream(socket, m_wake.Fd(), true, kSendTimeoutMs - waited);
        if (result.woken)
            m_wake.Drain();
        if (result.peerGone && !result.writable) {
            m_bPeerGone = true;
            return false;
        }
    }
}

void CDataStreamSession::WaitForWork()
{
    m_bSleeping = true;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_queue.empty() || !m_strGreeting.empty() || m_bStop || m_bOverflow) {
            m_bSleeping = false;
            return;
        }
    }
    // Sleeps until a record or the stop arrives, or the client goes away; nothing is read.
    const StreamWaitResult result = SocketWaitStream(GetSocket(), m_wake.Fd(), false, kInfinite);
    m_bSleeping = false;
    if (result.woken)
        m_wake.Drain();
    if (result.peerGone)
        m_bPeerGone = true;
}

int32_t CDataStreamSession::ThreadMain()
{
    m_nState = kSessionStreaming;
    m_nActivityStamp = 0;
    // A woken sender must not preempt the source that woke it: it would send one record at a
    // time, a wake-up and a system call per record and subscriber. Batch scheduling lets the
    // source run on, and the sender then takes everything queued meanwhile in one send.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    SocketSetStreamOptions(GetSocket(), kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
    GetInfo();  // keeps the peer's address while the peer is still there to ask
    for (;;) {
        if (!Flush() || m_bStop || m_bOverflow)
            break;
        WaitForWork();
        if (m_bPeerGone)
            break;
    }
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
    const uint32_t stamp = m_nActivityStamp.load();
    if (stamp != 0 && GetTickCount32() - stamp > 60000)
        m_nState = kSessionTimedOut;
    const int32_t state = m_nState.load();
    return state != kSessionEnded && state != kSessionTimedOut;
}

SessionInfo CDataStreamSession::GetInfo()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_strPeerAddress.empty())
        GetPeerAddress(m_strPeerAddress);
    return SessionInfo{m_strPeerAddress, m_nState.load()};
}

}  // namespace qv
