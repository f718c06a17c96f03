// The service's own events as notes on the window's Log page: a connection refused and why, a
// session opened or ended and why, the source's state. Worker threads only post; the window
// shows the note on its own thread.
#pragma once

#include <string>

#include "service/ServiceFigures.h"

namespace qv {

class CWindowRef;

class CServiceNoteSink : public IServiceEventSink {
public:
    // `window` is where the notes are posted (the service's main window reference); it and this
    // sink must outlive every thread of the service that is told of events, so the sink is made
    // before the service and set with SetServiceEventSink before the service runs.
    explicit CServiceNoteSink(const CWindowRef* window = nullptr) : m_pWindow(window) {}
    // Start-up, before the service runs.
    void SetWindow(const CWindowRef* window) { m_pWindow = window; }

    // Any thread (see IServiceEventSink); quick, posts only while a window is registered.
    void OnSessionOpened(const SessionDetail& session) override;
    void OnSessionEnded(const SessionDetail& session, SessionEndReason reason) override;
    void OnConnectionRefused(const std::string& address, uint16_t port, RefusalReason reason) override;
    void OnSourceStateChanged(const SourceStateSnapshot& before, const SourceStateSnapshot& now) override;
    void OnSessionNote(uint32_t session, const std::string& text) override;

private:
    void Post(const std::string& note) const;

    const CWindowRef* m_pWindow;
};

}  // namespace qv
