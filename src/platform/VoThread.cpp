// Worker-thread base: thread start with a stack reservation and the command hand-off.
#include "platform/VoThread.h"

#include "platform/ThreadStart.h"

namespace qv {

namespace {
// How often a controller waiting for a reply checks that the worker still exists.
constexpr uint32_t kReplyCheckSlice = 20;
}  // namespace

struct CVoThread::StartArgument {
    CVoThread* self;
    std::shared_ptr<ThreadState> state;
};

CVoThread::CVoThread() = default;

CVoThread::~CVoThread()
{
    StopThread(10000, false);
}

void* CVoThread::Trampoline(void* argument)
{
    std::unique_ptr<StartArgument> start(static_cast<StartArgument*>(argument));
    const int32_t exitCode = start->self->ThreadMain();
    // From here on only the shared state is touched: the object may already be gone.
    start->state->exitCode = exitCode;
    start->state->ended.Set();
    return nullptr;
}

bool CVoThread::StartThread()
{
    std::lock_guard<std::mutex> control(m_controlLock);
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        if (m_hThread)
            return false;
    }
    // A command left unanswered by an earlier thread must not reach the new one.
    m_commandEvent.Reset();
    m_replyEvent.Reset();
    auto state = std::make_shared<ThreadState>();
    auto* argument = new StartArgument{this, state};
    if (!CreateThreadWithStack(m_nStackSize, &CVoThread::Trampoline, argument, state->thread)) {
        delete argument;
        return false;
    }
    // Published only once the thread id is known, so a concurrent StopThread joins the right
    // thread. A body that already returned is then simply seen as ended.
    std::lock_guard<std::mutex> guard(m_handleLock);
    m_hThread = std::move(state);
    return true;
}

std::shared_ptr<CVoThread::ThreadState> CVoThread::TakeHandleCopy() const
{
    std::lock_guard<std::mutex> guard(m_handleLock);
    return m_hThread;
}

void CVoThread::StopThread(uint32_t milliseconds, bool /*terminate*/)
{
    std::shared_ptr<ThreadState> state;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        state.swap(m_hThread);
    }
    if (!state)
        return;
    if (state->ended.Wait(milliseconds))
        JoinThread(state->thread);
    else
        DetachThread(state->thread);  // See the header: nothing can be forced here.
}

int32_t CVoThread::SendCommand(int32_t command)
{
    std::lock_guard<std::mutex> control(m_controlLock);
    const std::shared_ptr<ThreadState> state = TakeHandleCopy();
    if (!state || state->ended.IsSet())
        return kCommandFailed;
    m_nCommand = command;
    m_commandEvent.Set();
    for (;;) {
        if (m_replyEvent.Wait(kReplyCheckSlice))
            return m_nResult;
        if (state->ended.IsSet()) {
            // The body returned without answering; a reply set just before it ended still counts.
            if (m_replyEvent.Wait(0))
                return m_nResult;
            m_commandEvent.Reset();
            return kCommandFailed;
        }
    }
}

void CVoThread::EndThread(uint32_t milliseconds, bool force)
{
    if (!IsRunning())
        return;
    SendCommand(0);
    StopThread(milliseconds, force);
}

bool CVoThread::IsRunning() const
{
    std::lock_guard<std::mutex> guard(m_handleLock);
    return static_cast<bool>(m_hThread);
}

bool CVoThread::HasThreadEnded() const
{
    const std::shared_ptr<ThreadState> state = TakeHandleCopy();
    return state && state->ended.IsSet();
}

bool CVoThread::WaitThreadEnd(uint32_t milliseconds) const
{
    const std::shared_ptr<ThreadState> state = TakeHandleCopy();
    return !state || state->ended.Wait(milliseconds);
}

bool CVoThread::PeekCommand(int32_t* command)
{
    if (!m_commandEvent.IsSet())
        return false;
    if (command)
        *command = m_nCommand;
    return true;
}

int32_t CVoThread::WaitCommand()
{
    m_commandEvent.Wait();
    return m_nCommand;
}

void CVoThread::ReplyCommand(int32_t result)
{
    m_nResult = result;
    // Cleared before the reply is published, so the controller's next command is never lost.
    m_commandEvent.Reset();
    m_replyEvent.Set();
}

}  // namespace qv
