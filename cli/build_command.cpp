#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/settings.h"
#include "cli/build_report.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/password.h"
#include "cli/stop_signals.h"
#include "cli/terminal.h"
#include "pipeline/build_session.h"
#include "pipeline/build_tasks.h"
#include "pipeline/install_layout.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor {

namespace {

constexpr const char* kBuildUsage = "Usage: kestrimor build [--config FILE] [--password-stdin]\n";

// sudo forgets its credentials after a few minutes of quiet; a long build refreshes them
// this often so that its cleanup and force stop still pass.
constexpr int kRefreshMs = 60 * 1000;

}  // namespace

int RunBuildCommand(const std::vector<std::string>& operands) {
  const Options options = ReadOptions(operands, true);
  if (!options.error.empty()) return UsageError("build", options.error, kBuildUsage);
  if (!options.operands.empty())
    return UsageError("build", "unexpected argument: " + options.operands.front(), kBuildUsage);

  // Ctrl-C, a closed terminal and a plain kill cancel the build as the window's Cancel does.
  // Children start with the default handling again.
  CatchStopSignals();
  // A reader that went away (`| head`) costs the output, never the build and its cleanup.
  ::signal(SIGPIPE, SIG_IGN);
  std::FILE* out = TakeStandardOutput();

  Settings settings;
  settings.Load();  // the user's choice about usage reports holds here too

  std::string confPath = options.config ? *options.config : buildConfPath();
  if (confPath.empty()) {
    std::fprintf(stderr, "kestrimor: %s\n", kNoConfigFolder);
    return 1;
  }
  auto absolute = AbsolutePath(confPath);
  if (!absolute) {
    std::fprintf(stderr, "kestrimor: build.conf not found: %s\n", absolute.error().c_str());
    return 1;
  }

  if (auto ready = PrepareElevation(options.passwordStdin); !ready) {
    if (StopRequested()) return kCancelledStatus;
    std::fprintf(stderr, "kestrimor: %s\n", ready.error().c_str());
    return 1;
  }
  if (StopRequested()) return kCancelledStatus;

  BuildReport report(out, ::isatty(::fileno(out)) == 1);
  BuildSession session(report);
  if (auto started = session.StartFromFile(*absolute); !started) {
    std::fprintf(stderr, "kestrimor: %s\n", started.error().c_str());
    return 1;
  }

  bool cancelling = false;
  while (true) {
    pollfd fds[2] = {{StopSignalFd(), POLLIN, 0}, {report.FinishedFd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, sudoAuth() == SudoAuth::kSudoAsks ? kRefreshMs : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      (void)refreshSudoCredentials();
      continue;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      DrainStopSignals();
      if (!cancelling) {
        cancelling = true;
        report.Note("cancelling the build");
        (void)session.Cancel();
      }
    }
  }
  // The cleanup run of a cancel and the force stops still go on; the saved log ends with them.
  waitForBuildTasks();
  report.FinishBar();

  const BuildOutcome outcome = report.Outcome().value_or(BuildOutcome{});
  if (const std::string log = session.LogPath(); !log.empty())
    std::fprintf(stderr, "kestrimor: build log saved to %s\n", log.c_str());
  switch (outcome.result) {
    case BuildResult::kSucceeded:
      return 0;
    case BuildResult::kCancelled:
      std::fprintf(stderr, "kestrimor: build cancelled\n");
      return kCancelledStatus;
    case BuildResult::kFailed:
      break;
  }
  std::fprintf(stderr, "kestrimor: build failed: %s\n", outcome.message.c_str());
  return 1;
}

}  // namespace kestrimor
