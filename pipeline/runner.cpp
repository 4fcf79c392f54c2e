#include "pipeline/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "app/app.h"
#include "pipeline/cancel.h"
#include "pipeline/config_file.h"
#include "pipeline/elevation.h"
#include "pipeline/process.h"

namespace kestrimor {

// ---- text rules ----

std::string stripANSI(std::string_view text) {
  std::string out(text);
  size_t from = 0;
  while (true) {
    size_t esc = out.find("\x1b[", from);
    if (esc == std::string::npos) break;
    size_t m = out.find('m', esc);
    if (m == std::string::npos) break;
    out.erase(esc, m - esc + 1);
    // Only the byte before the cut can form a new ESC '[' with what now follows it.
    from = esc > 0 ? esc - 1 : 0;
  }
  return out;
}

static bool containsNoCase(std::string_view haystack, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > haystack.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < lowerNeedle.size()) {
      char c = haystack[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowerNeedle[j]) break;
      ++j;
    }
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

ProgressRule classifyBuildLine(std::string_view line) {
  ProgressRule rule;
  const std::string plain = stripANSI(line);
  if (plain.find("[ERROR]") != std::string::npos) {
    rule.interrupt = true;
    return rule;
  }
  rule.starting = containsNoCase(plain, "starting image packaging process");
  rule.completed = containsNoCase(plain, "build completed");
  return rule;
}

bool isSudoPrompt(std::string_view line) {
  return line.find("[sudo]") != std::string_view::npos && line.find("密码") != std::string_view::npos;
}

std::string escapeRegex(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void wipeInput(ProcessSpec& command) {
  if (command.stdinData && !command.stdinData->empty())
    explicit_bzero(command.stdinData->data(), command.stdinData->size());
  command.stdinData.reset();
}

// ---- background tasks ----

namespace {

struct TaskRegistry {
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex;
  std::list<Entry> entries;
};

// Never destroyed: a task may still run when the process exits.
TaskRegistry& tasks() {
  static auto* registry = new TaskRegistry;
  return *registry;
}

std::atomic<long long> forceStopMs{200};
std::atomic<long long> cleanupMs{1000};

}  // namespace

void spawnBuildTask(std::function<void()> task) {
  auto& registry = tasks();
  std::list<TaskRegistry::Entry> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(registry.mutex);
    for (auto it = registry.entries.begin(); it != registry.entries.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), registry.entries, it);
      it = next;
    }
    registry.entries.push_back({std::thread([task = std::move(task), done] {
                                  task();
                                  done->store(true);
                                }),
                                done});
  }
  for (auto& entry : finished) entry.thread.join();
}

void waitForBuildTasks() {
  auto& registry = tasks();
  while (true) {
    std::list<TaskRegistry::Entry> taken;
    {
      std::lock_guard lock(registry.mutex);
      taken.swap(registry.entries);
    }
    if (taken.empty()) return;
    for (auto& entry : taken) entry.thread.join();
  }
}

void setStopDelays(std::chrono::milliseconds forceStop, std::chrono::milliseconds cleanup) {
  forceStopMs.store(forceStop.count());
  cleanupMs.store(cleanup.count());
}
std::chrono::milliseconds forceStopDelay() { return std::chrono::milliseconds(forceStopMs.load()); }
std::chrono::milliseconds cleanupDelay() { return std::chrono::milliseconds(cleanupMs.load()); }

// ---- the build state ----

Status App::StartBuild(const BuildConfig& config) {
  std::unique_lock lock(buildMutex);
  if (buildStatus.Running) return Err("build already running");
  if (buildCancel && buildCancel->StopWorkRunning()) return Err("cleanup still running");
  if (!HasSudoPassword()) return Err("sudo password not set");
  if (auto valid = validateBuildConfig(config); !valid) return valid;

  std::string().swap(outputBuf);
  buildStatus = BuildStatus{};
  buildStatus.Running = true;
  buildCmd.reset();

  (void)saveBuildConfig(config);

  nlohmann::json flags = nlohmann::json::object();
  if (!config.ISOVERSION.empty()) flags["isoversion"] = true;
  auto has = [](const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); };
  if (has(config.Package)) flags["packages"] = true;
  if (has(config.Logo)) flags["logo"] = true;
  if (has(config.Driver)) flags["drivers"] = true;
  if (has(config.Config)) flags["ext_shell"] = true;
  Analytics& analytics = GetAnalytics();
  analytics.TrackConfig(flags);
  analytics.TrackBuildStart();

  auto token = std::make_shared<CancelToken>();
  buildCancel = token;
  try {
    spawnBuildTask([this, token] { runBuildProcess(token); });
  } catch (const std::exception& e) {
    // No task, no outcome to come: the build never started.
    buildStatus.Running = false;
    buildStatus.Error = e.what();
    return Err(e.what());
  }
  return {};
}

