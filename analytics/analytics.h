#pragma once
// Usage reports to the relay. The one client is made on first use.
#include <nlohmann/json.hpp>
#include <string>

namespace kestrimor {

class Analytics {
 public:
  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  std::string ClientID() const;
  // Sends in the background; never waits, never fails the caller.
  void TrackEvent(const std::string& name, const nlohmann::json& params);
  void TrackAppStart(const std::string& language);
  void TrackConfig(const nlohmann::json& flags);
  void TrackBuildStart();
  void TrackBuildCancel();
};

Analytics& GetAnalytics();

}  // namespace kestrimor
