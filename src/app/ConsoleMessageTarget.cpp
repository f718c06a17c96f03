// Queued log notifications for a console.
#include "app/ConsoleMessageTarget.h"

#include <fcntl.h>
#include <unistd.h>

#include "service/Messages.h"

namespace qv {

CConsoleMessageTarget::CConsoleMessageTarget(std::size_t maxQueued) : m_nMaxQueued(maxQueued)
{
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
}

CConsoleMessageTarget::~CConsoleMessageTarget()
{
    for (int fd : m_wake) {
        if (fd >= 0)
            close(fd);
    }
}

bool CConsoleMessageTarget::Post(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if ((message != WM_CALLBACK_DATA && message != WM_DATA_SENT) || wParam == 0)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.size() >= m_nMaxQueued) {
        ++m_nDropped;
        return false;
    }
    m_queue.push_back({message, std::unique_ptr<char[]>(reinterpret_cast<char*>(wParam)), lParam});
    // One byte per empty-to-waiting change is enough; a full pipe already wakes the reader.
    if (m_queue.size() == 1 && m_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = write(m_wake[1], &byte, 1);
    }
    return true;
}

void CConsoleMessageTarget::TakeLines(std::string& out)
{
    // Emptied before the queue is taken: a post that lands in between leaves its byte behind and
    // costs one spurious wake, never a notification left waiting unseen.
    if (m_wake[0] >= 0) {
        char sink[64];
        while (read(m_wake[0], sink, sizeof sink) > 0) {
        }
    }
    std::deque<Notification> taken;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        taken.swap(m_queue);
        dropped = m_nDropped;
        m_nDropped = 0;
    }
    for (const Notification& notification : taken)
        out += FormatLine(notification.message, notification.text.get(), notification.lParam);
    if (dropped > 0)
        out += std::to_string(dropped) + " log line" + (dropped == 1 ? "" : "s") +
               " dropped: the output did not keep up\n";
}

std::string CConsoleMessageTarget::FormatLine(uint32_t message, const char* text, intptr_t lParam)
{
    std::string body = text;
    // A block goes to its client with CR LF after it; on a console that is just the end of a line.
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    if (body.empty() || body.back() != '\n')
        body += '\n';
    if (message != WM_DATA_SENT)
        return body;
    if (lParam == 0)
        return "not sent, no subscriber:\n" + body;
    return "sent to session " + std::to_string(static_cast<uint32_t>(lParam)) + ":\n" + body;
}

}  // namespace qv
