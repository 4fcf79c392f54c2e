#include "analytics/analytics.h"

#include <atomic>
#include <cstdio>

#include "app/app.h"
#include "app/not_implemented.h"

namespace kestrimor {

namespace {
std::atomic<bool> gEnabled{true};
}

void Analytics::SetEnabled(bool enabled) {
  gEnabled.store(enabled);
  std::printf("[Analytics] %s\n", enabled ? "enabled" : "disabled");
  std::fflush(stdout);
}
bool Analytics::IsEnabled() const { return gEnabled.load(); }
std::string Analytics::ClientID() const { return ""; }
void Analytics::TrackEvent(const std::string&, const nlohmann::json&) {}
void Analytics::TrackAppStart(const std::string&) {}
void Analytics::TrackConfig(const nlohmann::json&) {}
void Analytics::TrackBuildStart() {}
void Analytics::TrackBuildCancel() {}

Analytics& GetAnalytics() {
  static Analytics client;
  return client;
}

void App::TrackEvent(const std::string&, const nlohmann::json&) { KESTRIMOR_NOT_IMPLEMENTED("TrackEvent"); }
void App::SetAnalyticsEnabled(bool) { KESTRIMOR_NOT_IMPLEMENTED("SetAnalyticsEnabled"); }
bool App::IsAnalyticsEnabled() { KESTRIMOR_NOT_IMPLEMENTED("IsAnalyticsEnabled"); }
std::string App::GetAnalyticsClientID() { KESTRIMOR_NOT_IMPLEMENTED("GetAnalyticsClientID"); }

}  // namespace kestrimor
