#pragma once

namespace kestrimor {

// The version text fixed at build time (may be empty).
extern const char* const kBuildVersion;

}  // namespace kestrimor