BuildStatus App::GetBuildStatus() {
  std::shared_lock lock(buildMutex);
  BuildStatus copy = buildStatus;
  copy.Output = outputBuf;
  return copy;
}

// The log lives in outputBuf alone; Output is filled from it whenever the record is copied,
// so a long build does not hold its log twice.
void App::appendOutput(const std::string& line) {
  if (isSudoPrompt(line)) return;
  {
    std::unique_lock lock(buildMutex);
    outputBuf.append(line);
    outputBuf.push_back('\n');
  }
  if (Shell* s = shell()) s->Emit("build:output", line);
}

void App::updateProgress(int percent) {
  {
    std::unique_lock lock(buildMutex);
    buildStatus.Progress = percent;
  }
  if (Shell* s = shell()) s->Emit("build:progress", percent);
}

void App::setBuildComplete(bool success, const std::string& message) {
  {
    std::unique_lock lock(buildMutex);
    buildStatus.Running = false;
    buildStatus.Success = success;
    buildStatus.Error = message;
    if (success) buildStatus.Progress = 100;
    buildCmd.reset();
  }
  if (Shell* s = shell())
    s->Emit("build:complete",
            nlohmann::json{{"status", success ? "success" : "failed"}, {"message", message}});
}

void App::updateProgressBasedOnOutput(const std::string& line) {
  const ProgressRule rule = classifyBuildLine(line);
  if (rule.interrupt) {
    std::unique_lock lock(buildMutex);
    if (buildCmd) buildCmd->SignalGroup(SIGINT);
    return;
  }
  if (rule.starting) updateProgress(1);
  if (rule.completed) updateProgress(100);
}

// ---- the build task ----

namespace {

// After a cancel the child is killed within a fraction of a second; pipes still open this
// long afterwards are held by a process outside the build's group that the kills cannot
// reach, and waiting for them would hang the build for good.
constexpr auto kAbandonAfterCancel = std::chrono::seconds(3);
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kBatchBytes = 16 * 1024;
constexpr auto kBatchPause = std::chrono::milliseconds(1);

// What the build task and its reader share: the child's ending and the cancel notice.
struct BuildRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> result;
  bool cancelled = false;  // only a cancel that came before the child's end counts
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  BuildRun() = default;
  BuildRun(const BuildRun&) = delete;
  BuildRun& operator=(const BuildRun&) = delete;
  ~BuildRun() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void NotifyCancel() {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      cancelled = true;
    }
    changed.notify_all();
    if (wakeFd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
  }

  void SetResult(Status status) {
    {
      std::lock_guard lock(mutex);
      result = std::move(status);
    }
    changed.notify_all();
  }
};

struct Stream {
  int fd;
  bool isStdout;
  const char* name;
  LineSplitter lines;
  bool open = true;
};

