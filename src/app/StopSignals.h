// The bridge's stop signals as a readable descriptor: the handler only writes a byte to a pipe,
// and the main thread, waiting on it, does the stopping.
#pragma once

#include <csignal>
#include <string>

namespace qv {

class CStopSignals {
public:
    // Every signal whose default action would end the bridge without closing its subscribers'
    // connections and stopping the source. SIGHUP is taken as well, but asks for a reload.
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    CStopSignals() = default;
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;
    // Closes the pipe; a stop signal that comes later finds no pipe and is dropped.
    ~CStopSignals();

    // Main thread, before any other thread starts. Blocks the stop signals
    // in this thread and so in every thread started from here on, so that only a wait with
    // GetWaitMask() takes them; makes the pipe and installs the handler. Also ignores SIGPIPE
    // (a console that went away shows as a failed write) and SIGUSR1/SIGUSR2 (a stray one, say
    // from a script meant for another process, must not take the subscribers' stream away).
    // False with `error` set when any step fails.
    bool Prepare(std::string& error);

    // Readable once a stop signal (or SIGHUP) has come.
    int GetWakeHandle() const { return m_pipe[0]; }
    // Main thread. The next signal that came, in order; 0 when none waits.
    int TakeSignal();
    // The mask to wait with (ppoll): this thread's mask without the stop signals.
    const sigset_t& GetWaitMask() const { return m_waitMask; }

private:
    int m_pipe[2] = {-1, -1};
    sigset_t m_waitMask{};
};

}  // namespace qv
