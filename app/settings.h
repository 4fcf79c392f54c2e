#pragma once
// The user's settings: language, theme, the licence-agreement flag and the folder
// memory of the file dialogs, kept in settings.json. The start-up hook, bound calls
// and dialogs touch them from different threads, so they live behind a lock of their own.
#include <map>
#include <mutex>
#include <string>

#include "common/records.h"
#include "common/result.h"

namespace kestrimor {

class Settings {
 public:
  // Takes what the settings file says, member by member; an unreadable file changes
  // nothing. The analytics switch is always set when the file exists: a file without
  // it, or one that is no settings file at all, switches reporting off.
  void Load();
  // Writes the whole state; later saves always write the latest state. A file that
  // Load could not take whole is first moved aside to settings.json.bad.
  Status Save();

  // The page's view: language, theme and the analytics switch only.
  AppSettings GetSettings();
  Status SetTheme(const std::string& theme);
  Status SetLanguage(const std::string& language);
  bool IsEULAAccepted();
  Status AcceptEULA();

  std::string Language();
  std::string Theme();

  // The folder a dialog of this kind last chose in; "" when none.
  std::string FolderFor(const std::string& kind);
  // Remembers the folder and saves.
  Status RememberFolder(const std::string& kind, const std::string& folder);
  std::map<std::string, std::string> Folders();

 private:
  std::mutex mutex_;
  std::string language_ = "zh";
  std::string theme_ = "dark";
  std::map<std::string, std::string> folders_;
  bool eulaAccepted_ = false;
  // The file held something Load could not keep: it is not to be overwritten.
  bool setAside_ = false;
};

}  // namespace kestrimor
