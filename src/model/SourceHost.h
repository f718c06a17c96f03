// What a source and its model may ask of whatever hosts them: where records and log lines go, the
// coarse status the service reports, and where a read position is kept. The service object is
// the host in the programs; a test may host a source with far less.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/MetadataRecord.h"
#include "model/ReadPosition.h"
#include "model/SourceState.h"

namespace qv {

class ISourceHost {
public:
    virtual ~ISourceHost() = default;

    // Source threads. Hands one finished record on to every subscriber.
    virtual void PushRecord(const MetadataRecord& record) = 0;
    // Source threads. Many finished records at once, oldest first, handed on in order.
    virtual void PushRecords(const std::vector<MetadataRecord>& records) = 0;
    // Any thread. Shows the text in the log.
    virtual bool AddLog(const std::string& text) = 0;
    // Any thread. The coarse status (a SourceStatus value).
    virtual int32_t GetSourceStatus() = 0;
    virtual void SetSourceStatus(int32_t status) = 0;
    // Source thread, before the source reads. Where the host commits read positions together with
    // the records before them, so records read again keep their numbers; null while it has no
    // working journal to do that with.
    virtual IReadPositionStore* GetCommittedPositionStore() = 0;
    // Any thread. The folder of the host's settings and files; empty for the working folder.
    virtual std::string GetAppFolder() = 0;
};

}  // namespace qv
