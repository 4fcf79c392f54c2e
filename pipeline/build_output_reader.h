#pragma once
// Reading a build's output: both streams of the script into lines, until both end or a cancel
// gives up on pipes that a process outside the build still holds.
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "pipeline/build_output.h"

namespace kestrimor {

class ChildProcess;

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

// What one round of reading brought: the lines (or pieces of long ones) of both streams and the
// reader's own error lines, in the order read. A flood then costs its taker once per read, not
// once per line.
struct OutputBatch {
  struct Entry {
    size_t end;  // where the line ends in `text` (its line feed)
    bool fromStdout;
    LinePiece piece;
  };
  // Every line followed by a line feed; no line holds one of its own.
  std::string text;
  std::vector<Entry> entries;

  void Add(std::string_view line, bool fromStdout, LinePiece piece) {
    text.append(line);
    entries.push_back({text.size(), fromStdout, piece});
    text.push_back('\n');
  }
  // Entry i's line, without its line feed.
  std::string_view Line(size_t i) const {
    const size_t start = i == 0 ? 0 : entries[i - 1].end + 1;
    return std::string_view(text).substr(start, entries[i].end - start);
  }
  void Clear() {
    text.clear();
    entries.clear();
  }
};

using OnOutput = std::function<void(const OutputBatch& batch)>;

// Reads both streams of the child into lines until both end, then reaps the child and sets
// run's result. After run's cancel notice it reads on for a few seconds at most.
void readBuildOutput(const std::shared_ptr<ChildProcess>& child, BuildRun& run, const OnOutput& onOutput);

}  // namespace kestrimor
