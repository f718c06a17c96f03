// Something besides the TCP sessions that takes every record the source hands to the service
// (the MQTT publisher), seen by the service only through this interface.
#pragma once

#include <cstdint>
#include <string>

#include "model/MetadataRecord.h"

namespace qv {

// How far a consumer is, for the log, the window, the status line and the metrics.
struct RecordConsumerFigures {
    uint64_t nPublished = 0;  // taken by the far end: acknowledged (QoS 1) or written (QoS 0)
    uint64_t nDropped = 0;    // the queue was full
    uint64_t nQueued = 0;     // waiting, in flight included
    uint64_t nConnects = 0;   // connections the far end accepted
    uint64_t nLastAcked = 0;  // number of the last record acknowledged in order; 0 without numbers
    bool bConnected = false;
};

class IRecordConsumer {
public:
    virtual ~IRecordConsumer() = default;
    // Source threads, under the service's session lock: must never block or wait on the network.
    // `sequence` is the record's number, 0 while records are not numbered.
    virtual void Consume(uint64_t sequence, const MetadataRecord& record) = 0;
    // Any thread. One line on what the consumer is doing, for the operator.
    virtual std::string GetStateText() = 0;
    // Any thread.
    virtual RecordConsumerFigures GetFigures() = 0;
};

}  // namespace qv
