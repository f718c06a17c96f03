// Accept loop, responder bookkeeping, start and stop of the listener.
#include "service/TCPService.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace qv {

namespace {
// After a failed accept (out of descriptors, say) the socket stays readable; this pause keeps
// the loop from spinning until the condition clears.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(10);
}  // namespace

CTCPService::~CTCPService()
{
    StopListener();
}

bool CTCPService::StartListener()
{
    // A running accept loop owns the listening socket; replacing it under the loop would leave
    // the service deaf.
    if (CVoThread::IsRunning())
        return false;
    // The longest queue the system allows: a burst of connects must not wait for TCP's retry.
    if (m_bPlain && !m_listener.Listen(m_nPort, SocketMaxBacklog()))
        return false;
    const bool tls = m_nTlsPort != 0 && m_pTlsServer;
    if ((tls && !m_tlsListener.Listen(m_nTlsPort, SocketMaxBacklog())) || (!m_bPlain && !tls) || !StartThread()) {
        m_listener.Close();
        m_tlsListener.Close();
        return false;
    }
    return true;
}

void CTCPService::SetTlsListener(int32_t port, std::shared_ptr<ITlsServer> server, TlsNote failed, TlsNote warning)
{
    m_nTlsPort = port;
    m_tlsFailed = std::move(failed);
    m_tlsWarning = std::move(warning);
    ReplaceTlsServer(std::move(server));
}

int64_t CTCPService::GetTlsNotAfter()
{
    std::lock_guard<std::mutex> guard(m_tlsLock);
    return m_pTlsServer && m_nTlsPort != 0 ? m_pTlsServer->NotAfter() : 0;
}

std::string CTCPService::GetTlsSubject()
{
    std::lock_guard<std::mutex> guard(m_tlsLock);
    return m_pTlsServer && m_nTlsPort != 0 ? m_pTlsServer->Subject() : std::string();
}

void CTCPService::WarnOfExpiry()
{
    constexpr int64_t kDay = 24 * 3600;
    constexpr int64_t kWarnDays = 30;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (m_tlsListener.GetSocket() == kNoSocket || now < m_nNextExpiryCheck)
        return;
    std::string subject;
    int64_t end = 0;
    {
        std::lock_guard<std::mutex> guard(m_tlsLock);
        if (!m_pTlsServer)
            return;
        subject = m_pTlsServer->Subject();
        end = m_pTlsServer->NotAfter();
    }
    if (end - now > kWarnDays * kDay) {
        // Nothing to say until the warning's first day; a reload meanwhile is seen within the hour.
        m_nNextExpiryCheck = now + 3600;
        return;
    }
    m_nNextExpiryCheck = now + kDay;
    if (!m_tlsWarning)
        return;
    if (end <= now)
        m_tlsWarning("the TLS certificate " + subject + " has expired: clients that check it refuse the service");
    else
        m_tlsWarning("the TLS certificate " + subject + " expires in " + std::to_string((end - now + kDay - 1) / kDay) +
                     " days: renew it and send SIGHUP");
}

void CTCPService::ReplaceTlsServer(std::shared_ptr<ITlsServer> server)
{
    std::lock_guard<std::mutex> guard(m_tlsLock);
    m_pTlsServer = std::move(server);
}

void CTCPService::StopListener()
{
    EndThread(10000, true);
    // Requests still being read would otherwise hold the stop for as long as their clients like;
    // one being answered is still waited for.
    for (const auto& responder : m_responders)
        responder->Abort();
    ReapResponders();
    JoinResponders();
}

int32_t CTCPService::ThreadMain()
{
    for (;;) {
        m_figures.AcceptPass();
        AcceptPass();
        WarnOfExpiry();
        OnIdle();
        ReapResponders();
        if (PeekCommand(nullptr)) {
            const int32_t command = WaitCommand();
            ReplyCommand(0);
            if (command == 0) {
                ReapResponders();
                m_listener.Close();
                m_tlsListener.Close();
                return 0;
            }
        }
    }
}

void CTCPService::AcceptPass()
{
    if (m_tlsListener.GetSocket() == kNoSocket) {
        if (m_listener.WaitReadable(kAcceptPassMs))
            AcceptOne(m_listener, false);
        return;
    }
    if (m_listener.GetSocket() == kNoSocket) {
        if (m_tlsListener.WaitReadable(kAcceptPassMs))
            AcceptOne(m_tlsListener, true);
        return;
    }
    const SocketHandle sockets[2] = {m_listener.GetSocket(), m_tlsListener.GetSocket()};
    bool readable[2] = {false, false};
    if (SocketWaitReadableAny(sockets, readable, 2, kAcceptPassMs) <= 0)
        return;
    if (readable[0])
        AcceptOne(m_listener, false);
    if (readable[1])
        AcceptOne(m_tlsListener, true);
}

void CTCPService::AcceptOne(CNetHelper& listener, bool tls)
{
    uint32_t peer = 0;
    uint16_t peerPort = 0;
    const SocketHandle socket = SocketAccept(listener.GetSocket(), peer, &peerPort);
    if (socket == kNoSocket) {
        std::this_thread::sleep_for(kAcceptFailurePause);
        return;
    }
    if (!IsAllowed(peer)) {
        SocketClose(socket);
        Refuse(peer, peerPort, RefusalReason::kDeniedAddress);
        return;
    }
    if (m_responders.size() >= kMaxUnservedConnections) {
        ReapResponders();
        if (m_responders.size() >= kMaxUnservedConnections) {
            // Counted first: whoever sees the close sees the count.
            m_figures.Refused(RefusalReason::kBusy);
            SocketClose(socket);
            OnRefused(peer, peerPort, RefusalReason::kBusy);
            return;
        }
    }
    std::unique_ptr<CTCPResponder> responder = CreateResponder();
    if (!responder) {
        SocketClose(socket);
        return;
    }
    responder->Attach(socket);
    if (tls) {
        std::shared_ptr<ITlsServer> server;
        {
            std::lock_guard<std::mutex> guard(m_tlsLock);
            server = m_pTlsServer;
        }
        // Never served in clear on the encrypted port.
        if (!server)
            return;
        // The service outlives its responders: it joins them before it goes.
        responder->SetTls(std::move(server), [this](TlsFailure failure, const std::string& line) {
            m_tlsFailures[static_cast<std::size_t>(failure)].fetch_add(1, std::memory_order_relaxed);
            if (m_tlsFailed)
                m_tlsFailed(line);
        });
    }
    // A responder whose thread never started would count as alive for ever; drop it (and so
    // close the connection) at once instead.
    if (!responder->StartThread())
        return;
    m_responders.push_back(std::move(responder));
}

void CTCPService::Refuse(uint32_t address, uint16_t port, RefusalReason reason)
{
    m_figures.Refused(reason);
    OnRefused(address, port, reason);
}

void CTCPService::ReapResponders()
{
    for (std::size_t i = m_responders.size(); i-- > 0;) {
        if (!m_responders[i]->IsAlive())
            m_responders.erase(m_responders.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void CTCPService::JoinResponders()
{
    while (!m_responders.empty()) {
        CTCPResponder& responder = *m_responders.back();
        responder.WaitThread();
        responder.StopThread(0, true);
        m_responders.pop_back();
    }
}

}  // namespace qv
