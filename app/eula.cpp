/*
 * Finds the licence text by reading docs/EULA near the running program, whose path comes from the
 * /proc/self/exe link.
 */
#include "app/eula.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "common/files.h"

namespace kestrimor {

namespace fs = std::filesystem;

std::string FindEULA(const std::string& executablePath) {
  const fs::path dir = fs::path(executablePath).parent_path();
  // For /opt/k/bin/app this tries /opt/k/bin/docs/EULA, then /opt/k/docs/EULA; the first readable
  // file wins.
  for (const fs::path& base : {dir, dir.parent_path()}) {
    if (auto text = ReadWholeFile((base / "docs" / "EULA").string(), std::numeric_limits<size_t>::max()))
      return *text;
  }
  return "";
}

std::string EULAText() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return FindEULA(executable.string());
}

}  // namespace kestrimor
