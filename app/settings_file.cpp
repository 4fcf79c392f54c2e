#include "app/settings_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/user_dirs.h"

namespace kestrimor {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Every missing folder on the way gets 0755; existing ones are left alone, and a
// failure shows up when the file is written.
void MakeFolders(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    ::mkdir(current.c_str(), 0755);
  }
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The parser itself copes with deep nesting, but nothing a settings file needs is
// more than two levels deep, so anything far deeper is refused before it is parsed.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A null member keeps what was there; a wrong type answers false and keeps it too.
bool TextValue(const ojson& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool BoolValue(const ojson& value, bool& out) {
  if (value.is_null()) return true;
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// Entries that are not texts are left out; the rest of the memory stays.
bool MemoryValue(const ojson& value, std::optional<std::map<std::string, std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_object()) return false;
  std::map<std::string, std::string> memory;
  bool fits = true;
  for (const auto& [kind, folder] : value.items()) {
    if (folder.is_null()) {
      memory[kind] = "";
    } else if (folder.is_string()) {
      memory[kind] = folder.get<std::string>();
    } else {
      fits = false;
    }
  }
  out = std::move(memory);
  return fits;
}

}  // namespace

std::string getSettingsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "settings.json";
  const std::optional<std::string> dir = UserConfigDir();
  if (!dir) return "settings.json";
  MakeFolders(*dir);
  return *dir + "/settings.json";
}

std::optional<std::string> olderSettingsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const std::optional<std::string> older = UserConfigDir(nullptr, home);
  const std::optional<std::string> now = UserConfigDir();
  if (!older || older == now) return std::nullopt;
  return *older + "/settings.json";
}

std::optional<StoredSettings> ParseSettings(std::string_view text) {
  if (text.size() > kMaxSettingsFileBytes || !NestingWithin(text, kMaxSettingsNesting)) return std::nullopt;
  ojson document = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  StoredSettings stored;
  if (document.is_null()) return stored;
  if (!document.is_object()) return std::nullopt;
  for (const auto& [name, value] : document.items()) {
    const std::string key = AsciiLower(name);
    bool fits = true;
    if (key == "language")
      fits = TextValue(value, stored.language);
    else if (key == "theme")
      fits = TextValue(value, stored.theme);
    else if (key == "lastselectedpaths")
      fits = MemoryValue(value, stored.lastSelectedPaths);
    else if (key == "analyticsenabled")
      fits = BoolValue(value, stored.analyticsEnabled);
    else if (key == "eulaaccepted")
      fits = BoolValue(value, stored.eulaAccepted);
    stored.dropped = stored.dropped || !fits;
  }
  return stored;
}

std::string EncodeSettings(const AppSettings& settings) {
  return ToJson(settings).dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace kestrimor
