// Service notes for the Log page.
#include "ui/ServiceNoteSink.h"

#include "platform/LocalTime.h"
#include "platform/WindowRef.h"
#include "service/Messages.h"

namespace qv {
namespace {

std::string Peer(const std::string& address, uint16_t port)
{
    return address + ":" + std::to_string(port);
}

}  // namespace

void CServiceNoteSink::Post(const std::string& note) const
{
    if (m_pWindow == nullptr || !m_pWindow->IsSet())
        return;
    // Stamped as the sources stamp their notes, so the pane reads in one time line.
    m_pWindow->PostText(WM_SERVICE_NOTE, FormatLocalTime(GetLocalTime(), "%H:%M:%S") + " " + note, 0);
}

void CServiceNoteSink::OnSessionOpened(const SessionDetail& session)
{
    Post("session " + std::to_string(session.nNumber) + " opened for " + Peer(session.strAddress, session.nPort));
}

void CServiceNoteSink::OnSessionEnded(const SessionDetail& session, SessionEndReason reason)
{
    Post("session " + std::to_string(session.nNumber) + " of " + Peer(session.strAddress, session.nPort) +
         " ended: " + SessionEndReasonName(reason) + " (" + std::to_string(session.nBlocksSent) + " blocks sent)");
}

void CServiceNoteSink::OnSessionNote(uint32_t /*session*/, const std::string& text)
{
    Post(text);
}

void CServiceNoteSink::OnConnectionRefused(const std::string& address, uint16_t port, RefusalReason reason)
{
    Post("connection from " + Peer(address, port) + " refused: " + RefusalReasonName(reason));
}

void CServiceNoteSink::OnSourceStateChanged(const SourceStateSnapshot&, const SourceStateSnapshot& now)
{
    std::string note = std::string("source: ") + SourceStateName(now.state);
    if (!now.strReason.empty())
        note += " (" + now.strReason + ")";
    Post(note);
}

}  // namespace qv
