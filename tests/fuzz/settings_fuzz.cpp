// settings.json as bytes from anywhere: decoding never fails, and what it keeps is
// written and decoded again to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings_file.h"

using namespace kestrimor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stored = ParseSettings(text);
  if (!stored) return 0;
  AppSettings settings;
  settings.Language = stored->language;
  settings.Theme = stored->theme;
  settings.LastSelectedPaths = stored->lastSelectedPaths.value_or(std::map<std::string, std::string>{});
  settings.AnalyticsEnabled = stored->analyticsEnabled;
  settings.EULAAccepted = stored->eulaAccepted;
  auto again = ParseSettings(EncodeSettings(settings));
  if (!again || again->dropped || again->language != settings.Language || again->theme != settings.Theme ||
      again->lastSelectedPaths != settings.LastSelectedPaths ||
      again->analyticsEnabled != settings.AnalyticsEnabled || again->eulaAccepted != settings.EULAAccepted)
    std::abort();
  return 0;
}
