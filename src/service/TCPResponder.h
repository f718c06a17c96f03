// The base of the objects that serve one accepted connection each, on a thread of their own.
#pragma once

#include "platform/Event.h"
#include "service/MsgOut.h"
#include "service/NetHelper.h"
#include "service/VoThread.h"

namespace qv {

class CTCPResponder : public CVoThread, public CNetHelper, public CMsgOut {
public:
    CTCPResponder() = default;
    // A derived responder calls WaitThread() first in its own destructor, so it is never
    // destroyed while its handler runs.
    ~CTCPResponder() override = default;

    // Any thread. Alive until its thread has begun and then ended: a responder whose thread has
    // not begun yet must not be deleted.
    bool IsAlive() const;
    // Any thread but the responder's own. Waits without limit for the handler to finish; at once
    // when no thread is held.
    void WaitThread() const;

    // Resolves the name clash between the two bases: the thread is meant.
    using CVoThread::IsRunning;

protected:
    // Serves the connection. Runs on the responder's thread; socket errors (thrown int32_t) may
    // leave it and are discarded.
    virtual void HandleConnection() = 0;

private:
    int32_t ThreadMain() final;

    CEvent m_started{true, false};
};

}  // namespace qv
