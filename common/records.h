#pragma once
// Records that cross the bridge.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrimor {

struct BuildConfig {
  std::string ISO;
  // nullopt crosses the bridge as null (a missing build.conf); an empty vector as [].
  std::optional<std::vector<std::string>> Package;
  std::optional<std::vector<std::string>> Logo;
  std::optional<std::vector<std::string>> Driver;
  std::optional<std::vector<std::string>> Config;
  std::string ISOVERSION;

  bool operator==(const BuildConfig&) const = default;
};

nlohmann::ordered_json ToJson(const BuildConfig& config);
// A missing member is taken as empty, unknown members are ignored; a member of the
// wrong type is an error.
Result<BuildConfig> BuildConfigFromJson(const nlohmann::json& value);

struct AppSettings {
  std::string Language;
  std::string Theme;
  std::optional<std::map<std::string, std::string>> LastSelectedPaths;
  bool AnalyticsEnabled = false;
  bool EULAAccepted = false;
};

nlohmann::ordered_json ToJson(const AppSettings& settings);

struct BuildStatus {
  bool Running = false;
  int Progress = 0;
  std::string Output;
  bool Success = false;
  std::string Error;
};

nlohmann::ordered_json ToJson(const BuildStatus& status);

}  // namespace kestrimor
