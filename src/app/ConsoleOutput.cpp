// Writing the bridge's console output without ever blocking on it.
#include "app/ConsoleOutput.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "app/ConsoleMessageTarget.h"

namespace qv {

// Drains the target's queue in one go. TakeLines appends, so the log lines come after text that
// was already pending.
void CConsoleOutput::Add(CConsoleMessageTarget& log)
{
    log.TakeLines(m_pending);
}

bool CConsoleOutput::WriteSome(std::string& error)
{
    // On Linux, where PIPE_BUF is 4096, 10000 pending bytes go out as 4096, 4096 and 1808 in three
    // calls if each write takes all it is given.
    const std::size_t length = m_pending.size() < PIPE_BUF ? m_pending.size() : PIPE_BUF;
    const ssize_t written = write(m_fd, m_pending.data(), length);
    if (written < 0) {
        // Nothing was written, so m_pending stays whole and the same bytes are offered again next
        // time.
        if (errno == EINTR || errno == EAGAIN)
            return true;
        error = std::string("standard output cannot be written: ") + std::strerror(errno);
        return false;
    }
    m_pending.erase(0, static_cast<std::size_t>(written));
    return true;
}

bool CConsoleOutput::Flush(int milliseconds, std::string& error)
{
    // One deadline for all rounds: each pass waits only for what remains of it, and setting the
    // wall clock does not move it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (HasPending()) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            return true;
        const timespec left{static_cast<time_t>(remaining.count() / 1000000000),
                            static_cast<long>(remaining.count() % 1000000000)};
        pollfd entry{m_fd, POLLOUT, 0};
        // ppoll swaps the mask and starts waiting as one step, so a signal cannot slip in between
        // the two.
        const int ready = ppoll(&entry, 1, &left, &m_waitMask);
        if (ready == 0)
            return true;
        if (ready < 0 && errno != EINTR) {
            error = std::string("cannot wait for standard output: ") + std::strerror(errno);
            return false;
        }
        if (ready > 0 && !WriteSome(error))
            return false;
        // Only EINTR gets here. True therefore does not mean that all is written; HasPending
        // tells.
        if (ready < 0)
            return true;
    }
    return true;
}

}  // namespace qv
