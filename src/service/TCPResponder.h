// The base of the objects that serve one accepted connection each, on a thread of their own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Event.h"
#include "platform/VoThread.h"
#include "service/MsgOut.h"
#include "service/NetHelper.h"
#include "service/TlsChannel.h"

namespace qv {

class CTCPResponder : public CVoThread, public CNetHelper, public CMsgOut {
public:
    CTCPResponder();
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

    // Any thread. Makes a handler that is still waiting for its request return at once; a reply
    // already being sent still goes out, and a connection handed to a session is left alone.
    // For stopping the service.
    void Abort();
    // Responder thread. Gives the connection away (to a data stream session), so that neither the
    // responder's end nor Abort touches it again.
    void Detach(SocketHandle& socket) override;

    // Accept thread, before StartThread. The connection is encrypted with `server`'s
    // certificates: the handshake comes first, within the request's deadline; a failed one is
    // told to `failed` (a line for the log) and ends the connection.
    void SetTls(std::shared_ptr<ITlsServer> server, std::function<void(TlsFailure, const std::string&)> failed)
    {
        m_pTlsServer = std::move(server);
        m_tlsFailed = std::move(failed);
    }

    // When the connection was accepted (the tick), which bounds how long its request may take.
    uint32_t GetAcceptTick() const { return m_nAcceptTick; }

protected:
    // Serves the connection. Runs on the responder's thread; socket errors (thrown int32_t) may
    // leave it and are discarded.
    virtual void HandleConnection() = 0;

private:
    int32_t ThreadMain() final;
    // Responder thread. True once the connection is encrypted and the client accepted.
    bool Handshake();
    void TellTlsFailure(TlsFailure failure, const std::string& reason, const std::string& subject);

    CEvent m_started{true, false};
    const uint32_t m_nAcceptTick;
    // Orders Abort against the close at the handler's end and the hand-over to a session, so a
    // shutdown never reaches a descriptor that was closed and reused meanwhile.
    std::mutex m_connectionLock;
    std::shared_ptr<ITlsServer> m_pTlsServer;
    std::function<void(TlsFailure, const std::string&)> m_tlsFailed;
};

}  // namespace qv
