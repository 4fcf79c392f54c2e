#include "app/settings.h"

#include "analytics/analytics.h"
#include "app/settings_file.h"
#include "common/files.h"

namespace kestrimor {

void Settings::Load() {
  auto text = ReadWholeFile(getSettingsPath(), kMaxSettingsFileBytes);
  if (!text) return;
  auto stored = ParseSettings(*text);
  if (!stored) return;
  {
    std::lock_guard lock(mutex_);
    if (!stored->language.empty()) language_ = stored->language;
    if (!stored->theme.empty()) theme_ = stored->theme;
    if (stored->lastSelectedPaths) folders_ = std::move(*stored->lastSelectedPaths);
    eulaAccepted_ = stored->eulaAccepted;
  }
  GetAnalytics().SetEnabled(stored->analyticsEnabled);
}

Status Settings::Save() {
  // One writer at a time (there is one file), each taking its snapshot once it may
  // write, so the file that stays is the one with the latest state.
  static std::mutex writing;
  std::lock_guard order(writing);
  AppSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings.Language = language_;
    settings.Theme = theme_;
    settings.LastSelectedPaths = folders_;
    settings.EULAAccepted = eulaAccepted_;
  }
  settings.AnalyticsEnabled = GetAnalytics().IsEnabled();
  return ReplaceFile(getSettingsPath(), EncodeSettings(settings));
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
