// Readiness of many sockets at once, so that one thread can serve the connections of many sessions.
#pragma once

#include <cstdint>

#include "platform/Socket.h"

namespace qv {

class CPoller {
public:
    CPoller();
    ~CPoller();
    CPoller(const CPoller&) = delete;
    CPoller& operator=(const CPoller&) = delete;

    bool IsValid() const { return m_fd >= 0; }

    // Thread safe. Watches `socket` for the peer going away and, with `wantWritable`, for room to
    // send; nothing the peer sends is reported, since it is never read. `key` comes back with each
    // event on it.
    bool Add(SocketHandle socket, uint64_t key, bool wantWritable);
    bool Modify(SocketHandle socket, uint64_t key, bool wantWritable);
    // Thread safe. No event for `socket` is reported by a Wait that starts after this.
    void Remove(SocketHandle socket);
    // Thread safe. Watches a descriptor (a wake-up signal) for being readable.
    bool AddReadable(int fd, uint64_t key);

    struct Event {
        uint64_t key;
        bool readable;
        bool writable;
        bool peerGone;  // the peer closed or reset, or the connection failed
    };
    // One waiting thread. Up to `capacity` events; 0 on time-out or interruption. A time-out of
    // 0xFFFFFFFF waits without limit.
    int Wait(Event* events, int capacity, uint32_t milliseconds);

private:
    int m_fd;
};

}  // namespace qv
