// An empty polymorphic mix-in shared by the TCP service and its responders.
#pragma once

namespace qv {

class CMsgOut {
public:
    virtual ~CMsgOut() = default;
};

}  // namespace qv
