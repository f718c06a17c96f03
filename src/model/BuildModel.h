// The model of the source kind this program was built for. Declared here, below the service, and
// defined by the sources, so the service can make its model without knowing the kinds.
#pragma once

#include <memory>

#include "model/MetadataModelBase.h"

namespace qv {

// Thread safe. Null while the build has no source.
std::unique_ptr<CMetadataModelBase> CreateBuildModel();

}  // namespace qv
