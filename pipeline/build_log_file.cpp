#include "pipeline/build_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/line_feeds.h"
#include "common/system_error.h"
#include "common/user_dirs.h"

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

bool PWriteAll(int fd, std::string_view data, uint64_t at, int& error) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes at `at`; a short file is an error.
bool PReadAll(int fd, char* data, size_t size, uint64_t at, int& error) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

constexpr size_t kCopyBuffer = size_t{1} << 20;

// Only this program's own logs count; anything else in the folder is left alone. The newest
// (`current`) is counted at its cap, since it is still growing.
void RemoveOldLogs(const std::string& folder, const std::string& current, size_t keep, uint64_t fileCap,
                   uint64_t folderCap) {
  std::error_code ec;
  std::vector<std::pair<std::string, uint64_t>> logs;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 20 && name[8] == '-' && name.ends_with(".log") && entry.is_regular_file(ec)) {
      const uintmax_t size = entry.file_size(ec);
      logs.emplace_back(name, ec ? 0 : static_cast<uint64_t>(size));
    }
  }
  // The name starts with the time, so the order of names is the order of the builds.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t kept = 0;
  uint64_t bytes = 0;
  bool full = false;
  for (const auto& [name, size] : logs) {
    const uint64_t counted = name == current ? std::max(size, fileCap) : size;
    if (name != current) {
      full = full || kept >= keep || bytes + counted > folderCap;
      if (full) {
        fs::remove(fs::path(folder) / name, ec);
        continue;
      }
    }
    ++kept;
    bytes += counted;
  }
}

}  // namespace

std::string BuildLogFile::DefaultFolder() {
  // Without any home folder the logs still go somewhere the user can find them.
  return UserStateDir().value_or("/tmp/.local/state/kestrimor") + "/logs";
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
  // Two builds in the same second get names of their own. Opened for reading too: past its cap
  // the file's newest part is moved within it.
  for (int n = 1; n < 100 && fd < 0; ++n) {
    path = folder + "/" + (n == 1 ? name : stem + "-" + std::to_string(n) + ".log");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Err("open " + path + ": " + SystemErrorText(errno));
  }
  if (fd < 0) return Err("open " + path + ": " + SystemErrorText(EEXIST));
  (void)::fchmod(fd, 0600);
  const std::string current = path.substr(folder.size() + 1);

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
    size_ = header.size();
    totalLines_ = CountLineFeeds(header);
    headEnd_ = bodyStart_ = 0;
    headLines_ = bodyLines_ = dropped_ = 0;
    trimmed_ = false;
    if (const size_t end = std::string_view(header).substr(0, fileCap_ / 2).rfind('\n');
        end != std::string::npos) {
      headEnd_ = bodyStart_ = end + 1;
      headLines_ = CountLineFeeds(std::string_view(header).substr(0, end + 1));
    }
  }
  writer_ = std::thread([this] { writerLoop(); });
  RemoveOldLogs(folder, current, kKeep, fileCap_, folderCap_);
  return {};
}

void BuildLogFile::SetLimits(uint64_t fileBytes, uint64_t folderBytes) {
  std::lock_guard lock(mutex_);
  fileCap_ = std::max(fileBytes, kLeastFileBytes);
  folderCap_ = folderBytes;
}

bool BuildLogFile::writeBatch(std::string_view batch, int& error) {
  if (size_ + batch.size() > fileCap_ && !trimmed_ && size_ < fileCap_ / 2) {
    // The head fills up to half the cap first, even from a batch that goes past the cap.
    const size_t end = batch.substr(0, static_cast<size_t>(fileCap_ / 2 - size_)).rfind('\n');
    if (end != std::string_view::npos) {
      if (!writeBatch(batch.substr(0, end + 1), error)) return false;
      batch.remove_prefix(end + 1);
    }
  }
  if (size_ + batch.size() > fileCap_) return trimInto(batch, error);
  if (!PWriteAll(fd_, batch, size_, error)) return false;
  const uint64_t at = size_;
  size_ += batch.size();
  if (trimmed_) {
    bodyLines_ += CountLineFeeds(batch);
    return true;
  }
  // The head grows, a whole line at a time, up to half the cap. Its lines are counted once,
  // with the rest of the batch after them.
  const uint64_t headLimit = fileCap_ / 2;
  size_t counted = 0;
  if (at < headLimit) {
    const std::string_view within = batch.substr(0, static_cast<size_t>(headLimit - at));
    if (const size_t end = within.rfind('\n'); end != std::string_view::npos) {
      counted = end + 1;
      totalLines_ += CountLineFeeds(batch.substr(0, counted));
      headEnd_ = bodyStart_ = at + counted;
      headLines_ = totalLines_;
    }
  }
  totalLines_ += CountLineFeeds(batch.substr(counted));
  return true;
}

