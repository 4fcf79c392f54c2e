#include "pipeline/install_layout.h"

#include <limits.h>
#include <unistd.h>

#include <array>

namespace kestrimor {

std::optional<std::string> executablePath() {
  std::array<char, PATH_MAX + 1> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string pathBeside(const std::optional<std::string>& exePath, const std::string& relative) {
  if (!exePath) return relative;
  auto slash = exePath->rfind('/');
  if (slash == std::string::npos) return relative;
  std::string dir = exePath->substr(0, slash);
  if (dir.empty()) dir = "/";
  if (dir.back() != '/') dir += '/';
  return dir + relative;
}

std::string installedPath(const std::string& relative) { return pathBeside(executablePath(), relative); }

std::string buildScriptPath() { return installedPath("shell/main.sh"); }

std::string buildConfPath() { return installedPath("build.conf"); }

}  // namespace kestrimor
