// The source the fan-out load tool stands in for: it only has to name the source type that
// subscribers ask for; the records come from the tool's own source thread.
#pragma once

#include <string>

#include "FanoutShared.h"
#include "model/MetadataModelBase.h"

namespace qv::bench {

class CBenchModel : public CMetadataModelBase {
public:
    ~CBenchModel() override { EndCommandLoop(); }
    std::string GetSourceTypeName() override { return kSourceType; }
};

}  // namespace qv::bench
