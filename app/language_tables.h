#pragma once
// The built-in interface texts: one row per key, in the order the page receives them.
#include <span>
#include <string_view>

namespace kestrimor {

struct LanguageRow {
  std::string_view key;
  std::string_view zh;    // simplified Chinese, the default
  std::string_view en;    // English
  std::string_view zhTw;  // traditional Chinese; a few keys have no text here
};

std::span<const LanguageRow> LanguageRows();

}  // namespace kestrimor
