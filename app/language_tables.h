#pragma once
// The built-in interface texts: one row per key, in the order the page receives them.
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace kestrimor {

struct LanguageRow {
  std::string_view key;
  std::string_view zh;    // simplified Chinese, the default
  std::string_view en;    // English
  std::string_view zhTw;  // traditional Chinese; a few keys have no text here
};

std::span<const LanguageRow> LanguageRows();

// The page's three tables, keyed "en", "zh", "zh-tw", each in row order.
nlohmann::ordered_json LanguageResources();

// One of the few texts the back end writes itself, in `language` (a code without a
// table of its own gets the simplified Chinese one); "" for any other key.
std::string BackEndText(std::string_view key, const std::string& language);

}  // namespace kestrimor
