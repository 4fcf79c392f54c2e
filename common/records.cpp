/*
 * Converts the bridge's records to JSON and reads a build configuration back. Writing uses ordered
 * JSON, so members come out in the order they are assigned. Reading goes member by member through
 * two helpers that take a missing or null value as empty, and stops at the first one of the wrong
 * type with an error that names it.
 */
#include "common/records.h"

namespace kestrimor {

namespace {

nlohmann::ordered_json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return *list;
}

// Missing or null → empty; anything but an array of strings is refused.
Result<std::vector<std::string>> ListMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return Err(std::string("invalid build configuration: \"") + key + "\" is not a list");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    // One wrong element refuses the whole list: ["a", 1] gives an error, not a list of "a".
    if (!element.is_string())
      return Err(std::string("invalid build configuration: \"") + key + "\" holds a non-text element");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The caller cannot tell a missing text from an empty one: absent, null and "" all give "".
Result<std::string> TextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(std::string("invalid build configuration: \"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json ToJson(const BuildConfig& config) {
  nlohmann::ordered_json out;
  out["iso"] = config.ISO;
  out["package"] = ListOrNull(config.Package);
  out["logo"] = ListOrNull(config.Logo);
  out["driver"] = ListOrNull(config.Driver);
  out["config"] = ListOrNull(config.Config);
  out["isovERSION"] = config.ISOVERSION;
  return out;
}

Result<BuildConfig> BuildConfigFromJson(const nlohmann::json& value) {
  // Null is read as a configuration with four empty lists, not the four nullopts of a default
  // BuildConfig, so each is written back as [].
  if (value.is_null())
    return BuildConfig{"",
                       std::vector<std::string>{},
                       std::vector<std::string>{},
                       std::vector<std::string>{},
                       std::vector<std::string>{},
                       ""};
  if (!value.is_object()) return Err("invalid build configuration: not an object");
  BuildConfig config;
  auto iso = TextMember(value, "iso");
  if (!iso) return Err(iso.error());
  config.ISO = *iso;
  struct {
    const char* key;
    std::optional<std::vector<std::string>> BuildConfig::*field;
  } lists[] = {{"package", &BuildConfig::Package},
               {"logo", &BuildConfig::Logo},
               {"driver", &BuildConfig::Driver},
               {"config", &BuildConfig::Config}};
  for (const auto& list : lists) {
    auto parsed = ListMember(value, list.key);
    if (!parsed) return Err(parsed.error());
    // The field is set even when the key was missing, so no list is nullopt after a successful
    // read: {"package": null} is written back with "package": [].
    config.*list.field = std::move(*parsed);
  }
  // The key's spelling must match the one ToJson writes, or the name would be read as empty.
  auto name = TextMember(value, "isovERSION");
  if (!name) return Err(name.error());
  config.ISOVERSION = *name;
  return config;
}

nlohmann::ordered_json ToJson(const AppSettings& settings) {
  nlohmann::ordered_json out;
  out["language"] = settings.Language;
  out["theme"] = settings.Theme;
  if (settings.LastSelectedPaths) {
    // std::map keeps the keys in ascending byte order.
    nlohmann::ordered_json memory = nlohmann::ordered_json::object();
    for (const auto& [kind, folder] : *settings.LastSelectedPaths) memory[kind] = folder;
    out["lastSelectedPaths"] = std::move(memory);
  } else {
    // nullopt is written as null, while an empty map gives {}.
    out["lastSelectedPaths"] = nullptr;
  }
  out["analyticsEnabled"] = settings.AnalyticsEnabled;
  out["eulaAccepted"] = settings.EULAAccepted;
  return out;
}

nlohmann::ordered_json ToJson(const BuildStatus& status) {
  nlohmann::ordered_json out;
  out["running"] = status.Running;
  out["progress"] = status.Progress;
  out["output"] = status.Output;
  out["success"] = status.Success;
  out["error"] = status.Error;
  return out;
}

}  // namespace kestrimor
