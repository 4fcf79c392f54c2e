#pragma once
// Counting the lines of a build's output: every read of a flood is counted by the log, its file
// and the page's notice, and a byte-at-a-time count was a fifth of the reader's time.
#include <stdint.h>
#include <string.h>

#include <string_view>

namespace kestrimor {

// The line feeds in `text`, eight bytes at a time: a byte of x is zero exactly where the high
// bit of ~(((x & 0x7f..) + 0x7f..) | x | 0x7f..) is set, with no carry between bytes.
inline uint64_t CountLineFeeds(std::string_view text) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr uint64_t kFeeds = 0x0a0a0a0a0a0a0a0aULL;
  constexpr uint64_t kEvenBytes = 0x00ff00ff00ff00ffULL;
  const char* p = text.data();
  size_t left = text.size();
  uint64_t count = 0;
  while (left >= 8) {
    // Up to 255 words summed per byte lane before the lanes can overflow.
    uint64_t lanes = 0;
    for (size_t words = 0; words < 255 && left >= 8; ++words, p += 8, left -= 8) {
      uint64_t w;
      memcpy(&w, p, sizeof w);
      const uint64_t x = w ^ kFeeds;
      lanes += ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;
    }
    const uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    count += (pairs * 0x0001000100010001ULL) >> 48;
  }
  for (; left > 0; ++p, --left) count += *p == '\n';
  return count;
}

}  // namespace kestrimor
