// A stand-in for systemd's notification socket: a unix datagram socket that a test binds in a
// scratch folder and hands to the program under test as NOTIFY_SOCKET.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

class NotifyListener {
public:
    // Binds `path` (which must not exist yet).
    explicit NotifyListener(const std::string& path);
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool Bound() const { return m_socket >= 0; }
    const std::string& Path() const { return m_path; }

    // Waits at most `milliseconds` for the next datagram; empty when none came. A datagram holds
    // one or more assignments, one a line ("READY=1\nSTATUS=...").
    std::string Receive(int milliseconds);
    // Takes datagrams until one has a line starting with `prefix`, for at most `milliseconds`;
    // that line, or empty. Every datagram taken is added to `seen` when given.
    std::string WaitForLine(const std::string& prefix, int milliseconds, std::vector<std::string>* seen = nullptr);

private:
    std::string m_path;
    int m_socket = -1;
};

// The lines of `datagram` that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& datagram, const std::string& prefix);

}  // namespace qv::test
