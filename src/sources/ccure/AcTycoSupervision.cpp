// The CCure source's status, looked after at every pass of the worker: the first log-in's
// time-outs and refusals, which give up for good, and a host lost after a log-in, which is tried
// again with growing pauses.
#include "sources/ccure/AcTycoConnector.h"

#include <algorithm>
#include <utility>

namespace qv {
namespace {

// What the library's connection status says, for the operator.
std::string HostStatusText(int32_t status)
{
    switch (status) {
    case net::kNetHostUnknown:
        return "unknown host name";
    case net::kNetHostUndefined:
        return "no host address set";
    case net::kNetNotConnected:
        return "no connection (refused, or the host went away)";
    case net::kNetNotResponding:
        return "the host does not respond";
    case net::kNetNetworkDown:
        return "the network is down";
    default:
        return "connection status " + std::to_string(status);
    }
}

}  // namespace

void CAcTycoConnector::RunPass()
{
    // Records flow only over an accepted hello; the status below is looked after regardless.
    if (IsHelloAccepted())
        m_records.Deliver(kTycoPassMs);
    if (m_pService == nullptr)
        return;
    // Under the shutdown lock, so a pass cannot overwrite the stopped status that Shutdown sets,
    // nor open the library again after it.
    std::lock_guard<std::mutex> shutdown(m_shutdownLock);
    if (m_bShutDown)
        return;
    if (m_bFailed) {
        // Said again at every pass: the start of the source sets its own status after the
        // connector's start, which a quick failure may precede.
        m_pService->SetSourceStatus(kSourceTimedOut);
        return;
    }
    const LinkView view = TakeLinkView();
    const uint32_t now = m_tick();
    if (m_bRecovering || (view.bHostLost && view.bEverLoggedIn)) {
        RecoverPass(view, now);
        return;
    }
    if (view.bHostLost) {
        Fail(SourceState::kHostUnreachable, "cannot reach " + view.strHost + ": " + HostStatusText(view.nHostStatus));
        return;
    }
    if (view.bHelloRefused) {
        Fail(SourceState::kLoginRefused, "the host refused the connection (check the API password)");
        return;
    }
    if (!view.bHelloAccepted) {
        if (now - m_nLogInAt > kTycoLoginTimeoutMs)
            Fail(SourceState::kHostUnreachable, view.strHost + " did not answer within 10 s");
        return;
    }
    if (m_pService->GetSourceStatus() == kSourceConnected)
        return;
    if (view.bLoggedIn) {
        m_pService->SetSourceStatus(kSourceConnected);
        SetState(SourceState::kLoggedIn, view.strHost);
    } else if (!m_bTimerStarted) {
        m_bTimerStarted = true;
        m_nTimerStart = now;
    } else if (now - m_nTimerStart > kTycoLoginTimeoutMs) {
        // Not final: a check answered before the supervision stops the source still logs in.
        m_pService->SetSourceStatus(kSourceTimedOut);
        SetState(SourceState::kLoginRefused,
                 "no CCure800 operator log-in succeeded within 10 s: " + LoginFailure(view));
    } else {
        m_pService->SetSourceStatus(kSourceWaiting);
    }
}

CAcTycoConnector::LinkView CAcTycoConnector::TakeLinkView()
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    LinkView view;
    view.bHelloAccepted = m_pConnectInfo->m_bHelloAccepted;
    view.bHelloRefused = m_bHelloRefused;
    const CUserInfo* current = m_pConnectInfo->m_pCurrentUser;
    view.bLoggedIn = current != nullptr && current->m_bLoggedIn;
    view.bHostLost = std::exchange(m_bHostLost, false);
    view.nHostStatus = m_nHostStatus;
    view.bUserListComplete = m_bUserListComplete;
    view.bUserKnown = m_pConnectInfo->FindUserByName(m_strUserName) != nullptr;
    view.strRefusal = m_strRefusal;
    view.strHost = m_pConnectInfo->m_strHostAddress;
    view.strUserName = m_strUserName;
    view.bEverLoggedIn = m_bEverLoggedIn;
    return view;
}

