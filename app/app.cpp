/*
 * Passes the page's calls on to the objects that do the work, with little logic of its own: it
 * clamps numbers from the page, shapes the log slice as JSON and refuses to open a result that
 * does not exist. The window shell arrives through startup, which has to run before the dialogs
 * and build events can reach it. Usage reports go to the process-wide client, not to a member.
 */
#include "app/app.h"

#include "analytics/analytics.h"
#include "app/desktop_open.h"
#include "app/eula.h"
#include "app/language_tables.h"
#include "common/build_version.h"
#include "pipeline/config_file.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor {

// The callbacks fetch the shell when they are called, because it is still null during
// construction. Members are initialised in the order the class declares them: settings_ before
// dialogs_ and buildEvents_ before build_, since the later ones are handed the earlier. Keep that
// order when adding members.
App::App()
    : dialogs_(settings_, [this] { return shell(); }),
      buildEvents_([this] { return shell(); }),
      build_(buildEvents_),
      history_([this] { return BackEndText("no_version_info", settings_.Language()); }) {}

void App::startup(Shell* shell) {
  shell_.store(shell);
  // Loading comes before the report, which carries the language from the settings.
  settings_.Load();
  GetAnalytics().TrackAppStart(settings_.Language());
}

std::string App::GetVersion() const { return ProgramVersion(); }

AppSettings App::GetSettings() { return settings_.GetSettings(); }
Status App::SetTheme(const std::string& theme) { return settings_.SetTheme(theme); }
Status App::SetLanguage(const std::string& language) { return settings_.SetLanguage(language); }
std::string App::GetEULA() { return EULAText(); }
bool App::IsEULAAccepted() { return settings_.IsEULAAccepted(); }
Status App::AcceptEULA() { return settings_.AcceptEULA(); }

nlohmann::ordered_json App::GetLanguageResources() { return LanguageResources(); }

Result<std::string> App::SelectFile(const std::string& kind) { return dialogs_.SelectFile(kind); }
Result<std::vector<std::string>> App::SelectMultipleFiles(const std::string& kind) {
  return dialogs_.SelectMultipleFiles(kind);
}
Result<std::string> App::SelectDirectory(const std::string& kind) { return dialogs_.SelectDirectory(kind); }

Result<BuildConfig> App::LoadConfig() { return loadBuildConfig(); }
Status App::SaveConfig(const BuildConfig& config) { return saveBuildConfig(config); }

nlohmann::ordered_json App::CheckRootPermission() { return checkRootPermission(); }
Status App::SetSudoPassword(const std::string& password) { return verifyAndStoreSudoPassword(password); }
bool App::HasSudoPassword() { return hasStoredSudoPassword(); }

Status App::StartBuild(const BuildConfig& config) { return build_.Start(config); }
BuildStatus App::GetBuildStatus() { return build_.GetStatus(); }

nlohmann::ordered_json App::GetBuildLog(int64_t from, int64_t count) {
  // Before the read, so a line logged meanwhile sends a new notice instead of being missed.
  buildEvents_.LogRead();
  // A negative count becomes 0; cast directly, -1 would turn into the largest size_t and ask for
  // the whole log. The start is passed on as it came, and the answer's "from" is taken from the
  // slice.
  LogSlice slice = build_.GetLog(from, static_cast<size_t>(std::max<int64_t>(count, 0)));
  return nlohmann::ordered_json{{"build", slice.build},
                                {"first", slice.first},
                                {"total", slice.total},
                                {"from", slice.from},
                                {"lines", std::move(slice.lines)}};
}

std::string App::GetBuildLogText(int64_t build, int64_t from) {
  // Both numbers are unsigned further on, so negative ones are raised to 0 instead of wrapping to
  // huge values.
  return build_.GetLogText(static_cast<uint64_t>(std::max<int64_t>(build, 0)),
                           static_cast<uint64_t>(std::max<int64_t>(from, 0)));
}
Status App::CancelBuild() { return build_.Cancel(); }
Result<std::string> App::ViewImageHistory(const std::string& isoPath) { return history_.View(isoPath); }

// The status can be dropped: the client returns success in every case and writes send failures to
// stdout.
void App::TrackEvent(const std::string& name, const nlohmann::json& params) {
  (void)GetAnalytics().TrackEvent(name, params);
}
// Not saved here: the switch reaches the settings file with the next save.
void App::SetAnalyticsEnabled(bool enabled) { GetAnalytics().SetEnabled(enabled); }
bool App::IsAnalyticsEnabled() { return GetAnalytics().IsEnabled(); }
std::string App::GetAnalyticsClientID() { return GetAnalytics().ClientID(); }

// Only what the last build produced can be opened: the page names no paths of its own.
Status App::ShowInFolder() {
  const std::string output = build_.OutputImage();
  if (output.empty()) return Err("no output image");
  return ShowFileInFolder(output);
}

Status App::OpenBuildLog() {
  const std::string log = build_.LogPath();
  if (log.empty()) return Err("no build log");
  return OpenWithDefaultApp(log);
}

}  // namespace kestrimor
