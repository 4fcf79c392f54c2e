#pragma once
// The program's command line. Without arguments it opens its window; a few options answer
// on the terminal and never touch a display. Subcommands go into the table in
// command_line.cpp: each names what it runs and reads its own arguments.
#include <string>
#include <string_view>
#include <vector>

namespace kestrimor {

struct Invocation {
  enum class Action { kWindow, kVersion, kHelp, kUsageError, kBuild, kHistory };
  Action action = Action::kWindow;
  // The arguments that follow a subcommand's name.
  std::vector<std::string> operands;
  // For kUsageError: what was wrong, one line.
  std::string error;
};

// Reads the arguments after the program's name.
Invocation ParseCommandLine(const std::vector<std::string>& args);

// The short usage text, ending with a line break.
std::string UsageText();

// What `kestrimor --version` prints: the version text and a line break.
std::string VersionText();

// Exit status of a command line that could not be read.
inline constexpr int kUsageStatus = 2;

}  // namespace kestrimor
