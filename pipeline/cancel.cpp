#include "pipeline/cancel.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "analytics/analytics.h"
#include "app/app.h"
#include "pipeline/config_file.h"
#include "pipeline/elevation.h"
#include "pipeline/process.h"
#include "pipeline/runner.h"

namespace kestrimor {

static void forceStop(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<CancelToken>& token);

void CancelToken::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  changed_.notify_all();
  for (auto& callback : callbacks) callback();
}

bool CancelToken::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelToken::OnCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void CancelToken::BeginForceStop() {
  std::lock_guard lock(mutex_);
  ++forceStops_;
}

void CancelToken::EndForceStop() {
  {
    std::lock_guard lock(mutex_);
    --forceStops_;
  }
  changed_.notify_all();
}

void CancelToken::BeginCleanup() {
  std::lock_guard lock(mutex_);
  ++cleanups_;
}

void CancelToken::EndCleanup() {
  std::lock_guard lock(mutex_);
  --cleanups_;
}

bool CancelToken::StopWorkRunning() const {
  std::lock_guard lock(mutex_);
  return forceStops_ > 0 || cleanups_ > 0;
}

void CancelToken::WaitForceStopsDone() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return forceStops_ == 0; });
}

// ---- CancelBuild, the delayed force stop and the cleanup run ----

Status App::CancelBuild() {
  std::shared_ptr<CancelToken> token;
  std::shared_ptr<ChildProcess> child;
  {
    std::unique_lock lock(buildMutex);
    if (!buildStatus.Running) return Err("no build running");
    token = buildCancel;
    child = buildCmd;
    // Cancelled under the lock: the build task checks the token under it when it stores its
    // child, so a cancel that finds no child yet is never lost.
    if (token) token->Cancel();
    if (child && token) token->BeginForceStop();
  }
  GetAnalytics().TrackBuildCancel();
  if (child) stopBuildChild(child, token);
  return {};
}

void stopBuildChild(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<CancelToken>& token) {
  child->Signal(SIGINT);
  try {
    spawnBuildTask([child, token] { forceStop(child, token); });
  } catch (const std::exception&) {
    forceStop(child, token);
  }
}

// Kills what the interrupt did not end: the child, its group, then as root every process of
// the installed script.
static void forceStop(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<CancelToken>& token) {
  std::this_thread::sleep_for(forceStopDelay());
  child->Signal(SIGKILL);
  // What the script started (a sleep it waits for, a background job holding the pipes)
  // is in the child's group; as root we can end it all at once.
  child->SignalGroup(SIGKILL);
  // Only the installed script's own processes, not every command line with "main.sh" in it.
  ProcessSpec pkill;
  pkill.program = "sudo";
  pkill.args = {"-S", "pkill", "-9", "-f", escapeRegex(getConfigPath("main.sh"))};
  pkill.stdinData = sudoPasswordLine();
  (void)RunCollected(pkill);
  wipeInput(pkill);
  if (token) token->EndForceStop();
}

void App::runClean() {
  appendOutput("[INFO] Running cleanup...");
  std::this_thread::sleep_for(cleanupDelay());
  std::shared_ptr<CancelToken> token;
  {
    std::shared_lock lock(buildMutex);
    token = buildCancel;
  }
  // The force stop's pkill matches the cleanup run's command line too.
  if (token) token->WaitForceStopsDone();

  ProcessSpec command = buildElevatedCommand(getConfigPath("main.sh"), {"-c"});
  CollectedRun run = RunCollected(command);
  wipeInput(command);
  if (!run.status) {
    appendOutput("[WARN] Clean failed: " + run.status.error());
    appendOutput("[WARN] Output: " + run.output);
  } else {
    appendOutput("[INFO] Clean completed: " + run.output);
  }
}

}  // namespace kestrimor