void prepareReadEnd(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // A larger pipe lets a chatty script run on while a batch is being logged; the system may
  // refuse, and the default size works too.
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// Reads both streams of the child into lines until both end, then reaps the child.
void readBuildOutput(App& app, const std::shared_ptr<ChildProcess>& child, BuildRun& run) {
  Stream streams[2] = {{child->StdoutFd(), true, "stdout", {}}, {child->StderrFd(), false, "stderr", {}}};
  for (auto& s : streams) {
    if (s.fd < 0)
      s.open = false;
    else
      prepareReadEnd(s.fd);
  }
  std::vector<char> buffer(kReadChunk);

  auto deliver = [&app](Stream& s) {
    return [&app, &s](std::string_view view) {
      std::string line(view);
      app.appendOutput(line);
      if (s.isStdout) app.updateProgressBasedOnOutput(line);
    };
  };
  auto finish = [&](Stream& s) {
    s.lines.Finish(deliver(s));
    s.open = false;
  };
  // Reads what is there now; at the end of the stream it delivers the last line and marks it done.
  // Answers the number of bytes read.
  auto readSome = [&](Stream& s) -> size_t {
    size_t total = 0;
    for (int round = 0; round < 4; ++round) {
      ssize_t n = ::read(s.fd, buffer.data(), buffer.size());
      if (n > 0) {
        total += static_cast<size_t>(n);
        if (!s.lines.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), deliver(s)))
          app.appendOutput(std::string("[ERROR] ") + s.name + " scanner error: " + LineSplitter::kTooLong);
        continue;
      }
      if (n == 0) {
        finish(s);
        return total;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return total;
      const std::string text = strerror(errno);
      s.lines.Finish(deliver(s));
      s.open = false;
      app.appendOutput(std::string("[ERROR] ") + s.name + " scanner error: " + text);
      return total;
    }
    return total;
  };

  std::optional<std::chrono::steady_clock::time_point> abandonAt;
  while (streams[0].open || streams[1].open) {
    int timeout = -1;
    if (abandonAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*abandonAt -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd fds[3] = {{streams[0].open ? streams[0].fd : -1, POLLIN, 0},
                     {streams[1].open ? streams[1].fd : -1, POLLIN, 0},
                     {abandonAt ? -1 : run.wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) abandonAt = std::chrono::steady_clock::now() + kAbandonAfterCancel;
    size_t got = 0;
    for (int i = 0; i < 2; ++i)
      if (streams[i].open && fds[i].revents) got += readSome(streams[i]);
    // A script writes a line at a time; waking for each write costs both sides a context
    // switch. A short pause after a small read lets the lines come in batches.
    if (got > 0 && got < kBatchBytes && (streams[0].open || streams[1].open))
      std::this_thread::sleep_for(kBatchPause);
  }
  // Pipes left open (only after a cancel): take what is already there and stop reading.
  for (auto& s : streams) {
    if (!s.open) continue;
    readSome(s);
    if (s.open) finish(s);
  }
  child->CloseStdout();
  child->CloseStderr();
  run.SetResult(child->Wait());
}

}  // namespace

void App::runBuildProcess(std::shared_ptr<CancelToken> token) {
  const std::string script = getConfigPath("main.sh");
  struct stat st;
  if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) {
    appendOutput("[ERROR] Build script not found: " + script);
    setBuildComplete(false, "Build script not found: " + script);
    return;
  }
  appendOutput("[INFO] Starting build process...");
  appendOutput("[INFO] Script: " + script);

  ProcessSpec command = buildElevatedCommand(script, {});
  command.newProcessGroup = true;
  auto started = ChildProcess::Start(command, Output::Pipe);
  wipeInput(command);
  if (!started) {
    appendOutput("[ERROR] Failed to start command: " + started.error());
    setBuildComplete(false, started.error());
    return;
  }
  std::shared_ptr<ChildProcess> child = *started;

  // A cancel that came before the child was stored found nothing to stop; the token was
  // cancelled under the same lock, so exactly one of the two sides stops the child.
  bool cancelledEarly;
  {
    std::unique_lock lock(buildMutex);
    buildCmd = child;
    cancelledEarly = token->Cancelled();
    if (cancelledEarly) token->BeginForceStop();
  }
  appendOutput("[INFO] Build process started, PID: " + std::to_string(child->Pid()));
  if (cancelledEarly) stopBuildChild(child, token);

  auto run = std::make_shared<BuildRun>();
  token->OnCancel([weak = std::weak_ptr<BuildRun>(run)] {
    if (auto r = weak.lock()) r->NotifyCancel();
  });
  std::thread reader;
  try {
    reader = std::thread([this, child, run] { readBuildOutput(*this, child, *run); });
  } catch (const std::exception& e) {
    child->SignalGroup(SIGKILL);
    child->Signal(SIGKILL);
    child->CloseStdout();
    child->CloseStderr();
    (void)child->Wait();
    appendOutput(std::string("[ERROR] Failed to start command: ") + e.what());
    setBuildComplete(false, e.what());
    return;
  }

  bool cancelled;
  Status result;
  {
    std::unique_lock lock(run->mutex);
    run->changed.wait(lock, [&] { return run->result.has_value() || run->cancelled; });
    cancelled = run->cancelled;
    if (!cancelled) result = *run->result;
  }

  if (cancelled) {
    appendOutput("[INFO] Build cancelled by user, waiting for process to exit...");
    {
      std::unique_lock lock(run->mutex);
      run->changed.wait(lock, [&] { return run->result.has_value(); });
    }
    reader.join();
    appendOutput("[INFO] Build cancelled");
    // Counted before the outcome goes out, so a StartBuild that answers it sees the cleanup.
    token->BeginCleanup();
    setBuildComplete(false, "Build cancelled by user");
    try {
      spawnBuildTask([this, token] {
        runClean();
        token->EndCleanup();
      });
    } catch (const std::exception& e) {
      token->EndCleanup();
      appendOutput(std::string("[WARN] Clean failed: ") + e.what());
    }
    return;
  }

  reader.join();
  if (!result) {
    appendOutput("[ERROR] Build failed: " + result.error());
    setBuildComplete(false, result.error());
  } else {
    appendOutput("[INFO] Build completed successfully!");
    setBuildComplete(true, "");
  }
}

}  // namespace kestrimor
