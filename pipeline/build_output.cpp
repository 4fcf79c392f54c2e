#include "pipeline/build_output.h"

namespace kestrimor {

std::string stripANSI(std::string_view text) {
  std::string out(text);
  size_t from = 0;
  while (true) {
    size_t esc = out.find("\x1b[", from);
    if (esc == std::string::npos) break;
    size_t m = out.find('m', esc);
    if (m == std::string::npos) break;
    out.erase(esc, m - esc + 1);
    // Only the byte before the cut can form a new ESC '[' with what now follows it.
    from = esc > 0 ? esc - 1 : 0;
  }
  return out;
}

static bool containsNoCase(std::string_view haystack, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > haystack.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < lowerNeedle.size()) {
      char c = haystack[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowerNeedle[j]) break;
      ++j;
    }
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

ProgressRule classifyBuildLine(std::string_view line) {
  ProgressRule rule;
  const std::string plain = stripANSI(line);
  if (plain.find("[ERROR]") != std::string::npos) {
    rule.interrupt = true;
    return rule;
  }
  rule.starting = containsNoCase(plain, "starting image packaging process");
  rule.completed = containsNoCase(plain, "build completed");
  return rule;
}

bool isSudoPrompt(std::string_view line) {
  return line.find("[sudo]") != std::string_view::npos && line.find("密码") != std::string_view::npos;
}

}  // namespace kestrimor
