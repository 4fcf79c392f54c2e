#include "app/app.h"

#include "analytics/analytics.h"
#include "kestrimor_version.h"

namespace kestrimor {

const char* const kBuildVersion = KESTRIMOR_BUILD_VERSION;

App::App() = default;

std::string App::GetVersion() const {
  std::string version = kBuildVersion;
  return version.empty() ? "V1.0.0" : version;
}

void App::startup(Shell* context) {
  ctx.store(context);
  loadSettings();
  Analytics& analytics = GetAnalytics();
  std::string language;
  {
    std::lock_guard lock(settingsMutex);
    language = currentLang;
  }
  analytics.TrackAppStart(language);
}

}  // namespace kestrimor
