#pragma once
// The settings file (settings.json): where it lives and its two forms, as plain
// functions so that each rule can be tested without a Settings object.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.h"

namespace kestrimor {

// Files larger than this are not settings files; they are ignored like unreadable ones.
inline constexpr size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;
// Deeper nesting than this is not a settings file either.
inline constexpr int kMaxSettingsNesting = 64;

// settings.json in the user's configuration folder ($XDG_CONFIG_HOME/kestrimor, else
// $HOME/.config/kestrimor; the folder is made on the way, 0755), or "settings.json" in the
// working folder when HOME is unset or empty.
std::string getSettingsPath();

// Where older versions kept the file ($HOME/.config/kestrimor/settings.json, whatever
// XDG_CONFIG_HOME says), when that is not getSettingsPath(); read while the new one is missing.
std::optional<std::string> olderSettingsPath();

// What a settings file says. Members that were missing, null or of the wrong type stay
// unset; `dropped` tells that something of the wrong type was left out.
struct StoredSettings {
  std::string language;
  std::string theme;
  std::optional<std::map<std::string, std::string>> lastSelectedPaths;
  bool analyticsEnabled = false;
  bool eulaAccepted = false;
  bool dropped = false;
};

// Decodes a settings file. Member names match whatever their letter case, unknown
// members are ignored. A member of the wrong type (or a folder-memory entry that is not
// a text) is left out on its own; anything that is not a JSON object, is too large or
// too deeply nested answers nullopt.
std::optional<StoredSettings> ParseSettings(std::string_view text);

// The file form: five members in order, two-space indentation, no final line end.
std::string EncodeSettings(const AppSettings& settings);

}  // namespace kestrimor
