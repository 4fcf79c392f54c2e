/*
 * Records emitted events and plays back scripted dialog answers, so core code can run without a
 * window. One mutex guards the event list, the answer queues and the record of opened dialogs,
 * because events may come from other threads while a test waits. Each new event wakes the waiters,
 * which then test their condition against the whole list.
 */
#include "fake_shell.h"

namespace kestrimor::testing {

bool FakeShell::Listens(const std::string& event) const {
  return !listening || std::find(listening->begin(), listening->end(), event) != listening->end();
}

void FakeShell::Emit(const std::string& event, const nlohmann::json& data) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({event, data});
  }
  changed_.notify_all();
}

// Hands out the oldest scripted answer, or `cancelled` once the queue is empty. It locks the mutex
// itself, so callers must have released it: std::mutex is not recursive.
template <class T>
static Result<T> Take(std::mutex& mutex, std::deque<Result<T>>& answers, T cancelled) {
  std::lock_guard lock(mutex);
  if (answers.empty()) return cancelled;
  auto answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

Result<std::string> FakeShell::OpenFileDialog(const OpenDialogOptions& options) {
  {
    std::lock_guard lock(mutex_);
    dialogsOpened.push_back(options);
  }
  return Take<std::string>(mutex_, fileAnswers, "");
}

Result<std::vector<std::string>> FakeShell::OpenMultipleFilesDialog(const OpenDialogOptions& options) {
  {
    std::lock_guard lock(mutex_);
    dialogsOpened.push_back(options);
  }
  return Take<std::vector<std::string>>(mutex_, multiAnswers, {});
}

Result<std::string> FakeShell::OpenDirectoryDialog(const OpenDialogOptions& options) {
  {
    std::lock_guard lock(mutex_);
    dialogsOpened.push_back(options);
  }
  return Take<std::string>(mutex_, directoryAnswers, "");
}

std::vector<EmittedEvent> FakeShell::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeShell::EventsNamed(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool FakeShell::WaitFor(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                        std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must use the list it is given; calling Events() from it
  // would deadlock. Events recorded before the wait count too.
  return changed_.wait_for(lock, deadline, [&] { return done(events_); });
}

bool FakeShell::WaitForEvent(const std::string& name, std::chrono::milliseconds deadline) {
  return WaitFor(
      [&](const std::vector<EmittedEvent>& events) {
        for (const auto& e : events)
          if (e.name == name) return true;
        return false;
      },
      deadline);
}

void FakeShell::ClearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace kestrimor::testing
