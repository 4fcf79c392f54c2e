#include "pipeline/build_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/system_error.h"

namespace kestrimor {

namespace fs = std::filesystem;

namespace {

// Entries collect this long, or up to this size, before they go to the disk together.
constexpr auto kFlushAfter = std::chrono::milliseconds(200);
constexpr size_t kFlushBytes = 256 * 1024;

std::string Utc(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// Keeps a name usable as part of a file name: no separators, no leading dot, bounded length.
std::string SafeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_' || c == '+' || static_cast<unsigned char>(c) >= 0x80;
    out.push_back(plain ? c : '_');
  }
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  if (out.size() > 100) out.resize(100);
  return out.empty() ? "build" : out;
}

bool WriteAll(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Only this program's own logs count; anything else in the folder is left alone.
void RemoveOldLogs(const std::string& folder, size_t keep) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 20 && name[8] == '-' && name.ends_with(".log") && entry.is_regular_file(ec))
      names.push_back(name);
  }
  if (names.size() <= keep) return;
  // The name starts with the time, so the order of names is the order of the builds.
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + keep < names.size(); ++i) fs::remove(fs::path(folder) / names[i], ec);
}

}  // namespace

std::string BuildLogFile::DefaultFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state && *state == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/state";
  }
  return base + "/kestrimor/logs";
}

std::string BuildLogFile::FileName(const BuildConfig& config, std::chrono::system_clock::time_point when) {
  std::string name = config.ISOVERSION;
  if (name.empty()) {
    fs::path base(config.ISO);
    name = base.extension() == ".iso" || base.extension() == ".ISO" ? base.stem().string()
                                                                    : base.filename().string();
  }
  return Utc(when, "%Y%m%d-%H%M%S") + "-" + SafeName(name) + ".log";
}

BuildLogFile::BuildLogFile(std::function<void(const std::string&)> onError) : onError_(std::move(onError)) {}

BuildLogFile::~BuildLogFile() { Close(); }

Status BuildLogFile::Open(const std::string& folder, const BuildConfig& config,
                          std::chrono::system_clock::time_point when, const std::string& version) {
  Close();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err("create " + folder + ": " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0) return Err("chmod " + folder + ": " + SystemErrorText(errno));

  const std::string name = FileName(config, when);
  const std::string stem = name.substr(0, name.size() - 4);
  int fd = -1;
  std::string path;
  // Two builds in the same second get names of their own.
  for (int n = 1; n < 100 && fd < 0; ++n) {
    path = folder + "/" + (n == 1 ? name : stem + "-" + std::to_string(n) + ".log");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Err("open " + path + ": " + SystemErrorText(errno));
  }
  if (fd < 0) return Err("open " + path + ": " + SystemErrorText(EEXIST));
  (void)::fchmod(fd, 0600);

  std::string header =
      "# Kestrimor build log\n# Date: " + Utc(when, "%Y-%m-%d %H:%M:%S UTC") + "\n# Version: " + version +
      "\n# Configuration: " + ToJson(config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  int error = 0;
  if (!WriteAll(fd, header, error)) {
    ::close(fd);
    ::unlink(path.c_str());
    return Err("write " + path + ": " + SystemErrorText(error));
  }
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    path_ = path;
    open_ = true;
    closing_ = false;
    failed_ = false;
    pending_.clear();
  }
  writer_ = std::thread([this] { writerLoop(); });
  RemoveOldLogs(folder, kKeep);
  return {};
}

void BuildLogFile::Append(std::string_view line) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || failed_ || closing_) return;
    pending_.append(line);
    pending_.push_back('\n');
    wake = pending_.size() >= kFlushBytes;
  }
  if (wake) wake_.notify_one();
}

void BuildLogFile::writerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, kFlushAfter, [this] { return closing_ || pending_.size() >= kFlushBytes; });
    std::string batch;
    batch.swap(pending_);
    const bool last = closing_;
    if (!batch.empty() && !failed_) {
      lock.unlock();
      int error = 0;
      const bool written = WriteAll(fd_, batch, error);
      lock.lock();
      if (!written && !failed_) {
        failed_ = true;
        pending_.clear();
        const std::string text = "write " + path_ + ": " + SystemErrorText(error);
        lock.unlock();
        if (onError_) onError_(text);
        lock.lock();
      }
    }
    if (last && pending_.empty()) return;
  }
}

void BuildLogFile::Close() {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    closing_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mutex_);
  ::close(fd_);
  fd_ = -1;
  open_ = false;
}

bool BuildLogFile::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace kestrimor
