#include "app/page_events.h"

namespace kestrimor {

nlohmann::json BuildCompleteData(const BuildOutcome& outcome) {
  nlohmann::json data{{"status", outcome.result == BuildResult::kSucceeded ? "success" : "failed"},
                      {"message", outcome.message}};
  if (!outcome.outputImage.empty()) data["output"] = outcome.outputImage;
  if (outcome.result == BuildResult::kCancelled) data["cancelled"] = true;
  return data;
}

void PageBuildEvents::Line(const std::string& line) {
  const uint64_t lines = lines_.fetch_add(1) + 1;
  Shell* s = shell_();
  if (!s) return;
  // The page itself reads the log by "build:log"; "build:output" is for listeners that ask for it.
  if (s->Listens(kBuildOutputEvent)) s->Emit(kBuildOutputEvent, line);
  if (!noticeSent_.exchange(true)) s->Emit(kBuildLogEvent, lines);
}

void PageBuildEvents::Progress(int percent) {
  if (Shell* s = shell_()) s->Emit(kBuildProgressEvent, percent);
}

void PageBuildEvents::Finished(const BuildOutcome& outcome) {
  Shell* s = shell_();
  if (!s) return;
  s->Emit(kBuildCompleteEvent, BuildCompleteData(outcome));
  s->BuildFinished(outcome);
}

}  // namespace kestrimor
