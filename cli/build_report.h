#pragma once
// A build as the command line shows it: log lines and progress on standard output, from
// whichever thread the build reports on, and its outcome for the main thread. On a terminal
// the lines are escaped and the bar is this program's own; through a pipe or into a file every
// byte passes as the build wrote it.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "common/build_events.h"

namespace kestrimor {

class BuildReport final : public BuildEvents {
 public:
  BuildReport(std::FILE* out, bool terminal);
  ~BuildReport() override;
  BuildReport(const BuildReport&) = delete;
  BuildReport& operator=(const BuildReport&) = delete;

  void Line(const std::string& line) override;
  void Lines(std::string_view text) override;
  void Progress(int percent) override;
  void Finished(const BuildOutcome& outcome) override;

  // A message of the program's own, on standard error.
  void Note(const std::string& text);
  // Leaves the bar where it stands, on a line of its own.
  void FinishBar();

  // Readable once the build has finished.
  int FinishedFd() const { return doneFd_; }
  std::optional<BuildOutcome> Outcome();

 private:
  void ClearBar();
  void DrawBar();

  std::FILE* const out_;
  const bool terminal_;
  std::mutex mutex_;
  int percent_ = -1;  // none shown yet
  std::optional<BuildOutcome> outcome_;
  const int doneFd_;
};

}  // namespace kestrimor
