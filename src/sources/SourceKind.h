// The source kind this build was made for (a build choice: QUORVELLINE_SOURCE in CMake).
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int32_t kSourceKindCCure = 0;
inline constexpr int32_t kSourceKindSoyal = 1;

// Thread safe.
int32_t BuildSourceKind();

}  // namespace qv
