// Where a source stopped reading, kept so that a restart carries on from there instead of from
// the moment it started.
#pragma once

#include <string>

namespace qv {

// The position is the source's own text (for the Soyal reader a day file and an offset); a store
// keeps it and nothing more. The event journal is one store: it commits a position together with
// the records handed over before it, so a restart never reads a record twice under two numbers.
class IReadPositionStore {
public:
    virtual ~IReadPositionStore() = default;
    // Start-up, before the source runs. The position last saved; empty when none was.
    virtual std::string LoadPosition() = 0;
    // Source thread, right after the records read up to `position` were handed to the service.
    // Must not block on a disk for long: the source is never slowed.
    virtual void SavePosition(const std::string& position) = 0;
};

}  // namespace qv
