// epoll-based readiness of many sockets.
#include "platform/Poller.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace qv {

namespace {

uint32_t StreamMask(bool wantWritable)
{
    // Level-triggered: a socket still full or a peer still gone is reported again on the next
    // wait, so no readiness is lost between a send that stopped short and the next wait.
    return EPOLLRDHUP | (wantWritable ? EPOLLOUT : 0u);
}

}  // namespace

CPoller::CPoller() : m_fd(epoll_create1(EPOLL_CLOEXEC)) {}

CPoller::~CPoller()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CPoller::Add(SocketHandle socket, uint64_t key, bool wantWritable)
{
    epoll_event event{};
    event.events = StreamMask(wantWritable);
    event.data.u64 = key;
    return epoll_ctl(m_fd, EPOLL_CTL_ADD, socket, &event) == 0;
}

bool CPoller::Modify(SocketHandle socket, uint64_t key, bool wantWritable)
{
    epoll_event event{};
    event.events = StreamMask(wantWritable);
    event.data.u64 = key;
    return epoll_ctl(m_fd, EPOLL_CTL_MOD, socket, &event) == 0;
}

void CPoller::Remove(SocketHandle socket)
{
    epoll_event unused{};
    epoll_ctl(m_fd, EPOLL_CTL_DEL, socket, &unused);
}

bool CPoller::AddReadable(int fd, uint64_t key)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

int CPoller::Wait(Event* events, int capacity, uint32_t milliseconds)
{
    constexpr int kBatch = 256;
    epoll_event ready[kBatch];
    const int timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
    const int count = epoll_wait(m_fd, ready, capacity < kBatch ? capacity : kBatch, timeout);
    if (count <= 0)
        return 0;  // time-out, or EINTR: the caller simply waits again
    for (int i = 0; i < count; ++i) {
        const uint32_t mask = ready[i].events;
        events[i].key = ready[i].data.u64;
        events[i].readable = (mask & EPOLLIN) != 0;
        events[i].writable = (mask & EPOLLOUT) != 0;
        events[i].peerGone = (mask & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    }
    return count;
}

}  // namespace qv
