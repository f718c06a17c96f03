// The messages one broker connection has handed to libmosquitto and not yet seen finished
// (acknowledged at QoS 1, written at QoS 0): kept in publish order, so that the acknowledged
// number only ever moves over an unbroken run, and found again by the library's message id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qv {

// A record made ready to publish.
struct MqttMessage {
    uint64_t nSequence = 0;  // 0: the service numbers no records
    std::string strTopic;
    std::string strPayload;
    // Home Assistant discovery: the record's event on its door's topic; empty for none.
    std::string strEventTopic;
    std::string strEventPayload;
};

// Publisher thread only.
class CMqttInFlight {
public:
    // What finishing messages took out of the front of the window.
    struct Done {
        uint64_t nCount = 0;
        uint64_t nLastSequence = 0;  // the highest number among them; 0 when none was numbered
    };

    std::size_t Count() const { return m_entries.size(); }
    // Status, discovery and door-event messages not yet acknowledged: they hold the library's
    // memory as records do, so the window counts them too.
    std::size_t StatusCount() const { return m_statusMids.size(); }

    // Takes `message` before the library sees it: a QoS 0 message may be written, and reported
    // finished, inside the library's call, before its id is known. The reference stays valid
    // until Assign.
    const MqttMessage& Add(MqttMessage message);
    // The library gave the message Add took last the id `mid`.
    Done Assign(int mid);
    // The library reported the record message `mid` finished.
    Done Finish(int mid);

    // A status message `mid` went out; `last` is the "offline" of a stop.
    void AddStatus(int mid, bool last);
    // True when `mid` was a status message, which finishes no record: the library's ids come
    // round after 65535, and an acknowledgement taken for a record's would finish a record the
    // broker does not have yet.
    bool FinishStatus(int mid);
    // The broker has the "offline" of a stop.
    bool LastStatusDone() const { return m_bLastStatusDone; }

    // The messages not yet finished go back to the front of `outbox`, in order, for the next
    // connection.
    void ReturnTo(std::deque<MqttMessage>& outbox);

private:
    struct Entry {
        MqttMessage message;
        bool bDone = false;
    };

    // The finished messages at the front leave the window.
    Done TakeDone();

    std::deque<Entry> m_entries;
    uint64_t m_nFrontOrdinal = 0;  // the ordinal of m_entries.front()
    std::unordered_map<int, uint64_t> m_ordinalOfMid;
    std::unordered_set<int> m_earlyDone;   // reported inside the library's publish call
    std::unordered_set<int> m_statusMids;  // status messages not yet acknowledged
    int m_nLastStatusMid = -1;
    bool m_bLastStatusDone = false;
};

}  // namespace qv
