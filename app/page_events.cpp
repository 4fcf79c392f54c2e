/*
 * Turns build callbacks into page events. Lines are counted atomically, and a flag holds back
 * further log notices until LogRead clears it.
 */
#include "app/page_events.h"

#include "common/line_feeds.h"

namespace kestrimor {

// A cancelled build has the status "failed" with "cancelled" beside it; "output" is left out when
// there is no image path.
nlohmann::json BuildCompleteData(const BuildOutcome& outcome) {
  nlohmann::json data{{"status", outcome.result == BuildResult::kSucceeded ? "success" : "failed"},
                      {"message", outcome.message}};
  if (!outcome.outputImage.empty()) data["output"] = outcome.outputImage;
  if (outcome.result == BuildResult::kCancelled) data["cancelled"] = true;
  return data;
}

void PageBuildEvents::Line(const std::string& line) {
  // Counted before the shell test, so lines logged without a window still count.
  const uint64_t lines = lines_.fetch_add(1) + 1;
  Shell* s = shell_();
  if (!s) return;
  // The page itself reads the log by "build:log"; "build:output" is for listeners that ask for it.
  if (s->Listens(kBuildOutputEvent)) s->Emit(kBuildOutputEvent, line);
  notice(*s, lines);
}

void PageBuildEvents::Lines(std::string_view text) {
  const uint64_t count = CountLineFeeds(text);
  // fetch_add answers the old total: 7 lines before and 3 line feeds now give 10.
  const uint64_t lines = lines_.fetch_add(count) + count;
  Shell* s = shell_();
  if (!s) return;
  if (s->Listens(kBuildOutputEvent))
    ForEachLine(text, [s](std::string_view line) { s->Emit(kBuildOutputEvent, std::string(line)); });
  notice(*s, lines);
}

void PageBuildEvents::notice(Shell& shell, uint64_t lines) {
  // The exchange lets only one of several threads send the notice.
  if (!noticeSent_.exchange(true)) shell.Emit(kBuildLogEvent, lines);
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
