#pragma once
// A build's events as the page hears them: JSON events whose names are written here alone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/build_events.h"
#include "common/shell.h"

namespace kestrimor {

inline constexpr const char* kBuildOutputEvent = "build:output";
inline constexpr const char* kBuildProgressEvent = "build:progress";
inline constexpr const char* kBuildCompleteEvent = "build:complete";
// The log grew: carries the count of lines logged so far. One goes out, and the next only
// after the page has read the log (LogRead), so a flood costs the page one event per read.
inline constexpr const char* kBuildLogEvent = "build:log";

// The data of "build:complete": {"status": "success" | "failed", "message", "output"?,
// "cancelled": true when the user cancelled}.
nlohmann::json BuildCompleteData(const BuildOutcome& outcome);

class PageBuildEvents final : public BuildEvents {
 public:
  // `shell` answers the window's shell, or nullptr before it is there (events are then dropped).
  explicit PageBuildEvents(std::function<Shell*()> shell) : shell_(std::move(shell)) {}

  void Line(const std::string& line) override;
  void Lines(std::string_view text) override;
  void Progress(int percent) override;
  void Finished(const BuildOutcome& outcome) override;
  // The page is about to read the log: the next line sends "build:log" again.
  void LogRead() { noticeSent_.store(false); }

 private:
  void notice(Shell& shell, uint64_t lines);

  const std::function<Shell*()> shell_;
  std::atomic<bool> noticeSent_{false};
  std::atomic<uint64_t> lines_{0};
};

}  // namespace kestrimor
