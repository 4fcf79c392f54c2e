/*
 * Turns the command line into one action and runs it: a command, a printed text or the window.
 * What the chosen case returns is the exit status. The window path connects the app's startup and
 * bindings to the shell before handing control to it.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "app/window_options.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "pipeline/install_layout.h"
#include "window/gtk_shell.h"

namespace {

int RunWindow() {
  // Made before the settings can make it with their looser folder mode.
  if constexpr (kestrimor::kLayout == kestrimor::Layout::kInstalled)
    (void)kestrimor::prepareBuildConfFolder();
  // Static, so the captureless lambda below can name it and it lives until the program exits.
  static kestrimor::App app;
  kestrimor::WindowOptions options;
  options.onStartup = [](kestrimor::Shell* shell) { app.startup(shell); };
  options.bindings = kestrimor::MakeBindings(app);
  if (auto result = kestrimor::RunShell(options); !result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using kestrimor::Invocation;
  // Starts at argv + 1, which leaves out the program's own name.
  const Invocation invocation = kestrimor::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (invocation.action) {
    case Invocation::Action::kWindow:
      return RunWindow();
    case Invocation::Action::kBuild:
      return kestrimor::RunBuildCommand(invocation.operands);
    case Invocation::Action::kHistory:
      return kestrimor::RunHistoryCommand(invocation.operands);
    case Invocation::Action::kVersion:
      std::fputs(kestrimor::VersionText().c_str(), stdout);
      return 0;
    case Invocation::Action::kHelp:
      std::fputs(kestrimor::UsageText().c_str(), stdout);
      return 0;
    case Invocation::Action::kUsageError:
      // Goes to stderr, unlike the help that was asked for, so piped output stays free of it.
      std::fprintf(stderr, "kestrimor: %s\n%s", invocation.error.c_str(), kestrimor::UsageText().c_str());
      return kestrimor::kUsageStatus;
  }
  // Reached only with an action value outside the cases above.
  return kestrimor::kUsageStatus;
}
