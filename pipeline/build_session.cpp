/*
 * Runs one build at a time and reports it to the log, the log file and the events. The start
 * methods check and reset the state under mutex_, then leave the work to run on a background task.
 * There the child's output comes in batches from a reader thread, while run itself waits on a
 * BuildRun for the child's result or a cancel, whichever is first. Cancel and run meet through the
 * token and child_, both handled under mutex_. After a cancel the outcome goes out first, and a
 * second task then runs the cleanup and closes the log file.
 */
#include "pipeline/build_session.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "analytics/analytics.h"
#include "common/build_version.h"
#include "common/system_error.h"
#include "pipeline/build_output.h"
#include "pipeline/build_output_reader.h"
#include "pipeline/build_tasks.h"
#include "pipeline/cancel.h"
#include "pipeline/config_file.h"
#include "pipeline/install_layout.h"
#include "pipeline/process/child_process.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor {

namespace {
constexpr std::string_view kOutputImage = "[INFO] Output image: ";
}

BuildSession::BuildSession(BuildEvents& events)
    : events_(events),
      logFile_([this](const std::string& error) { appendOutput("[WARN] Build log not saved: " + error); }) {}

Status BuildSession::Start(const BuildConfig& config) {
  std::unique_lock lock(mutex_);
  if (status_.Running) return Err("build already running");
  // Running is already false while a cancelled build's cleanup goes on, so the old token's counts
  // are the second gate.
  if (cancel_ && cancel_->StopWorkRunning()) return Err("cleanup still running");
  if (!canElevate()) return Err("sudo password not set");
  if (auto valid = validateBuildConfig(config); !valid) return valid;

  // The script reads build.conf: without the new file it would build stale or cut choices.
  if (auto saved = saveBuildConfig(config); !saved) return saved;
  return begin(config, "");
}

Status BuildSession::StartFromFile(const std::string& confPath) {
  std::unique_lock lock(mutex_);
  if (status_.Running) return Err("build already running");
  if (cancel_ && cancel_->StopWorkRunning()) return Err("cleanup still running");
  if (!canElevate()) return Err("sudo password not set");
  if (!confPath.starts_with('/')) return Err("build.conf needs an absolute path: " + confPath);
  // Checked here because readBuildConfig answers a missing file with an empty configuration, not
  // with an error.
  struct stat st;
  if (::stat(confPath.c_str(), &st) != 0) return Err("build.conf not found: " + confPath);
  auto config = readBuildConfig(confPath);
  if (!config) return Err(config.error());
  return begin(*config, confPath);
}

// The caller holds mutex_ throughout, so the new task cannot read config_ or confPath_ before they
// are all set: its first step, openLogFile, waits for the lock.
Status BuildSession::begin(const BuildConfig& config, const std::string& confPath) {
  log_.Clear();
  ++builds_;
  status_ = BuildStatus{};
  status_.Running = true;
  child_.reset();
  config_ = config;
  confPath_ = confPath;
  outputImage_.clear();
  logPath_.clear();

  nlohmann::json flags = nlohmann::json::object();
  if (!config.ISOVERSION.empty()) flags["isoversion"] = true;
  // A list that is absent and one that is empty count the same; the flags tell that a choice was
  // made, not its value.
  auto has = [](const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); };
  if (has(config.Package)) flags["packages"] = true;
  if (has(config.Logo)) flags["logo"] = true;
  if (has(config.Driver)) flags["drivers"] = true;
  if (has(config.Config)) flags["ext_shell"] = true;
  Analytics& analytics = GetAnalytics();
  analytics.TrackConfig(flags);
  analytics.TrackBuildStart();

  // A token stays cancelled once set, so each build needs a new one. The task holds its own
  // reference to it.
  auto token = std::make_shared<CancelToken>();
  cancel_ = token;
  try {
    spawnBuildTask([this, token] { run(token); });
  } catch (const std::exception& e) {
    // No task, no outcome to come: the build never started.
    status_.Running = false;
    status_.Error = e.what();
    return Err(e.what());
  }
  return {};
}

BuildStatus BuildSession::GetStatus() {
  std::shared_lock lock(mutex_);
  BuildStatus copy = status_;
  copy.Output = log_.Text();
  return copy;
}