std::string CAcTycoConnector::LoginFailure(const LinkView& view)
{
    if (!view.strRefusal.empty())
        return view.strRefusal;
    if (view.bUserListComplete && !view.bUserKnown)
        return "the host has no operator named '" + view.strUserName + "'";
    if (!view.bUserListComplete)
        return "the host did not send its operator list";
    return "the host did not answer the password check";
}

void CAcTycoConnector::Fail(SourceState state, const std::string& reason)
{
    m_bFailed = true;
    m_pService->SetSourceStatus(kSourceTimedOut);
    SetState(state, reason);
}

void CAcTycoConnector::ForgetConnection()
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    m_pConnectInfo->m_bHelloAccepted = false;
    m_bHelloRefused = false;
    m_bUserListComplete = false;
    m_bLoginPending = false;
    m_strRefusal.clear();
    // The host will send the lists again; a card entry waiting for its person stays queued.
    m_pConnectInfo->ClearUsers();
    m_pConnectInfo->ClearDoors();
    m_pConnectInfo->ClearInputs();
    m_pConnectInfo->ClearEvents();
}

void CAcTycoConnector::ScheduleRetry(const std::string& host, const std::string& what, uint32_t now)
{
    m_bAttempting = false;
    m_nRetryDelayMs = m_nRetryDelayMs == 0 ? kTycoFirstRetryMs : std::min(m_nRetryDelayMs * 2, kTycoLongestRetryMs);
    m_nRetryAt = now + m_nRetryDelayMs;
    const std::string reason = what + " " + host + "; trying again in " + std::to_string(m_nRetryDelayMs / 1000) + " s";
    SetState(SourceState::kHostUnreachable, reason);
    LogNote(reason);
}

void CAcTycoConnector::RecoverPass(const LinkView& view, uint32_t now)
{
    if (!m_bRecovering) {
        // The host went away under a logged-in operator: the stream resumes once it is back.
        m_bRecovering = true;
        m_nRetryDelayMs = 0;
        ForgetConnection();
        m_pService->SetSourceStatus(kSourceStarted);
        ScheduleRetry(view.strHost, "lost the connection to", now);
        return;
    }
    if (view.bHostLost) {
        ForgetConnection();
        ScheduleRetry(view.strHost, "cannot reach", now);
        return;
    }
    if (!m_bAttempting) {
        if (static_cast<int32_t>(now - m_nRetryAt) < 0)
            return;
        m_bAttempting = true;
        m_nAttemptAt = now;
        m_bReopened = true;
        LogIn();  // a new connection, as at the start; the hello's answer comes later
        SetState(SourceState::kHostUnreachable, "connecting to " + view.strHost + " again");
        return;
    }
    if (view.bHelloRefused) {
        Fail(SourceState::kLoginRefused, "the host refused the connection (check the API password)");
        return;
    }
    if (view.bLoggedIn) {
        m_bRecovering = false;
        m_bAttempting = false;
        m_nRetryDelayMs = 0;
        m_pService->SetSourceStatus(kSourceConnected);
        SetState(SourceState::kLoggedIn, view.strHost);
        LogNote("the connection to " + view.strHost + " is back");
        return;
    }
    if (view.bHelloAccepted) {
        // The operator logged in before; refusing now is the host's answer, not a lost host.
        if (!view.strRefusal.empty() || (view.bUserListComplete && !view.bUserKnown)) {
            Fail(SourceState::kLoginRefused, LoginFailure(view));
            return;
        }
        TryLogin();
    }
    if (now - m_nAttemptAt > kTycoLoginTimeoutMs) {
        ForgetConnection();
        ScheduleRetry(view.strHost, "no log-in from", now);
    }
}

}  // namespace qv
