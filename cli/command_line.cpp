/*
 * Turns the program's arguments into an Invocation and builds the usage text, both from the same
 * two tables. The first argument decides: a command name takes the rest as operands unread, an
 * option must stand alone, and anything else becomes a usage error. A new table row therefore
 * shows up in parsing and help together, but its Action still needs a caller that acts on it.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <array>

#include "common/build_version.h"

namespace kestrimor {

namespace {

// An empty shortName means the option has only its long form.
struct Option {
  std::string_view name;
  std::string_view shortName;
  Invocation::Action action;
  std::string_view help;
};

// Options that answer at once, alone on the command line.
constexpr std::array kOptions{
    Option{"--help", "-h", Invocation::Action::kHelp, "show this help and exit"},
    Option{"--version", "", Invocation::Action::kVersion, "show the version and exit"},
};

// The arguments text is for the usage only; parsing never looks at it.
struct Command {
  std::string_view name;
  std::string_view arguments;
  Invocation::Action action;
  std::string_view help;
};

// Subcommands: `kestrimor <name> <operands...>`; each reads its own operands.
constexpr std::array kCommands{
    Command{"build", "[--config FILE] [--password-stdin]", Invocation::Action::kBuild,
            "build the image of build.conf (default: the window's) without a window"},
    Command{"history", "[--password-stdin] IMAGE", Invocation::Action::kHistory,
            "show the history of an image"},
};

Invocation UsageError(std::string error) {
  Invocation invocation;
  invocation.action = Invocation::Action::kUsageError;
  invocation.error = std::move(error);
  return invocation;
}

}  // namespace

Invocation ParseCommandLine(const std::vector<std::string>& args) {
  // No arguments gives the default Invocation, whose action is kWindow.
  if (args.empty()) return {};
  const std::string& first = args.front();
  for (const Command& command : kCommands) {
    if (first != command.name) continue;
    Invocation invocation;
    invocation.action = command.action;
    // Operands are passed on unchecked: "build --help" gives kBuild with the operand "--help".
    invocation.operands.assign(args.begin() + 1, args.end());
    return invocation;
  }
  for (const Option& option : kOptions) {
    // Without the test for an empty shortName, an empty first argument would match --version.
    if (first != option.name && (option.shortName.empty() || first != option.shortName)) continue;
    if (args.size() > 1) return UsageError("unexpected argument after " + first + ": " + args[1]);
    Invocation invocation;
    invocation.action = option.action;
    return invocation;
  }
  if (first.starts_with('-')) return UsageError("unknown option: " + first);
  return UsageError("unknown command: " + first);
}

std::string UsageText() {
  std::string text =
      "Usage: kestrimor [OPTION]\n"
      "       kestrimor COMMAND [ARGUMENT...]\n"
      "Customise a Linux installation image. Without arguments, opens the Kestrimor window.\n"
      "\n";
  auto line = [&text](std::string name, std::string_view help) {
    // Pads to 16 columns, or to two spaces past a longer name: "-h, --help" has 10 characters and
    // gets 6 spaces. The empty name used for commands becomes 16 spaces, which lines their help up
    // with that of the options.
    name.resize(std::max<size_t>(name.size() + 2, 16), ' ');
    text += "  " + name + std::string(help) + "\n";
  };
  for (const Command& command : kCommands) {
    text += "  " + std::string(command.name) + " " + std::string(command.arguments) + "\n";
    line("", command.help);
  }
  text += "\n";
  for (const Option& option : kOptions)
    line(option.shortName.empty() ? std::string(option.name)
                                  : std::string(option.shortName) + ", " + std::string(option.name),
         option.help);
  return text;
}

std::string VersionText() { return ProgramVersion() + "\n"; }

}  // namespace kestrimor
