// What the service and the source do, as log lines: sessions opened and closed, connections
// refused, the source's changes of state.
#pragma once

#include <string>

#include "app/Log.h"
#include "service/ServiceFigures.h"

namespace qv {

// Each session opened and closed is a line of its own: every one has a number the operator may
// look for. Faults that a misbehaving client or a broken source can repeat without end go through
// the log's repeat limit, keyed so that one client or one fault is one key: a refusal by its
// reason and address (a client retrying in a loop, not its changing port), a client dropped for
// not reading by its address, a state of the source by the state and its reason.
class CServiceEventLog : public IServiceEventSink {
public:
    explicit CServiceEventLog(CLog& log) : m_log(log) {}

    // Any thread (see IServiceEventSink).
    void OnSessionOpened(const SessionDetail& session) override;
    void OnSessionEnded(const SessionDetail& session, SessionEndReason reason) override;
    void OnConnectionRefused(const std::string& address, uint16_t port, RefusalReason reason) override;
    void OnSourceStateChanged(const SourceStateSnapshot& before, const SourceStateSnapshot& now) override;
    void OnRecordKeepingFault(const std::string& text) override;
    void OnSessionNote(uint32_t session, const std::string& text) override;

    // The level a source state is logged at: the states the operator must act on are errors.
    static LogLevel StateLevel(SourceState state);

private:
    CLog& m_log;
};

}  // namespace qv
