/*
 * Reports the program's version, putting a fixed text where the build-time one is empty.
 */
#include "common/build_version.h"

#include "kestrimor_version.h"

namespace kestrimor {

const char* const kBuildVersion = KESTRIMOR_BUILD_VERSION;

std::string ProgramVersion() {
  std::string version = kBuildVersion;
  return version.empty() ? "V1.0.0" : version;
}

}  // namespace kestrimor
