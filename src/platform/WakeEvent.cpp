// eventfd-based wake-up signal.
#include "platform/WakeEvent.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv {

CWakeEvent::CWakeEvent() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeEvent::~CWakeEvent()
{
    if (m_fd >= 0)
        close(m_fd);
}

void CWakeEvent::Signal()
{
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable: nothing is lost.
    [[maybe_unused]] const ssize_t written = write(m_fd, &one, sizeof one);
}

void CWakeEvent::Drain()
{
    uint64_t count;
    [[maybe_unused]] const ssize_t got = read(m_fd, &count, sizeof count);
}

}  // namespace qv
