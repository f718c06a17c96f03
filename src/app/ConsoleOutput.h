// The bridge's standard output: text waits here and is written only when poll says the output
// takes data, so that a stop signal is never kept waiting behind a console that does not read.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace qv {

class CConsoleMessageTarget;

// Main thread only.
class CConsoleOutput {
public:
    // Writes to `fd`, and waits with `waitMask` in force, which lets the stop signals through.
    CConsoleOutput(int fd, const sigset_t& waitMask) : m_fd(fd), m_waitMask(waitMask) {}

    void Add(const std::string& text) { m_pending += text; }
    void Add(CConsoleMessageTarget& log);
    bool HasPending() const { return !m_pending.empty(); }
    std::size_t PendingSize() const { return m_pending.size(); }
    int GetHandle() const { return m_fd; }

    // One write of at most PIPE_BUF bytes, which a pipe that polls writable takes without
    // blocking; what it does not take stays pending. False with `error` set when the output is
    // gone.
    bool WriteSome(std::string& error);

    // Writes what is pending within `milliseconds`; a stop signal that arrives meanwhile just
    // cuts the wait short, and what is left stays pending. False when the output failed.
    bool Flush(int milliseconds, std::string& error);

private:
    const int m_fd;
    const sigset_t m_waitMask;
    std::string m_pending;
};

}  // namespace qv
