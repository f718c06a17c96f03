// inotify-based folder watch.
#include "platform/FolderWatch.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qv {

CFolderWatch::CFolderWatch() = default;

CFolderWatch::~CFolderWatch()
{
    Close();
}

void CFolderWatch::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_nWatch = -1;
}

bool CFolderWatch::Watch(const std::string& folder)
{
    Close();
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return false;
    constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    m_nWatch = inotify_add_watch(m_fd, folder.c_str(), kMask);
    if (m_nWatch < 0) {
        Close();
        return false;
    }
    return true;
}

CFolderWatch::WaitResult CFolderWatch::Wait(uint32_t milliseconds)
{
    pollfd entries[2] = {{m_wake.Fd(), POLLIN, 0}, {m_fd, POLLIN, 0}};
    const nfds_t count = m_fd >= 0 ? 2 : 1;
    const int ready = poll(entries, count, static_cast<int>(milliseconds));
    if (ready <= 0)
        return ready < 0 && errno == EINTR ? WaitResult::kWoken : WaitResult::kTimedOut;
    if (entries[0].revents != 0) {
        m_wake.Drain();
        return WaitResult::kWoken;
    }
    // Only that something changed matters, not what: the reader looks at its file anyway.
    alignas(inotify_event) char buffer[4096];
    bool lapsed = false;
    for (;;) {
        const ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                lapsed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (lapsed)
        Close();  // the caller watches again once the folder is back
    return WaitResult::kChanged;
}

}  // namespace qv
