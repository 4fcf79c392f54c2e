#pragma once
// How the build's output turns into log lines and progress: the line splitting, the
// colour codes, the phrases that move the progress bar and the sudo prompt that is hidden.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace kestrimor {

// Removes ANSI sequences: ESC '[' through the next 'm'. An ESC '[' without a later 'm'
// leaves the rest of the text as it is.
std::string stripANSI(std::string_view text);

// What one line of the build's standard output asks for.
struct ProgressRule {
  bool interrupt = false;  // the line reports an error: the build's process group gets SIGINT
  bool starting = false;   // progress 1
  bool completed = false;  // progress 100
};
ProgressRule classifyBuildLine(std::string_view line);

// True for a line of sudo's Chinese password prompt, which never reaches the build log.
bool isSudoPrompt(std::string_view line);

// Splits a byte stream into lines the way the build log wants them: LF ends a line, a CR
// before it is dropped, a last line without LF is delivered at the end. A line longer than
// kMaxLine bytes before its LF ends the splitting: Feed answers false, and every later
// byte of the stream is dropped.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 65535;
  static constexpr const char* kTooLong = "bufio.Scanner: token too long";

  template <class OnLine>
  bool Feed(std::string_view chunk, OnLine&& onLine) {
    if (failed_) return true;
    while (!chunk.empty()) {
      const void* found = std::memchr(chunk.data(), '\n', chunk.size());
      if (!found) {
        if (pending_.size() + chunk.size() > kMaxLine) return Fail();
        pending_.append(chunk);
        return true;
      }
      size_t end = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
      if (pending_.size() + end > kMaxLine) return Fail();
      if (pending_.empty()) {
        Deliver(chunk.substr(0, end), onLine);
      } else {
        pending_.append(chunk.substr(0, end));
        Deliver(pending_, onLine);
        pending_.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    return true;
  }

  template <class OnLine>
  void Finish(OnLine&& onLine) {
    if (!failed_ && !pending_.empty()) Deliver(pending_, onLine);
    pending_.clear();
  }

  bool Failed() const { return failed_; }

 private:
  template <class OnLine>
  static void Deliver(std::string_view line, OnLine& onLine) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  }
  bool Fail() {
    failed_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    return false;
  }
  std::string pending_;
  bool failed_ = false;
};

// The build log as GetBuildStatus hands it out: its last lines, at most `limit` bytes in all.
// Older lines are dropped a block at a time and one line in front says how many went.
class BoundedLog {
 public:
  static constexpr size_t kDefaultLimit = size_t{64} << 20;

  explicit BoundedLog(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Adds the line and a line feed.
  void Append(std::string_view line);
  // The "[WARN] Log trimmed: ..." line (when anything was dropped) and the kept lines.
  std::string Text() const;
  void Clear();
  // A new limit for the next Append (the log is trimmed then).
  void SetLimit(size_t limit) { limit_ = limit; }
  uint64_t DroppedLines() const { return dropped_; }

  static std::string TrimmedLine(uint64_t dropped);

 private:
  struct Block {
    std::string text;
    size_t lines = 0;
  };
  void Trim();

  size_t limit_;
  std::deque<Block> blocks_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace kestrimor
