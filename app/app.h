#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/result.h"
#include "app/shell.h"
#include "app/types.h"

namespace kestrimor {

class CancelToken;   // pipeline/cancel.h
class ChildProcess;  // pipeline/process.h

// The version text fixed at build time; "V1.0.0" stands in for an empty one in GetVersion.
extern const char* const kBuildVersion;

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: called once by the window shell on a task of its own.
  void startup(Shell* ctx);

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
  Status CancelBuild();
  Result<std::string> ViewImageHistory(const std::string& isoPath);

  void TrackEvent(const std::string& name, const nlohmann::json& params);
  void SetAnalyticsEnabled(bool enabled);
  bool IsAnalyticsEnabled();
  std::string GetAnalyticsClientID();

  // ---- internal ----
  void loadSettings();
  Status saveSettings();
  std::string getLanguageResource(const std::string& key);

  void runBuildProcess(std::shared_ptr<CancelToken> token);
  void appendOutput(const std::string& line);
  void updateProgress(int percent);
  void setBuildComplete(bool success, const std::string& message);
  void updateProgressBasedOnOutput(const std::string& line);
  void runClean();

  Shell* shell() const { return ctx.load(); }

  // ---- fields ----
  std::atomic<Shell*> ctx{nullptr};

  // Build state, guarded by buildMutex (never held while emitting or waiting).
  std::shared_mutex buildMutex;
  BuildStatus buildStatus;
  std::shared_ptr<CancelToken> buildCancel;
  std::shared_ptr<ChildProcess> buildCmd;
  std::string outputBuf;

  // Settings, guarded by settingsMutex: the start-up hook, bound calls and dialogs
  // touch them from different threads.
  std::mutex settingsMutex;
  std::string currentLang = "zh";
  std::string currentTheme = "dark";
  std::map<std::string, std::string> lastSelectedPaths;
  bool eulaAccepted = false;
};

}  // namespace kestrimor
