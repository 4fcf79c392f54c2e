/*
 * Draws the progress bar, makes control characters visible and sets standard output aside for a
 * command's own text. These are separate helpers that share no state.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace kestrimor {

std::string ProgressBar(int percent) {
  // A negative percent would otherwise turn into a huge string length below.
  percent = std::clamp(percent, 0, 100);
  // Rounds down: 42 gives 42 * 30 / 100 = 12 marks and 18 dashes.
  const int filled = percent * kBarWidth / 100;
  char number[8];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(kBarWidth - filled), '-') + "] " + number;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  auto continuation = [&text](size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // C0, C1 and F5 upwards never start valid UTF-8, so they get length 0.
    const size_t length = c >= 0xC2 && c < 0xE0   ? 2
                          : c >= 0xE0 && c < 0xF0 ? 3
                          : c >= 0xF0 && c < 0xF5 ? 4
                                                  : 0;
    bool whole = length > 0;
    // The bounds check in continuation stops a sequence cut off by the end of the text: for a
    // final E2 82, E2 is kept and 82 then comes out as "\x82".
    for (size_t k = 1; whole && k < length; ++k) whole = continuation(i + k);
    if (!whole) {
      // No UTF-8 here: a lone byte of the C1 range is escaped, any other kept.
      if (c < 0xA0)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    // C2 80 to C2 9F encode the C1 controls: C2 9B becomes "\xc2\x9b", while C2 A0 is kept.
    if (c == 0xC2 && second < 0xA0) {
      escape(c);
      escape(second);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::FILE* TakeStandardOutput() {
  // Asks for 3 or higher so the copy never takes a standard descriptor's number.
  const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return stdout;
  std::FILE* out = ::fdopen(fd, "w");
  if (!out) {
    ::close(fd);
    return stdout;
  }
  // Sends text already buffered to the old output before descriptor 1 is pointed at standard
  // error.
  std::fflush(stdout);
  ::dup2(2, 1);
  return out;
}

}  // namespace kestrimor
