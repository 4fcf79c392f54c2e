#pragma once
#include <string>

namespace kestrimor {

// The version text fixed at build time (may be empty).
extern const char* const kBuildVersion;

// The version the program reports: kBuildVersion, or "V1.0.0" when that was left empty.
std::string ProgramVersion();

}  // namespace kestrimor
