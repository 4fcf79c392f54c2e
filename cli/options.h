#pragma once
// The options the subcommands share, read the same way by each.
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrimor {

struct Options {
  std::optional<std::string> config;
  bool passwordStdin = false;
  std::vector<std::string> operands;
  std::string error;
};

// --password-stdin, --config FILE (when the command takes one), "--", and operands.
Options ReadOptions(const std::vector<std::string>& args, bool takesConfig);

// Prints "kestrimor COMMAND: ERROR" and the usage; answers the usage-error status.
int UsageError(const std::string& command, const std::string& error, const char* usage);

// The path made absolute with symbolic links resolved: the build script runs in its own
// folder and wants absolute paths.
Result<std::string> AbsolutePath(const std::string& path);

}  // namespace kestrimor
