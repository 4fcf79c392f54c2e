#pragma once
// The program's one object: a thin facade binding the page's 24 methods to the objects
// that do the work. Each method's work lives in one file:
//   settings, agreement flag          app/settings.cpp
//   licence text                      app/eula.cpp
//   interface texts                   app/language_tables.cpp
//   file and folder choosers          app/file_dialogs.cpp
//   build.conf                        pipeline/config_file.cpp
//   root check, sudo password         pipeline/sudo/elevated_command.cpp
//   start, status, cancel of a build  pipeline/build_session.cpp (events: app/page_events.cpp)
//   image history                     pipeline/history.cpp
//   usage reports                     analytics/analytics.cpp
//   the built image and saved log     app/desktop_open.cpp
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/file_dialogs.h"
#include "app/page_events.h"
#include "app/settings.h"
#include "common/records.h"
#include "common/result.h"
#include "common/shell.h"
#include "pipeline/build_session.h"
#include "pipeline/history.h"

namespace kestrimor {

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: called once by the window shell on a task of its own.
  void startup(Shell* shell);

  // ---- bound methods (the page calls these by name) ----
  std::string GetVersion() const;

  AppSettings GetSettings();
  Status SetTheme(const std::string& theme);
  Status SetLanguage(const std::string& language);
  std::string GetEULA();
  bool IsEULAAccepted();
  Status AcceptEULA();

  nlohmann::ordered_json GetLanguageResources();

  Result<std::string> SelectFile(const std::string& kind);
  Result<std::vector<std::string>> SelectMultipleFiles(const std::string& kind);
  Result<std::string> SelectDirectory(const std::string& kind);

  Result<BuildConfig> LoadConfig();
  Status SaveConfig(const BuildConfig& config);

  nlohmann::ordered_json CheckRootPermission();
  Status SetSudoPassword(const std::string& password);
  bool HasSudoPassword();

  Status StartBuild(const BuildConfig& config);
  BuildStatus GetBuildStatus();
  // The page's road to the log: lines by number ({"build", "first", "total", "from",
  // "lines"}), and the text from a line on for the copy button.
  nlohmann::ordered_json GetBuildLog(int64_t from, int64_t count);
  std::string GetBuildLogText(int64_t build, int64_t from);
  Status CancelBuild();
  Result<std::string> ViewImageHistory(const std::string& isoPath);

  void TrackEvent(const std::string& name, const nlohmann::json& params);
  void SetAnalyticsEnabled(bool enabled);
  bool IsAnalyticsEnabled();
  std::string GetAnalyticsClientID();

  // Beyond the 24: the last build's output image in the file manager, its saved log.
  Status ShowInFolder();
  Status OpenBuildLog();

 private:
  Shell* shell() const { return shell_.load(); }

  std::atomic<Shell*> shell_{nullptr};
  Settings settings_;
  FileDialogs dialogs_;
  PageBuildEvents buildEvents_;
  BuildSession build_;
  ImageHistory history_;
};

}  // namespace kestrimor
