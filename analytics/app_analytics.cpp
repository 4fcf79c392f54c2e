// The page's calls into the analytics client.
#include "analytics/analytics.h"
#include "app/app.h"

namespace kestrimor {

void App::TrackEvent(const std::string& name, const nlohmann::json& params) {
  (void)GetAnalytics().TrackEvent(name, params);
}

// Not saved here: the switch reaches the settings file with the next save.
void App::SetAnalyticsEnabled(bool enabled) { GetAnalytics().SetEnabled(enabled); }

bool App::IsAnalyticsEnabled() { return GetAnalytics().IsEnabled(); }

std::string App::GetAnalyticsClientID() { return GetAnalytics().ClientID(); }

}  // namespace kestrimor
