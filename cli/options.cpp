/*
 * Reads the arguments shared by the subcommands, reports their misuse and resolves paths.
 * ReadOptions stops at the first mistake and returns it in error, so callers must check that field
 * before using the rest.
 */
#include "cli/options.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>

#include "cli/command_line.h"
#include "common/system_error.h"

namespace kestrimor {

Options ReadOptions(const std::vector<std::string>& args, bool takesConfig) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--password-stdin") {
      options.passwordStdin = true;
    } else if (takesConfig && (arg == "--config" || arg.starts_with("--config="))) {
      if (arg == "--config") {
        if (i + 1 >= args.size()) {
          options.error = "--config needs the path of a build.conf";
          return options;
        }
        // Steps past the value so the loop does not read it as an operand; a repeated --config
        // replaces the earlier one.
        options.config = args[++i];
      } else {
        // 9 is the length of "--config=".
        options.config = arg.substr(9);
      }
      // Catches both "--config=" and an empty separate argument.
      if (options.config->empty()) {
        options.error = "--config needs the path of a build.conf";
        return options;
      }
    } else if (arg == "--") {
      // Everything after "--" is an operand, even if it starts with a dash.
      options.operands.insert(options.operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (arg.starts_with('-') && arg != "-") {
      options.error = "unknown option: " + arg;
      return options;
    } else {
      options.operands.push_back(arg);
    }
  }
  return options;
}

int UsageError(const std::string& command, const std::string& error, const char* usage) {
  std::fprintf(stderr, "kestrimor %s: %s\n%s", command.c_str(), error.c_str(), usage);
  return kUsageStatus;
}

Result<std::string> AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath also fails when the path does not exist, so success means it was there at this
  // moment.
  if (!::realpath(path.c_str(), resolved)) return Err(path + ": " + SystemErrorText(errno));
  return std::string(resolved);
}

}  // namespace kestrimor
