#pragma once
// A Shell for core tests: records events, answers dialogs from a script.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/shell.h"

namespace kestrimor::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json data;
};

class FakeShell : public Shell {
 public:
  void Emit(const std::string& event, const nlohmann::json& data) override;
  // Every name, unless `listening` names the ones a page listens to.
  bool Listens(const std::string& event) const override;
  std::optional<std::vector<std::string>> listening;
  Result<std::string> OpenFileDialog(const OpenDialogOptions& options) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& options) override;
  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) override;

  // Dialog answers, taken in order; the options each dialog was opened with are kept.
  std::deque<Result<std::string>> fileAnswers;
  std::deque<Result<std::vector<std::string>>> multiAnswers;
  std::deque<Result<std::string>> directoryAnswers;
  std::vector<OpenDialogOptions> dialogsOpened;

  std::vector<EmittedEvent> Events();
  std::vector<EmittedEvent> EventsNamed(const std::string& name);
  // Waits until `done(events)` holds or the deadline passes; answers whether it held.
  bool WaitFor(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));
  bool WaitForEvent(const std::string& name, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void ClearEvents();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
};

}  // namespace kestrimor::testing
