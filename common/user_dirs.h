#pragma once
// The program's folders in the user's home, worked out once for every file it keeps there,
// as GLib's g_get_user_config_dir and g_get_user_state_dir do: the XDG variable when it holds
// an absolute path, else the usual folder under the home folder.
#include <optional>
#include <string>

namespace kestrimor {

// HOME when it is an absolute path, else the user database's home folder.
std::optional<std::string> HomeFolder();

// <base>/kestrimor, where base is `xdgValue` when absolute, else <home>/<homeRelative>;
// nullopt without either. Trailing slashes are dropped.
std::optional<std::string> ProgramFolderIn(const char* xdgValue, const char* home, const char* homeRelative);

// $XDG_CONFIG_HOME/kestrimor or <home>/.config/kestrimor: settings.json, build.conf.
std::optional<std::string> UserConfigDir(const char* xdgConfigHome, const char* home);
std::optional<std::string> UserConfigDir();

// $XDG_STATE_HOME/kestrimor or <home>/.local/state/kestrimor: the saved build logs.
std::optional<std::string> UserStateDir();

}  // namespace kestrimor
