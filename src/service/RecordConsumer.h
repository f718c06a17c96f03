// Something besides the TCP sessions that takes every record the source hands to the service
// (the MQTT publisher), seen by the service only through this interface.
#pragma once

#include <cstdint>
#include <string>

#include "model/MetadataRecord.h"

namespace qv {

class IRecordConsumer {
public:
    virtual ~IRecordConsumer() = default;
    // Source threads, under the service's session lock: must never block or wait on the network.
    // `sequence` is the record's number, 0 while records are not numbered.
    virtual void Consume(uint64_t sequence, const MetadataRecord& record) = 0;
    // Any thread. One line on what the consumer is doing, for the operator.
    virtual std::string GetStateText() = 0;
};

}  // namespace qv
