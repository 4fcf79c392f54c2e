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

namespace kestrimor {

class BuildLogFile {
 public:
  static constexpr size_t kKeep = 50;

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

  // Creates the file (folder 0700, file 0600), writes the header and removes all but the
  // newest kKeep logs of the folder.
  Status Open(const std::string& folder, const BuildConfig& config,
              std::chrono::system_clock::time_point when, const std::string& version);
  // Queues one entry; never blocks on the disk. Ignored when no file is open.
  void Append(std::string_view line);
  // Writes what is queued and closes the file; waits for the disk.
  void Close();

  bool IsOpen() const;
  const std::string& Path() const { return path_; }

 private:
  void writerLoop();

  std::function<void(const std::string&)> onError_;
  std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  int fd_ = -1;
  bool open_ = false;
  bool closing_ = false;
  bool failed_ = false;
  std::thread writer_;
};

}  // namespace kestrimor
