/*
 * Works out where the build script and build.conf lie, from the real executable's folder or the
 * user's configuration folder, depending on the layout. Functions that take the layout and folders
 * as parameters hold the rules; the shorter forms feed them kLayout and the running program's
 * values. buildConfPath only computes a path, so in the installed layout prepareBuildConfFolder
 * has to run before build.conf is first written.
 */
#include "pipeline/install_layout.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "common/system_error.h"
#include "common/user_dirs.h"

namespace kestrimor {

namespace {

// Each missing folder on the way to `dir` is made private to the user.
Status MakePrivateFolders(const std::string& dir) {
  // Walks the growing prefixes: "/home/u/.config" is checked as "/home", "/home/u", then whole.
  // The search starts at 1 to skip the root slash, and npos marks the last round.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder.
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Err(SystemError("mkdir", part, ENOTDIR));
    } else if (::mkdir(part.c_str(), 0700) != 0) {
      return Err(SystemError("mkdir", part, errno));
    }
    if (end == std::string::npos) break;
  }
  return {};
}

}  // namespace

std::optional<std::string> executablePath() {
  std::array<char, PATH_MAX + 1> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink cuts long paths silently and adds no terminator, so a result that fills the allowed
  // length is treated as cut off.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string pathBeside(const std::optional<std::string>& exePath, const std::string& relative) {
  if (!exePath) return relative;
  auto slash = exePath->rfind('/');
  if (slash == std::string::npos) return relative;
  std::string dir = exePath->substr(0, slash);
  if (dir.empty()) dir = "/";
  // Avoids a doubled slash at the root: "/kestrimor" gives "/build.conf", "/out/kestrimor" gives
  // "/out/build.conf".
  if (dir.back() != '/') dir += '/';
  return dir + relative;
}

std::string installedPath(const std::string& relative) { return pathBeside(executablePath(), relative); }

std::string buildConfPathFor(Layout layout, const std::optional<std::string>& exePath,
                             const std::optional<std::string>& configDir) {
  if (layout == Layout::kBuildTree) return pathBeside(exePath, "build.conf");
  return configDir ? *configDir + "/build.conf" : "";
}

std::string buildScriptPath() { return installedPath("shell/main.sh"); }

std::string buildConfPath() {
  if constexpr (kLayout == Layout::kBuildTree) return installedPath("build.conf");
  // The installed layout never looks at the executable path, hence nullopt.
  return buildConfPathFor(kLayout, std::nullopt, UserConfigDir());
}

Result<std::string> prepareBuildConfFolderFor(Layout layout, const std::optional<std::string>& exePath,
                                              const std::optional<std::string>& configDir) {
  if (layout == Layout::kBuildTree) return buildConfPathFor(layout, exePath, configDir);
  // Without this check the caller would receive the empty path that buildConfPathFor gives for a
  // missing folder.
  if (!configDir) return Err(kNoConfigFolder);
  if (auto made = MakePrivateFolders(*configDir); !made) return Err(made.error());
  return buildConfPathFor(layout, exePath, configDir);
}

Result<std::string> prepareBuildConfFolder() {
  if constexpr (kLayout == Layout::kBuildTree) return buildConfPath();
  return prepareBuildConfFolderFor(kLayout, std::nullopt, UserConfigDir());
}

std::vector<std::string> buildScriptArgs(Layout layout, const std::string& confPath,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> all;
  // {"--history"} becomes {"--config", confPath, "--history"} when installed and stays unchanged
  // in a build tree.
  if (layout == Layout::kInstalled) all = {"--config", confPath};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::vector<std::string> buildScriptArgs(const std::vector<std::string>& args) {
  return buildScriptArgs(kLayout, buildConfPath(), args);
}

}  // namespace kestrimor
