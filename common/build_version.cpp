#include "common/build_version.h"

#include "kestrimor_version.h"

namespace kestrimor {

const char* const kBuildVersion = KESTRIMOR_BUILD_VERSION;

}  // namespace kestrimor
