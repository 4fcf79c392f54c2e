#pragma once
// build.conf: the hand-over of the build choices to the build script, and the rule that
// places every file that lies beside the executable.
#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"
#include "app/types.h"

namespace kestrimor {

// The running program's real path (symbolic links resolved), if the system tells it.
std::optional<std::string> executablePath();

// The file `name` beside the executable; "main.sh" and "shell/main.sh" both name
// <folder>/shell/main.sh. Without a known executable path the name comes back unchanged.
std::string getConfigPath(const std::string& name);
std::string configPathBeside(const std::optional<std::string>& exePath, const std::string& name);

// A line break inside a value would add lines to build.conf that the root script reads as
// keys of their own; such a record is refused before anything is written.
Status validateBuildConfig(const BuildConfig& config);

// The exact bytes of build.conf for a record.
std::string formatBuildConfig(const BuildConfig& config);
// The record read back from build.conf's content; never fails, unknown lines are ignored.
BuildConfig parseBuildConfig(std::string_view content);

// Validates, then writes the whole file in one go, truncating an existing file in place.
Status writeBuildConfig(const std::string& path, const BuildConfig& config);
// A missing file gives an empty record whose lists are absent.
Result<BuildConfig> readBuildConfig(const std::string& path);

// The same, at getConfigPath("build.conf").
Status saveBuildConfig(const BuildConfig& config);

}  // namespace kestrimor
