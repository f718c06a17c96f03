// The worker-thread base of every long-running activity: one operating-system thread running a
// virtual body, and a synchronous hand-off of one integer command and one integer reply.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "platform/Event.h"

namespace qv {

// Returned by SendCommand when no thread can take the command.
inline constexpr int32_t kCommandFailed = static_cast<int32_t>(0x80004005u);

class CVoThread {
public:
    CVoThread();
    CVoThread(const CVoThread&) = delete;
    CVoThread& operator=(const CVoThread&) = delete;
    // A derived class must end its thread in its own destructor: by the time this one runs, the
    // body's object is gone. This one only waits up to 10 s for a thread still held.
    virtual ~CVoThread();

    // Controller side, any thread. False while a thread is held or when the system refuses.
    bool StartThread();
    // Any thread. Waits up to `milliseconds` for the thread to end and lets go of it. It does not
    // ask the thread to end (send the end command first).
    //
    // POSIX has no safe way to end another thread, so `terminate` cannot force anything: a thread
    // that has not ended in time is detached and left running unattended, still using this object.
    // The object itself no longer refers to it and may be started again.
    void StopThread(uint32_t milliseconds, bool terminate);
    // Controller side, any thread; controllers are served one at a time. Returns the worker's
    // reply, or kCommandFailed when no thread is held or it has ended (also when it ends while
    // the command waits unanswered).
    int32_t SendCommand(int32_t command);
    // Any thread. True while a thread is held, also after its body returned.
    bool IsRunning() const;

protected:
    // The thread body; its value is the thread's exit code.
    virtual int32_t ThreadMain() = 0;

    // Worker side. A pending command is returned by every call until it is answered.
    bool PeekCommand(int32_t* command);
    // Worker side. Blocks until a command is pending and returns it.
    int32_t WaitCommand();
    // Worker side. Answers the pending command.
    void ReplyCommand(int32_t result);

    // Controller side, any thread but the worker itself (it would wait for its own reply). When a
    // thread is held: sends the end command (0), whose reply the body gives as it leaves, then
    // StopThread(milliseconds, force). Without a thread held it does nothing.
    void EndThread(uint32_t milliseconds, bool force);

    // Any thread. True when a thread is held and its body has returned.
    bool HasThreadEnded() const;
    // Any thread. Waits until the held thread's body has returned; at once when none is held.
    // True when it ended within the time.
    bool WaitThreadEnd(uint32_t milliseconds = kInfinite) const;

    // Bytes reserved for the thread's stack: a thread per connection and per subscriber must stay small.
    uint32_t m_nStackSize = 0x40000;

private:
    // What one started thread leaves behind. Shared with the thread itself, so a thread that was
    // detached can still say it ended after the object let go of it.
    struct ThreadState {
        pthread_t thread{};
        CEvent ended{true, false};
        int32_t exitCode = 0;
    };
    struct StartArgument;
    static void* Trampoline(void* argument);
    std::shared_ptr<ThreadState> TakeHandleCopy() const;

    CEvent m_commandEvent{true, false};
    CEvent m_replyEvent{false, false};
    int32_t m_nCommand = 0;
    int32_t m_nResult = 0;
    std::shared_ptr<ThreadState> m_hThread;
    // Makes exchanging m_hThread atomic; never held while waiting.
    mutable std::mutex m_handleLock;
    // Serialises StartThread and the whole of SendCommand.
    std::mutex m_controlLock;
};

}  // namespace qv
