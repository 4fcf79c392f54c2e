// build.conf as bytes from anywhere: the reader never fails, and what it gives back is
// written and read again unchanged (the reader only ever gives values the writer can keep).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/config_file.h"

using namespace kestrimor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const BuildConfig config = parseBuildConfig(content);
  if (!validateBuildConfig(config)) return 0;  // a NUL byte read from the file
  if (parseBuildConfig(formatBuildConfig(config)) != config) std::abort();
  return 0;
}