LogSlice BuildSession::GetLog(int64_t from, size_t count) {
  // A few frames of text at most: a reader that wants more asks again.
  constexpr size_t kMaxSliceBytes = size_t{1} << 20;
  std::shared_lock lock(mutex_);
  LogSlice slice;
  slice.build = builds_;
  slice.first = log_.DroppedLines();
  slice.total = log_.TotalLines();
  // With 100 lines in total, a negative from and a count of 30 give 70. A count of 200 is cut to
  // 100 and gives 0, where the plain unsigned subtraction would wrap round.
  const uint64_t wanted =
      from >= 0 ? static_cast<uint64_t>(from) : slice.total - std::min<uint64_t>(slice.total, count);
  // Lines already dropped cannot be given: if 70 is wanted and 80 is the first kept, the slice
  // starts at 80, and slice.from tells the reader of the gap.
  slice.from = std::max(wanted, slice.first);
  slice.lines = log_.Lines(slice.from, count, kMaxSliceBytes);
  return slice;
}

std::string BuildSession::GetLogText(uint64_t build, uint64_t from) {
  std::shared_lock lock(mutex_);
  // A line number from another build means nothing in this log, so the text is then given from the
  // start.
  return log_.TextFrom(build == builds_ ? from : 0);
}

Status BuildSession::Cancel() {
  std::shared_ptr<CancelToken> token;
  std::shared_ptr<ChildProcess> child;
  {
    std::unique_lock lock(mutex_);
    if (!status_.Running) return Err("no build running");
    token = cancel_;
    child = child_;
    // Cancelled under the lock: the build task checks the token under it when it stores its
    // child, so a cancel that finds no child yet is never lost.
    if (token) token->Cancel();
    // Counted before the lock is released, so neither a new Start nor the waiting cleanup can miss
    // a force stop that has yet to begin. forceStop takes the count back at its end.
    if (child && token) token->BeginForceStop();
  }
  GetAnalytics().TrackBuildCancel();
  // Outside the lock, since stopBuildChild may run the whole force stop, its delay included, on
  // this thread when no task can be started.
  if (child) stopBuildChild(child, token);
  return {};
}

void BuildSession::SetLogLimit(size_t bytes) {
  std::unique_lock lock(mutex_);
  log_.SetLimit(bytes);
}

std::string BuildSession::LogPath() {
  std::shared_lock lock(mutex_);
  return logPath_;
}

std::string BuildSession::OutputImage() {
  std::shared_lock lock(mutex_);
  return outputImage_;
}

