/*
 * Works out where the program's own folders lie. The home folder comes from the environment or the
 * user database and feeds one shared function, which joins it to a subfolder that differs for
 * settings and state. Paths are only put together here; nothing is created on disk.
 */
#include "common/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace kestrimor {

namespace {

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::optional<std::string> HomeFolder() {
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) return home;
  // A database entry too large for this buffer makes the lookup fail, which ends in nullopt.
  std::array<char, 4096> buf;
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      IsAbsolute(found->pw_dir))
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> ProgramFolderIn(const char* xdgValue, const char* home, const char* homeRelative) {
  // A relative XDG value is invalid by the XDG rules and is ignored.
  std::string base;
  if (IsAbsolute(xdgValue)) {
    base = xdgValue;
  } else if (IsAbsolute(home)) {
    base = home;
    if (base.back() != '/') base += '/';
    base += homeRelative;
  } else {
    return std::nullopt;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Only a base of "/" still ends in a slash here: "/" gives /kestrimor, "/x//" gives
  // /x/kestrimor.
  if (base.back() != '/') base += '/';
  return base + "kestrimor";
}

std::optional<std::string> UserConfigDir(const char* xdgConfigHome, const char* home) {
  return ProgramFolderIn(xdgConfigHome, home, ".config");
}

std::optional<std::string> UserConfigDir() {
  const std::optional<std::string> home = HomeFolder();
  // A missing home is passed as null, so an absolute XDG value still works alone.
  return UserConfigDir(std::getenv("XDG_CONFIG_HOME"), home ? home->c_str() : nullptr);
}

std::optional<std::string> UserStateDir() {
  const std::optional<std::string> home = HomeFolder();
  return ProgramFolderIn(std::getenv("XDG_STATE_HOME"), home ? home->c_str() : nullptr, ".local/state");
}

}  // namespace kestrimor