bool BuildLogFile::trimInto(std::string_view batch, int& error) {
  // What follows the head: the file's lines after it (and after the old marker), then the
  // batch. Its newest quarter of the cap stays, from the start of a line.
  const uint64_t bodyBytes = size_ - bodyStart_;
  const uint64_t lines = (trimmed_ ? bodyLines_ : totalLines_ - headLines_) + CountLineFeeds(batch);
  const uint64_t total = bodyBytes + batch.size();
  uint64_t from = total - std::min<uint64_t>(total, fileCap_ / 4);
  std::vector<char> buffer(kCopyBuffer);
  if (from > 0) {
    // The first line start at or after `from`; when only the last line is left past it, that
    // line is kept in part.
    uint64_t scan = from - 1;
    std::optional<uint64_t> lineFeed;
    while (!lineFeed && scan < bodyBytes) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bodyBytes - scan));
      if (!PReadAll(fd_, buffer.data(), n, bodyStart_ + scan, error)) return false;
      if (const void* lf = std::memchr(buffer.data(), '\n', n))
        lineFeed = scan + static_cast<uint64_t>(static_cast<const char*>(lf) - buffer.data());
      scan += n;
    }
    if (!lineFeed) {
      if (const size_t lf = batch.find('\n', static_cast<size_t>(scan - bodyBytes));
          lf != std::string_view::npos)
        lineFeed = bodyBytes + lf;
    }
    if (lineFeed && *lineFeed + 1 < total) from = *lineFeed + 1;
  }

  // The kept lines move down behind the new marker; the marker's place and the head stay.
  uint64_t keptLines = 0;
  uint64_t dest = 0;
  std::string marker;
  {
    // Counted first: the marker's length depends on the count.
    uint64_t scan = from;
    while (scan < bodyBytes) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bodyBytes - scan));
      if (!PReadAll(fd_, buffer.data(), n, bodyStart_ + scan, error)) return false;
      keptLines += CountLineFeeds(std::string_view(buffer.data(), n));
      scan += n;
    }
    keptLines += CountLineFeeds(batch.substr(static_cast<size_t>(std::max(from, bodyBytes) - bodyBytes)));
    dropped_ += lines - keptLines;
    marker = logTrimmedLine(dropped_, "lines", "in this file");
    dest = headEnd_ + marker.size();
  }
  // `from` lies at least a quarter of the cap less the marker past the old body start, so the
  // move always goes down and a front-to-back copy never overwrites what it has still to read.
  for (uint64_t scan = from; scan < bodyBytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bodyBytes - scan));
    if (!PReadAll(fd_, buffer.data(), n, bodyStart_ + scan, error)) return false;
    if (!PWriteAll(fd_, std::string_view(buffer.data(), n), dest, error)) return false;
    dest += n;
    scan += n;
  }
  const std::string_view rest = batch.substr(static_cast<size_t>(std::max(from, bodyBytes) - bodyBytes));
  if (!PWriteAll(fd_, rest, dest, error)) return false;
  dest += rest.size();
  if (!PWriteAll(fd_, marker, headEnd_, error)) return false;
  if (::ftruncate(fd_, static_cast<off_t>(dest)) != 0) {
    error = errno;
    return false;
  }
  size_ = dest;
  bodyStart_ = headEnd_ + marker.size();
  bodyLines_ = keptLines;
  trimmed_ = true;
  return true;
}

void BuildLogFile::Append(std::string_view line) { queue(line, true); }

void BuildLogFile::AppendLines(std::string_view text) { queue(text, false); }

void BuildLogFile::queue(std::string_view text, bool addLineFeed) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || failed_ || closing_) return;
    pending_.append(text);
    if (addLineFeed) pending_.push_back('\n');
    wake = pending_.size() >= kFlushBytes;
  }
  if (wake) wake_.notify_one();
}

void BuildLogFile::writerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, kFlushAfter, [this] { return closing_ || pending_.size() >= kFlushBytes; });
    // The two buffers trade places, each keeping its room: the reader appends into memory
    // already in use instead of growing a fresh string after every write.
    std::string& batch = writing_;
    batch.swap(pending_);
    const bool last = closing_;
    if (!batch.empty() && !failed_) {
      lock.unlock();
      int error = 0;
      const bool written = writeBatch(batch, error);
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
    if (batch.capacity() > 4 * kFlushBytes)
      std::string().swap(batch);
    else
      batch.clear();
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
