#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "analytics/analytics.h"
#include "app/app.h"

namespace kestrimor {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::string SystemError(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " +
         std::error_code(error, std::system_category()).message();
}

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

// A null member keeps what was there; a wrong type answers false.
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

bool MemoryValue(const ojson& value, std::optional<std::map<std::string, std::string>>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_object()) return false;
  std::map<std::string, std::string> memory;
  for (const auto& [kind, folder] : value.items()) {
    if (folder.is_null()) {
      memory[kind] = "";
    } else if (folder.is_string()) {
      memory[kind] = folder.get<std::string>();
    } else {
      return false;
    }
  }
  out = std::move(memory);
  return true;
}

// Follows the last path element through symbolic links, so the file that is
// replaced is the one the link points to, and the link itself stays.
std::string ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    fs::path target = fs::read_symlink(path, error);
    if (error) return path;
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return path;
}

}  // namespace

std::string getSettingsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "settings.json";
  fs::path dir = fs::path(home) / ".config" / "kestrimor";
  MakeFolders(dir);
  return (dir / "settings.json").string();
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
    if (!fits) return std::nullopt;
  }
  return stored;
}

std::string EncodeSettings(const AppSettings& settings) {
  return ToJson(settings).dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  // Non-blocking, so that a FIFO in the file's place cannot hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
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
  std::string temp = (dir / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Err(SystemError("open", target, errno));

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
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("write", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("write", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return {};
}

std::string FindEULA(const std::string& executablePath) {
  const fs::path dir = fs::path(executablePath).parent_path();
  for (const fs::path& base : {dir, dir.parent_path()}) {
    if (auto text = ReadWholeFile((base / "docs" / "EULA").string(), std::numeric_limits<size_t>::max()))
      return *text;
  }
  return "";
}

// ---- App ----

void App::loadSettings() {
  auto text = ReadWholeFile(getSettingsPath(), kMaxSettingsFileBytes);
  if (!text) return;
  auto stored = ParseSettings(*text);
  if (!stored) return;
  {
    std::lock_guard lock(settingsMutex);
    if (!stored->language.empty()) currentLang = stored->language;
    if (!stored->theme.empty()) currentTheme = stored->theme;
    if (stored->lastSelectedPaths) lastSelectedPaths = std::move(*stored->lastSelectedPaths);
    eulaAccepted = stored->eulaAccepted;
  }
  // Always set: a file without the member switches reporting off.
  GetAnalytics().SetEnabled(stored->analyticsEnabled);
}

Status App::saveSettings() {
  // One writer at a time, each taking its snapshot once it may write, so the file
  // that stays is the one with the latest state.
  static std::mutex writing;
  std::lock_guard order(writing);
  AppSettings settings;
  {
    std::lock_guard lock(settingsMutex);
    settings.Language = currentLang;
    settings.Theme = currentTheme;
    settings.LastSelectedPaths = lastSelectedPaths;
    settings.EULAAccepted = eulaAccepted;
  }
  settings.AnalyticsEnabled = GetAnalytics().IsEnabled();
  return ReplaceFile(getSettingsPath(), EncodeSettings(settings));
}

AppSettings App::GetSettings() {
  AppSettings settings;
  {
    std::lock_guard lock(settingsMutex);
    settings.Language = currentLang;
    settings.Theme = currentTheme;
  }
  // The folder memory and the agreement flag are not part of this answer.
  settings.LastSelectedPaths = std::nullopt;
  settings.EULAAccepted = false;
  settings.AnalyticsEnabled = GetAnalytics().IsEnabled();
  return settings;
}

Status App::SetTheme(const std::string& theme) {
  {
    std::lock_guard lock(settingsMutex);
    currentTheme = theme;
  }
  return saveSettings();
}

Status App::SetLanguage(const std::string& language) {
  {
    std::lock_guard lock(settingsMutex);
    currentLang = language;
  }
  return saveSettings();
}

std::string App::GetEULA() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return FindEULA(executable.string());
}

bool App::IsEULAAccepted() {
  std::lock_guard lock(settingsMutex);
  return eulaAccepted;
}

Status App::AcceptEULA() {
  {
    std::lock_guard lock(settingsMutex);
    eulaAccepted = true;
  }
  return saveSettings();
}

}  // namespace kestrimor
