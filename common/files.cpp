/*
 * Reads and writes whole files through raw descriptors. The two loops carry on through short
 * counts and interrupted calls and answer an errno value; the whole-file functions are built on
 * them. Replacing flushes a temporary file to disk and renames it last, so a reader of the path
 * sees either the old content or the new.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/system_error.h"

namespace kestrimor {

namespace fs = std::filesystem;

namespace {

// Follows the last path element through symbolic links, so the file that is
// replaced is the one the link points to, and the link itself stays.
std::string ResolveLinks(std::string path) {
  // The count ends a circle of links; a path that is no link, or does not exist yet, is answered
  // as it stands.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    fs::path target = fs::read_symlink(path, error);
    if (error) return path;
    // A relative target counts from the link's own folder: /a/link pointing to ../b/f becomes
    // /a/../b/f.
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return path;
}

}  // namespace

int ReadAll(int fd, std::string& out, size_t maxBytes) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Checked before appending, and counting what `out` already held: with 8 bytes there, a limit
    // of 10 and 3 more read, `out` stays at 8.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return EFBIG;
    out.append(buffer, static_cast<size_t>(n));
  }
}

int WriteAll(int fd, std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    written += static_cast<size_t>(n);
  }
  return 0;
}

std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info;
  std::string content;
  // The size is only a first check; ReadAll applies the limit again in case the file grows
  // meanwhile.
  const bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<size_t>(info.st_size) <= maxBytes && ReadAll(fd, content, maxBytes) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  return content;
}

Status ReplaceFile(const std::string& path, const std::string& content) {
  const std::string target = ResolveLinks(path);
  mode_t mode = 0644;
  struct stat old;
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed) mode = old.st_mode & 07777;

  fs::path dir = fs::path(target).parent_path();
  if (dir.empty()) dir = ".";
  // Beside the target, since a rename cannot cross file systems.
  std::string temp = (dir / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Err(SystemError("open", target, errno));

  // `error` is passed by value, so the close and unlink here cannot change the errno being
  // reported.
  auto fail = [&](const char* operation, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Err(SystemError(operation, target, error));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // A file that root rewrites stays its user's.
    [[maybe_unused]] int ignored = ::fchown(fd, old.st_uid, old.st_gid);
  }
  if (int error = WriteAll(fd, content)) return fail("write", error);
  if (::fsync(fd) != 0) return fail("write", errno);
  int closed = ::close(fd);
  // Keeps fail() from closing the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail("write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace kestrimor
