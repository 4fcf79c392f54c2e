#pragma once
// The settings file (settings.json) and the licence-agreement lookup, as plain
// functions so that each rule can be tested without an App.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"
#include "app/types.h"

namespace kestrimor {

// Files larger than this are not settings files; they are ignored like unreadable ones.
inline constexpr size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;
// Deeper nesting than this is not a settings file either.
inline constexpr int kMaxSettingsNesting = 64;

// $HOME/.config/kestrimor/settings.json (the folder is made on the way, 0755), or
// "settings.json" in the working folder when HOME is unset or empty.
std::string getSettingsPath();

// What a settings file says. Members that were missing or null stay unset.
struct StoredSettings {
  std::string language;
  std::string theme;
  std::optional<std::map<std::string, std::string>> lastSelectedPaths;
  bool analyticsEnabled = false;
  bool eulaAccepted = false;
};

// Decodes a settings file. Member names match whatever their letter case, unknown
// members are ignored; anything that is not JSON, holds a member of the wrong type,
// is too large or too deeply nested answers nullopt.
std::optional<StoredSettings> ParseSettings(std::string_view text);

// The file form: five members in order, two-space indentation, no final line end.
std::string EncodeSettings(const AppSettings& settings);

// The whole content of a regular file, or nullopt when it cannot be read or is
// larger than maxBytes.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes);

// Replaces `path` (or, when it is a symbolic link, the file it points to) through a
// temporary file beside it and a rename, keeping the old file's permission bits
// (0644 for a new file). On failure the old file is left as it was and the error
// names the operation, the path and the system's reason.
Status ReplaceFile(const std::string& path, const std::string& content);

// The licence text for an executable at `executablePath`: docs/EULA beside it, else
// docs/EULA one folder up; "" when neither can be read.
std::string FindEULA(const std::string& executablePath);

}  // namespace kestrimor
