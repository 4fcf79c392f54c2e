#pragma once
// A build's log kept on disk: one file per build in the state folder, written by a thread
// of its own so the build's reading never waits on the disk.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/records.h"
#include "common/result.h"
#include "pipeline/build_output.h"

namespace kestrimor {

// One file never grows past its cap (the in-memory log's): it keeps the header and its first
// lines up to half the cap as written, then one "[WARN] Log trimmed: N lines not kept in this
// file" line, then the newest lines, at least a quarter of the cap. Past the cap the writer
// moves that newest part down in place within the file and truncates it, so neither the disk
// nor the memory (one copy buffer) ever holds more, and the move comes once per quarter of
// the cap written. The folder keeps the newest kKeep logs within kFolderBytes, room for the
// new log's cap included; older logs go first.
class BuildLogFile {
 public:
  static constexpr size_t kKeep = 50;
  static constexpr uint64_t kFileBytes = BoundedLog::kDefaultLimit;
  static constexpr uint64_t kFolderBytes = uint64_t{512} << 20;
  // The least cap SetLimits takes: the head, the marker and the newest lines must fit.
  static constexpr uint64_t kLeastFileBytes = 4096;

  // $XDG_STATE_HOME/kestrimor/logs, ~/.local/state/kestrimor/logs when the variable is unset.
  static std::string DefaultFolder();
  // "<UTC yyyymmdd-hhmmss>-<image name, or the base image's name>.log"
  static std::string FileName(const BuildConfig& config, std::chrono::system_clock::time_point when);

  // onError is called once, from the writer thread, when a write fails after the file was
  // opened; later entries are then dropped.
  explicit BuildLogFile(std::function<void(const std::string&)> onError = {});
  ~BuildLogFile();
  BuildLogFile(const BuildLogFile&) = delete;
  BuildLogFile& operator=(const BuildLogFile&) = delete;

  // Other caps for the next Open (tests and benchmarks).
  void SetLimits(uint64_t fileBytes, uint64_t folderBytes);

  // Creates the file (folder 0700, file 0600), writes the header and removes the oldest logs
  // of the folder beyond kKeep or the folder's cap.
  Status Open(const std::string& folder, const BuildConfig& config,
              std::chrono::system_clock::time_point when, const std::string& version);
  // Queues one entry; never blocks on the disk. Ignored when no file is open.
  void Append(std::string_view line);
  // Queues lines that each end in a line feed, all at once.
  void AppendLines(std::string_view text);
  // Writes what is queued and closes the file; waits for the disk.
  void Close();

  bool IsOpen() const;
  const std::string& Path() const { return path_; }

 private:
  void queue(std::string_view text, bool addLineFeed);
  void writerLoop();
  // Writes one batch of whole lines at the end of the file, trimming its middle past the cap.
  bool writeBatch(std::string_view batch, int& error);
  bool trimInto(std::string_view batch, int& error);

  std::function<void(const std::string&)> onError_;
  std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  std::string writing_;  // the writer thread's own
  int fd_ = -1;
  bool open_ = false;
  bool closing_ = false;
  bool failed_ = false;
  std::thread writer_;
  uint64_t fileCap_ = kFileBytes;
  uint64_t folderCap_ = kFolderBytes;
  // The writer thread's own (set before it starts): the file's size, where its head ends,
  // where the lines after the head (and the marker, once trimmed) begin, and line counts.
  uint64_t size_ = 0;
  uint64_t headEnd_ = 0;
  uint64_t bodyStart_ = 0;
  uint64_t headLines_ = 0;
  uint64_t totalLines_ = 0;  // until the first trim
  uint64_t bodyLines_ = 0;   // after it
  uint64_t dropped_ = 0;
  bool trimmed_ = false;
};

}  // namespace kestrimor
