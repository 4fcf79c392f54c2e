#pragma once
// One build at a time: starting the build script as root, following its output into the
// log and the progress, cancelling it and cleaning up after a cancel.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/build_events.h"
#include "common/records.h"
#include "common/result.h"
#include "pipeline/build_log_file.h"
#include "pipeline/build_output.h"

namespace kestrimor {

// The outcome message of a cancelled build.
inline constexpr const char* kBuildCancelledMessage = "Build cancelled by user";

class CancelToken;
class ChildProcess;
struct OutputBatch;

// Some lines of a build's log, by their numbers (see BoundedLog).
struct LogSlice {
  uint64_t build = 0;  // which build the log belongs to: each start counts one up
  uint64_t first = 0;  // the first line still kept
  uint64_t total = 0;  // lines logged so far
  uint64_t from = 0;   // the number of lines[0]
  std::vector<std::string> lines;
};

class BuildSession {
 public:
  // `events` hears of every line, the progress and the end; it outlives the session.
  explicit BuildSession(BuildEvents& events);
  BuildSession(const BuildSession&) = delete;
  BuildSession& operator=(const BuildSession&) = delete;

  Status Start(const BuildConfig& config);
  // Builds an existing build.conf as it is: the script reads it through --config (an absolute
  // path), and the window's own build.conf is left alone.
  Status StartFromFile(const std::string& confPath);
  BuildStatus GetStatus();
  // Log lines [from, from + count), bounded in bytes; a negative `from` asks for the last `count`.
  LogSlice GetLog(int64_t from, size_t count);
  // The log's text from line `from` of build `build` on (all of it when that build is over).
  std::string GetLogText(uint64_t build, uint64_t from);
  Status Cancel();
  // The most log bytes GetStatus keeps (64 MiB); tests and benchmarks take less or more.
  void SetLogLimit(size_t bytes);
  // The last build's saved log and its output image; empty when there is none.
  std::string LogPath();
  std::string OutputImage();

 private:
  Status begin(const BuildConfig& config, const std::string& confPath);
  std::vector<std::string> scriptArgs(const std::vector<std::string>& extra);
  void run(std::shared_ptr<CancelToken> token);
  void runClean();
  void appendOutput(const std::string& line);
  void updateProgress(int percent);
  void setComplete(BuildResult result, const std::string& message);
  void openLogFile();
  void endLogFile(const std::string& outcome);
  // What one read of the script's output brought, into the log; its lines act in their turn.
  void appendOutputs(const OutputBatch& batch);
  void followOutputLine(const ProgressRule& rule, const std::optional<std::string>& image);

  BuildEvents& events_;
  // Guards everything below; never held while emitting or waiting.
  std::shared_mutex mutex_;
  BuildStatus status_;
  std::shared_ptr<CancelToken> cancel_;
  std::shared_ptr<ChildProcess> child_;
  // The log lives here alone; Output is filled from it whenever the record is copied,
  // so a long build does not hold its log twice. Bounded: a script may talk without end.
  BoundedLog log_;
  uint64_t builds_ = 0;
  BuildConfig config_;
  // The build.conf the script is told to read; "" for the window's, found as the layout says.
  std::string confPath_;
  // The last "[INFO] Output image:" path the script reported, and the saved log's path.
  std::string outputImage_;
  std::string logPath_;
  // Opened and closed by the build task (or its cleanup), never under mutex_: its writer
  // reports a failed write through appendOutput.
  BuildLogFile logFile_;
};

}  // namespace kestrimor