// Locks mutex_ itself, so the caller must not hold it. With confPath_ "/a/build.conf" and extra
// {"-c"} the result is --config /a/build.conf -c.
std::vector<std::string> BuildSession::scriptArgs(const std::vector<std::string>& extra) {
  std::string confPath;
  {
    std::shared_lock lock(mutex_);
    confPath = confPath_;
  }
  if (confPath.empty()) return buildScriptArgs(extra);
  std::vector<std::string> args{"--config", confPath};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The lock covers log_ alone. A failed write in logFile_ comes back into this method, which would
// deadlock if mutex_ were still held here.
void BuildSession::appendOutput(const std::string& line) {
  {
    std::unique_lock lock(mutex_);
    log_.Append(line);
  }
  logFile_.Append(line);
  events_.Line(line);
}

void BuildSession::openLogFile() {
  BuildConfig config;
  {
    std::shared_lock lock(mutex_);
    config = config_;
  }
  const std::string version = *kBuildVersion ? kBuildVersion : "V1.0.0";
  // A log file that cannot be opened costs a warning, not the build; logPath_ then stays empty.
  auto opened =
      logFile_.Open(BuildLogFile::DefaultFolder(), config, std::chrono::system_clock::now(), version);
  if (!opened) {
    appendOutput("[WARN] Build log not saved: " + opened.error());
    return;
  }
  std::unique_lock lock(mutex_);
  logPath_ = logFile_.Path();
}

// On success and failure this comes before setComplete, so the file is closed when Finished goes
// out. After a cancel it waits for the cleanup, whose lines belong in the file too.
void BuildSession::endLogFile(const std::string& outcome) {
  logFile_.Append("[OUTCOME] " + outcome);
  logFile_.Close();
}

void BuildSession::updateProgress(int percent) {
  {
    std::unique_lock lock(mutex_);
    status_.Progress = percent;
  }
  events_.Progress(percent);
}

// The state is stored before the event goes out, so a handler of Finished already sees Running as
// false. A failed or cancelled build keeps the progress it had reached.
void BuildSession::setComplete(BuildResult result, const std::string& message) {
  const bool success = result == BuildResult::kSucceeded;
  std::string output;
  {
    std::unique_lock lock(mutex_);
    status_.Running = false;
    status_.Success = success;
    status_.Error = message;
    if (success) status_.Progress = 100;
    child_.reset();
    output = outputImage_;
  }
  events_.Finished(BuildOutcome{result, message, output});
}

void BuildSession::appendOutputs(const OutputBatch& batch) {
  size_t from = 0;  // the first entry not logged yet
  auto logUpTo = [&](size_t end) {
    if (end == from) return;
    // For the lines "ab" and "c" the text is "ab\nc\n" and the ends are 2 and 4. logUpTo(1) takes
    // 3 bytes from 0, and logUpTo(2) then takes 2 bytes from 3, line feeds included.
    const size_t start = from == 0 ? 0 : batch.entries[from - 1].end + 1;
    const std::string_view text =
        std::string_view(batch.text).substr(start, batch.entries[end - 1].end + 1 - start);
    {
      std::unique_lock lock(mutex_);
      log_.AppendLines(text);
    }
    logFile_.AppendLines(text);
    events_.Lines(text);
    from = end;
  };
  // One search over the whole batch spares the line by line work when nothing in it can act; the
  // last logUpTo then logs it in one piece.
  const bool quiet = !mayMoveBuild(batch.text) && batch.text.find(kOutputImage) == std::string::npos;
  // A line that moves the build on is logged, with those before it, before it acts.
  for (size_t i = 0; !quiet && i < batch.entries.size(); ++i) {
    const OutputBatch::Entry& entry = batch.entries[i];
    // Lines from stderr are logged but do not move the progress or name the image.
    if (!entry.fromStdout) continue;
    const std::string_view line = batch.Line(i);
    const ProgressRule rule = classifyLinePiece(line, entry.piece);
    std::optional<std::string> image;
    // Only a whole line names the output image: a path cut in pieces is no path.
    std::string stripped;
    if (const std::string_view plain =
            entry.piece.first && entry.piece.last ? withoutANSI(line, stripped) : "";
        plain.starts_with(kOutputImage))
      image = std::string(plain.substr(kOutputImage.size()));
    // A line without effect stays pending and is logged together with the next one that acts, or
    // at the end.
    if (!rule.interrupt && !rule.starting && !rule.completed && !image) continue;
    logUpTo(i + 1);
    followOutputLine(rule, image);
  }
  logUpTo(batch.entries.size());
}

// An interrupt excludes the other effects. The signal is sent under mutex_, so setComplete cannot
// drop child_ in between.
void BuildSession::followOutputLine(const ProgressRule& rule, const std::optional<std::string>& image) {
  if (rule.interrupt) {
    std::unique_lock lock(mutex_);
    if (child_) child_->SignalGroup(SIGINT);
    return;
  }
  if (image) {
    std::unique_lock lock(mutex_);
    outputImage_ = *image;
  }
  if (rule.starting) updateProgress(1);
  if (rule.completed) updateProgress(100);
}

// ---- the build task ----

void BuildSession::run(std::shared_ptr<CancelToken> token) {
  openLogFile();
  const std::string script = buildScriptPath();
  struct stat st;
  // Only a missing script ends the build here. Other stat errors go on to the start, as the script
  // runs with more rights than this process.
  if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) {
    appendOutput("[ERROR] Build script not found: " + script);
    endLogFile("failed: Build script not found: " + script);
    setComplete(BuildResult::kFailed, "Build script not found: " + script);
    return;
  }
  appendOutput("[INFO] Starting build process...");
  appendOutput("[INFO] Script: " + script);

  ProcessSpec command = buildElevatedCommand(script, scriptArgs({}));
  // The force stop addresses the group by the child's pid, so the child must lead a group of its
  // own.
  command.newProcessGroup = true;
  auto started = ChildProcess::Start(command, Output::Pipe);
  // Placed before the check of started, so the input is wiped after a failed start too.
  wipeInput(command);
  if (!started) {
    appendOutput("[ERROR] Failed to start command: " + started.error());
    endLogFile("failed: " + started.error());
    setComplete(BuildResult::kFailed, started.error());
    return;
  }
  std::shared_ptr<ChildProcess> child = *started;

  // A cancel that came before the child was stored found nothing to stop; the token was
  // cancelled under the same lock, so exactly one of the two sides stops the child.
  bool cancelledEarly;
  {
    std::unique_lock lock(mutex_);
    child_ = child;
    cancelledEarly = token->Cancelled();
    if (cancelledEarly) token->BeginForceStop();
  }
  appendOutput("[INFO] Build process started, PID: " + std::to_string(child->Pid()));
  if (cancelledEarly) stopBuildChild(child, token);

  auto run = std::make_shared<BuildRun>();
  // The token outlives this run in cancel_, so it holds the BuildRun weakly. If the token is
  // already cancelled, the callback runs right here and the wait below ends at once.
  token->OnCancel([weak = std::weak_ptr<BuildRun>(run)] {
    if (auto r = weak.lock()) r->NotifyCancel();
  });
  std::thread reader;
  try {
    reader = std::thread([this, child, run] {
      // Below the window's own threads and its web process: under a flood the reader would
      // otherwise take the CPU the page needs to draw, and a full pipe only makes the script wait.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      readBuildOutput(child, *run, [this](const OutputBatch& batch) { appendOutputs(batch); });
    });
  } catch (const std::exception& e) {
    // With no reader thread, nobody else would close the pipes or reap the child.
    child->SignalGroup(SIGKILL);
    child->Signal(SIGKILL);
    child->CloseStdout();
    child->CloseStderr();
    (void)child->Wait();
    appendOutput(std::string("[ERROR] Failed to start command: ") + e.what());
    endLogFile(std::string("failed: ") + e.what());
    setComplete(BuildResult::kFailed, e.what());
    return;
  }

  bool cancelled;
  Status result;
  {
    std::unique_lock lock(run->mutex);
    run->changed.wait(lock, [&] { return run->result.has_value() || run->cancelled; });
    // NotifyCancel does nothing once a result is set, so a true value here means the cancel came
    // first, even if the result has arrived since.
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
    setComplete(BuildResult::kCancelled, kBuildCancelledMessage);
    try {
      spawnBuildTask([this, token] {
        runClean();
        endLogFile("cancelled");
        // Released last: until then Start refuses, so no new build opens logFile_ while this task
        // still writes to it.
        token->EndCleanup();
      });
    } catch (const std::exception& e) {
      token->EndCleanup();
      appendOutput(std::string("[WARN] Clean failed: ") + e.what());
      endLogFile("cancelled");
    }
    return;
  }

  // Setting the result is the reader's last step, so this is a short wait; destroying a thread
  // that is still joinable would terminate the process.
  reader.join();
  if (!result) {
    appendOutput("[ERROR] Build failed: " + result.error());
    endLogFile("failed: " + result.error());
    setComplete(BuildResult::kFailed, result.error());
  } else {
    appendOutput("[INFO] Build completed successfully!");
    endLogFile("success");
    setComplete(BuildResult::kSucceeded, "");
  }
}

void BuildSession::runClean() {
  appendOutput("[INFO] Running cleanup...");
  std::this_thread::sleep_for(cleanupDelay());
  std::shared_ptr<CancelToken> token;
  {
    std::shared_lock lock(mutex_);
    // Still the cancelled build's token, because Start refuses to replace it while the cleanup is
    // counted.
    token = cancel_;
  }
  // The cleanup tidies up after the whole run, the force stop's kills included.
  if (token) token->WaitForceStopsDone();

  ProcessSpec command = buildElevatedCommand(buildScriptPath(), scriptArgs({"-c"}));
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
