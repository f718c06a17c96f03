// The one place that knows which source the build follows, so that a build of the other kind
// recompiles this file and the executables' wiring only.
#include "sources/SourceKind.h"

#include "model/BuildModel.h"
#include "sources/ccure/MetadataModelBaseAcTyco.h"
#include "sources/soyal/MetadataModelBaseAcSoyal.h"

#ifndef QV_SOURCE_KIND
#error "QV_SOURCE_KIND must be set by the build (0 CCure, 1 Soyal)"
#endif

namespace qv {

int32_t BuildSourceKind()
{
    return QV_SOURCE_KIND;
}

std::unique_ptr<CMetadataModelBase> CreateBuildModel()
{
    if constexpr (QV_SOURCE_KIND == kSourceKindCCure)
        return std::make_unique<CMetadataModelBaseAcTyco>();
    else
        return std::make_unique<CMetadataModelBaseAcSoyal>();
}

}  // namespace qv
