/*
 * Fetches an image's history by running the build script as root and filtering what it prints.
 * View refuses early when the path is empty, elevation is impossible or the script is missing,
 * then passes the collected output through historyFromOutput. A successful run with nothing left
 * after filtering yields the caller-supplied text instead of an error.
 */
#include "pipeline/history.h"

#include <errno.h>
#include <sys/stat.h>

#include "common/unicode_space.h"
#include "pipeline/install_layout.h"
#include "pipeline/process/child_process.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor {
namespace {

std::string dropInfoLines(std::string_view output) {
  std::string kept;
  kept.reserve(output.size());
  // Tracks whether a line was kept, not whether text was: "\nb" keeps its leading empty line,
  // while "a\n[INFO] x\nb" becomes "a\nb".
  bool first = true;
  while (true) {
    size_t nl = output.find('\n');
    std::string_view piece = output.substr(0, nl);
    if (piece.find("[INFO]") == std::string_view::npos) {
      if (!first) kept += '\n';
      kept.append(piece);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return kept;
}

}  // namespace

std::optional<std::string> historyFromOutput(std::string_view output) {
  std::string history = dropInfoLines(output);
  if (IsBlank(history)) return std::nullopt;
  return history;
}

ImageHistory::ImageHistory(std::function<std::string()> noVersionText)
    : noVersionText_(std::move(noVersionText)) {}

Result<std::string> ImageHistory::View(const std::string& isoPath) {
  if (isoPath.empty()) return Err("ISO path is empty");
  if (!canElevate()) return Err("sudo password not set");
  const std::string script = buildScriptPath();
  struct stat st;
  // Only a missing file is reported here; any other stat failure is left for the run itself to
  // show.
  if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) return Err("script not found: " + script);

  // On the command line, not in sudo's environment, which sudo's policy may reset.
  std::vector<std::string> args{"ISO=" + isoPath, "bash", script};
  for (auto& a : buildScriptArgs({"--history"})) args.push_back(std::move(a));
  ProcessSpec command = buildElevatedProgram("env", args);
  command.workdir = script.substr(0, script.rfind('/'));
  if (command.workdir.empty()) command.workdir = "/";
  CollectedRun run = RunCollected(command);
  // The spec may hold the password, so it is wiped before either outcome returns.
  wipeInput(command);
  if (!run.status) return Err("failed to execute script: " + run.status.error() + "\nOutput: " + run.output);

  if (auto history = historyFromOutput(run.output)) return *history;
  return noVersionText_();
}

}  // namespace kestrimor
