// The service's events in words.
#include "app/ServiceEventLog.h"

namespace qv {
namespace {

std::string Peer(const std::string& address, uint16_t port)
{
    return address + ":" + std::to_string(port);
}

std::string Sent(const SessionDetail& session)
{
    return std::to_string(session.nBlocksSent) + (session.nBlocksSent == 1 ? " block, " : " blocks, ") +
           std::to_string(session.nBytesSent) + " bytes sent";
}

std::string StateText(const SourceStateSnapshot& state)
{
    std::string text = SourceStateName(state.state);
    if (!state.strReason.empty())
        text += ": " + state.strReason;
    return text;
}

}  // namespace

void CServiceEventLog::OnSessionOpened(const SessionDetail& session)
{
    m_log.Write(LogLevel::kInfo, "session " + std::to_string(session.nNumber) + " opened for " +
                                     Peer(session.strAddress, session.nPort) + ", booking " + session.strBooking);
}

void CServiceEventLog::OnSessionEnded(const SessionDetail& session, SessionEndReason reason)
{
    const std::string text = "session " + std::to_string(session.nNumber) + " of " +
                             Peer(session.strAddress, session.nPort) + " " +
                             (reason == SessionEndReason::kNotReading ? "dropped: " : "closed: ") +
                             SessionEndReasonName(reason) + " (" + Sent(session) + ")";
    if (reason == SessionEndReason::kNotReading)
        m_log.WriteLimited(LogLevel::kWarning, "not reading " + session.strAddress, text);
    else
        m_log.Write(LogLevel::kInfo, text);
}

void CServiceEventLog::OnConnectionRefused(const std::string& address, uint16_t port, RefusalReason reason)
{
    m_log.WriteLimited(LogLevel::kWarning, std::string("refused ") + RefusalReasonName(reason) + " " + address,
                       "refused a connection from " + Peer(address, port) + ": " + RefusalReasonName(reason));
}

void CServiceEventLog::OnSourceStateChanged(const SourceStateSnapshot& before, const SourceStateSnapshot& now)
{
    std::string text = "source: " + StateText(now);
    if (before.state != now.state)
        text += std::string(" (was ") + SourceStateName(before.state) + ")";
    m_log.WriteLimited(StateLevel(now.state), "source " + StateText(now), text);
}

LogLevel CServiceEventLog::StateLevel(SourceState state)
{
    switch (state) {
    case SourceState::kFolderMissing:
    case SourceState::kFileUnreadable:
    case SourceState::kLoginRefused:
    case SourceState::kHostUnreachable:
        return LogLevel::kError;
    case SourceState::kStopped:
    case SourceState::kReading:
    case SourceState::kWaitingForFile:
    case SourceState::kLoggingIn:
    case SourceState::kLoggedIn:
        break;
    }
    return LogLevel::kInfo;
}

void CServiceEventLog::OnSessionNote(uint32_t /*session*/, const std::string& text)
{
    m_log.Write(LogLevel::kWarning, text);
}

void CServiceEventLog::OnRecordKeepingFault(const std::string& text)
{
    m_log.Write(LogLevel::kWarning, text);
}

}  // namespace qv
