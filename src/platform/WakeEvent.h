// A wake-up signal that a poll() can wait on together with a socket.
#pragma once

namespace qv {

class CWakeEvent {
public:
    CWakeEvent();
    ~CWakeEvent();
    CWakeEvent(const CWakeEvent&) = delete;
    CWakeEvent& operator=(const CWakeEvent&) = delete;

    // Thread safe. Makes the descriptor readable until Drain().
    void Signal();
    // Waiting thread only.
    void Drain();
    // The descriptor to poll for reading; -1 when it could not be created.
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace qv
