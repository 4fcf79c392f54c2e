#pragma once
// Cancellation of one build, and the stop work (delayed force stops, the cleanup run)
// that a cancel leaves running after the build itself has ended.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimor {

class CancelToken {
 public:
  // Sets the token and runs the registered callbacks once; later calls do nothing.
  void Cancel();
  bool Cancelled() const;
  // Runs `callback` when the token is cancelled, at once if it already is. Callbacks run on
  // the cancelling thread (possibly under the build lock), so they must not block.
  void OnCancel(std::function<void()> callback);

  // A new build must not start while these run: the cleanup would work on the script's
  // files beside it.
  void BeginForceStop();
  void EndForceStop();
  void BeginCleanup();
  void EndCleanup();
  bool StopWorkRunning() const;
  // The cleanup run waits for this, so it starts only once the run's group is gone.
  void WaitForceStopsDone();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  int forceStops_ = 0;
  int cleanups_ = 0;
  std::vector<std::function<void()>> callbacks_;
};

class ChildProcess;

// Interrupts the build's child and starts the delayed force stop in the background; the
// caller has counted it with token->BeginForceStop().
void stopBuildChild(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<CancelToken>& token);

// The pause before the cleanup run and before the SIGKILL of a force stop; tests shorten
// them to run many cancels quickly.
void setStopDelays(std::chrono::milliseconds forceStop, std::chrono::milliseconds cleanup);
std::chrono::milliseconds forceStopDelay();
std::chrono::milliseconds cleanupDelay();

}  // namespace kestrimor
