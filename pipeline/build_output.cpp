#include "pipeline/build_output.h"

#include <algorithm>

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

namespace {
// Lines are kept in blocks of about this size, so trimming frees whole blocks instead of
// moving the rest of the log.
constexpr size_t kBlockBytes = size_t{1} << 20;
}  // namespace

std::string BoundedLog::TrimmedLine(uint64_t dropped) {
  return "[WARN] Log trimmed: " + std::to_string(dropped) + " earlier lines not kept in memory\n";
}

void BoundedLog::Append(std::string_view line) {
  if (blocks_.empty() || blocks_.back().text.size() + line.size() + 1 > kBlockBytes) {
    blocks_.emplace_back();
    blocks_.back().text.reserve(std::max(kBlockBytes, line.size() + 1));
  }
  Block& last = blocks_.back();
  last.text.append(line);
  last.text.push_back('\n');
  ++last.lines;
  bytes_ += line.size() + 1;
  Trim();
}

void BoundedLog::Trim() {
  // Room for the marker line as well; its length grows with the count.
  auto over = [this] { return bytes_ + TrimmedLine(dropped_ + 1).size() > limit_; };
  while (!blocks_.empty() && over()) {
    Block& first = blocks_.front();
    if (blocks_.size() > 1 &&
        bytes_ - first.text.size() + TrimmedLine(dropped_ + first.lines).size() > limit_) {
      // Even without this block the log is too long: it goes whole.
      bytes_ -= first.text.size();
      dropped_ += first.lines;
      blocks_.pop_front();
      continue;
    }
    // Drop lines from the front of the first block until the rest fits.
    size_t cut = 0;
    uint64_t lines = 0;
    while (cut < first.text.size() &&
           bytes_ - cut + TrimmedLine(dropped_ + std::max<uint64_t>(lines, 1)).size() > limit_) {
      size_t nl = first.text.find('\n', cut);
      cut = nl == std::string::npos ? first.text.size() : nl + 1;
      ++lines;
    }
    first.text.erase(0, cut);
    first.lines -= std::min<size_t>(first.lines, lines);
    bytes_ -= cut;
    dropped_ += lines;
    if (first.text.empty()) blocks_.pop_front();
  }
}

std::string BoundedLog::Text() const {
  std::string text;
  text.reserve(bytes_ + (dropped_ ? 80 : 0));
  if (dropped_) text = TrimmedLine(dropped_);
  for (const auto& block : blocks_) text += block.text;
  return text;
}

void BoundedLog::Clear() {
  std::deque<Block>().swap(blocks_);
  bytes_ = 0;
  dropped_ = 0;
}

}  // namespace kestrimor
