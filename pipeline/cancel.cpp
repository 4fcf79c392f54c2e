#include "pipeline/cancel.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pipeline/build_tasks.h"
#include "pipeline/install_layout.h"
#include "pipeline/process/child_process.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor {

namespace {

std::atomic<long long> forceStopMs{200};
std::atomic<long long> cleanupMs{1000};

}  // namespace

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

// ---- the stop of a build's child ----

void stopBuildChild(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<CancelToken>& token) {
  child->Signal(SIGINT);
  try {
    spawnBuildTask([child, token] { forceStop(child, token); });
  } catch (const std::exception&) {
    forceStop(child, token);
  }
}

// Kills what the interrupt did not end: the child and the process group made for this run.
// Nothing outside it: a pattern would also hit a `tail -f` of the script, a history query or
// another user's build. What left the group is the cleanup run's work.
static void forceStop(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<CancelToken>& token) {
  std::this_thread::sleep_for(forceStopDelay());
  // As root, since the script runs as root; only while the leader is unreaped, so its group
  // id cannot belong to anyone else yet.
  child->WhileUnreaped([&child] {
    ProcessSpec kill = buildElevatedProgram("kill", {"-KILL", "--", "-" + std::to_string(child->Pid())});
    (void)RunCollected(kill);
    wipeInput(kill);
  });
  child->Signal(SIGKILL);
  child->SignalGroup(SIGKILL);
  if (token) token->EndForceStop();
}

void setStopDelays(std::chrono::milliseconds forceStop, std::chrono::milliseconds cleanup) {
  forceStopMs.store(forceStop.count());
  cleanupMs.store(cleanup.count());
}
std::chrono::milliseconds forceStopDelay() { return std::chrono::milliseconds(forceStopMs.load()); }
std::chrono::milliseconds cleanupDelay() { return std::chrono::milliseconds(cleanupMs.load()); }

}  // namespace kestrimor
