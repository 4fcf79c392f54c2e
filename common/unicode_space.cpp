/*
 * Finds white space in UTF-8 by comparing bytes, without decoding; trimming repeats the forward
 * test from the front and the backward one from the end until each answers 0 or the text runs out.
 */
#include "common/unicode_space.h"

namespace kestrimor {

size_t SpaceAt(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Past the end this gives 0, which matches none of the bytes below, so a character cut short is
  // no space.
  auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

size_t SpaceBefore(std::string_view text, size_t end) {
  // Needs `end` to be at least 1.
  size_t start = end - 1;
  while (start > 0 && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // The lengths must agree: C2 A0 gives 2 for 2 bytes, but a space followed by a stray 80 gives 1
  // for 2 and stays.
  return SpaceAt(text, start) == end - start ? end - start : 0;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = SpaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = SpaceBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

}  // namespace kestrimor
