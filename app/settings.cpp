#include "app/settings.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>

#include "analytics/analytics.h"
#include "app/settings_file.h"
#include "common/files.h"
#include "common/system_error.h"

namespace kestrimor {

namespace {

// A regular file too large to read is there all the same: it is a broken settings file.
bool TooLargeFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<size_t>(info.st_size) > kMaxSettingsFileBytes;
}

}  // namespace

void Settings::Load() {
  std::string path = getSettingsPath();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // The next save writes the new place; the older file is left as it was.
    if (const auto older = olderSettingsPath(); older && ::stat(older->c_str(), &info) == 0) path = *older;
  }
  auto text = ReadWholeFile(path, kMaxSettingsFileBytes);
  if (!text && !TooLargeFile(path)) return;
  auto stored = text ? ParseSettings(*text) : std::nullopt;
  if (!stored) {
    // Defaults for the run, but consent is never taken from a broken file.
    {
      std::lock_guard lock(mutex_);
      setAside_ = true;
    }
    GetAnalytics().SetEnabled(false);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!stored->language.empty()) language_ = stored->language;
    if (!stored->theme.empty()) theme_ = stored->theme;
    if (stored->lastSelectedPaths) folders_ = std::move(*stored->lastSelectedPaths);
    eulaAccepted_ = stored->eulaAccepted;
    setAside_ = setAside_ || stored->dropped;
  }
  GetAnalytics().SetEnabled(stored->analyticsEnabled);
}

Status Settings::Save() {
  // One writer at a time (there is one file), each taking its snapshot once it may
  // write, so the file that stays is the one with the latest state.
  static std::mutex writing;
  std::lock_guard order(writing);
  AppSettings settings;
  bool setAside;
  {
    std::lock_guard lock(mutex_);
    setAside = setAside_;
    settings.Language = language_;
    settings.Theme = theme_;
    settings.LastSelectedPaths = folders_;
    settings.EULAAccepted = eulaAccepted_;
  }
  settings.AnalyticsEnabled = GetAnalytics().IsEnabled();
  const std::string path = getSettingsPath();
  if (setAside) {
    // The user's file is kept for them to look at, never overwritten; when it cannot be
    // moved, nothing is written.
    const std::string bad = path + ".bad";
    if (std::rename(path.c_str(), bad.c_str()) == 0) {
      const std::string line = "[Settings] " + path + " could not be read whole; moved it to " + bad + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (errno != ENOENT) {
      return Err(SystemError("rename", path, errno));
    }
    std::lock_guard lock(mutex_);
    setAside_ = false;
  }
  return ReplaceFile(path, EncodeSettings(settings));
}

AppSettings Settings::GetSettings() {
  AppSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings.Language = language_;
    settings.Theme = theme_;
  }
  // The folder memory and the agreement flag are not part of this answer.
  settings.LastSelectedPaths = std::nullopt;
  settings.EULAAccepted = false;
  settings.AnalyticsEnabled = GetAnalytics().IsEnabled();
  return settings;
}

Status Settings::SetTheme(const std::string& theme) {
  {
    std::lock_guard lock(mutex_);
    theme_ = theme;
  }
  return Save();
}

Status Settings::SetLanguage(const std::string& language) {
  {
    std::lock_guard lock(mutex_);
    language_ = language;
  }
  return Save();
}

bool Settings::IsEULAAccepted() {
  std::lock_guard lock(mutex_);
  return eulaAccepted_;
}

Status Settings::AcceptEULA() {
  {
    std::lock_guard lock(mutex_);
    eulaAccepted_ = true;
  }
  return Save();
}

std::string Settings::Language() {
  std::lock_guard lock(mutex_);
  return language_;
}

std::string Settings::Theme() {
  std::lock_guard lock(mutex_);
  return theme_;
}

std::string Settings::FolderFor(const std::string& kind) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(kind);
  return it == folders_.end() ? std::string() : it->second;
}

Status Settings::RememberFolder(const std::string& kind, const std::string& folder) {
  {
    std::lock_guard lock(mutex_);
    folders_[kind] = folder;
  }
  return Save();
}

std::map<std::string, std::string> Settings::Folders() {
  std::lock_guard lock(mutex_);
  return folders_;
}

}  // namespace kestrimor
