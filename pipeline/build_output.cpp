#include "pipeline/build_output.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/line_feeds.h"
#include "log_wording.h"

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

std::string_view withoutANSI(std::string_view text, std::string& storage) {
  if (text.find('\x1b') == std::string_view::npos) return text;
  storage = stripANSI(text);
  return storage;
}

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Finds a lower-case phrase in any case. Every line of a build is searched for two phrases, so
// the search skips ahead by up to the phrase's length instead of trying each byte (Horspool's
// rule, with a byte table: the standard searcher takes a hash table for a folding predicate).
class NoCaseFinder {
 public:
  explicit NoCaseFinder(std::string_view lowerNeedle) : needle_(lowerNeedle) {
    skip_.fill(needle_.size());
    for (size_t i = 0; i + 1 < needle_.size(); ++i) {
      const auto c = static_cast<unsigned char>(needle_[i]);
      skip_[c] = needle_.size() - 1 - i;
      if (c >= 'a' && c <= 'z') skip_[c - 'a' + 'A'] = skip_[c];
    }
  }
  bool In(std::string_view haystack) const {
    const size_t n = needle_.size();
    if (n == 0) return true;
    for (size_t at = 0; at + n <= haystack.size();
         at += skip_[static_cast<unsigned char>(haystack[at + n - 1])]) {
      size_t i = n;
      while (i > 0 && lowerASCII(haystack[at + i - 1]) == needle_[i - 1]) --i;
      if (i == 0) return true;
    }
    return false;
  }

 private:
  std::string_view needle_;
  std::array<size_t, 256> skip_;
};

// The phrases that move the progress bar, in lower case.
constexpr std::string_view kStarting = "starting image packaging process";
constexpr std::string_view kCompleted = "build completed";

const NoCaseFinder& startingPhrase() {
  static const NoCaseFinder finder(kStarting);
  return finder;
}
const NoCaseFinder& completedPhrase() {
  static const NoCaseFinder finder(kCompleted);
  return finder;
}
constexpr std::string_view kErrorMark = "[ERROR]";
}  // namespace

ProgressRule classifyBuildLine(std::string_view line) {
  ProgressRule rule;
  std::string stripped;
  const std::string_view plain = withoutANSI(line, stripped);
  if (plain.find(kErrorMark) != std::string_view::npos) {
    rule.interrupt = true;
    return rule;
  }
  rule.starting = startingPhrase().In(plain);
  rule.completed = completedPhrase().In(plain);
  return rule;
}

namespace {

// Whether anything the look below searches for starts at text[at].
bool candidateAt(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  return rest[0] == '\x1b' || rest.starts_with(kErrorMark) ||
         startingPhrase().In(rest.substr(0, kStarting.size())) ||
         completedPhrase().In(rest.substr(0, kCompleted.size()));
}

// Sixteen bytes at a time, whatever the machine has for it.
using Bytes = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));
Bytes loadBytes(const char* p) {
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
bool anySet(Mask m) {
  uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  return (half[0] | half[1]) != 0;
}

}  // namespace

bool mayMoveBuild(std::string_view text) {
  // No phrase holds a line feed, so none found in the whole text is none in any line of it.
  // A flood is looked over in one pass: a position is looked at closely only when its first and
  // last bytes are those of something searched for. OR 0x20 folds 'A'-'Z' onto 'a'-'z' and no
  // other byte onto a letter, so the first and last letters of a phrase match in any case.
  constexpr size_t kStep = sizeof(Bytes);
  constexpr size_t kReach = kStarting.size() - 1;  // the farthest byte looked at past a position
  static_assert(kReach >= kCompleted.size() - 1 && kReach >= kErrorMark.size() - 1);
  const char* p = text.data();
  size_t at = 0;
  for (; at + kStep + kReach <= text.size(); at += kStep) {
    const Bytes first = loadBytes(p + at);
    const Bytes folded = first | 0x20;
    const Mask hit = (first == 0x1b) | ((first == '[') & (loadBytes(p + at + kErrorMark.size() - 1) == ']')) |
                     ((folded == kStarting.front()) &
                      ((loadBytes(p + at + kStarting.size() - 1) | 0x20) == kStarting.back())) |
                     ((folded == kCompleted.front()) &
                      ((loadBytes(p + at + kCompleted.size() - 1) | 0x20) == kCompleted.back()));
    if (anySet(hit))
      for (size_t i = at; i < at + kStep; ++i)
        if (candidateAt(text, i)) return true;
  }
  for (; at < text.size(); ++at)
    if (candidateAt(text, at)) return true;
  return false;
}

ProgressRule classifyLinePiece(std::string_view text, LinePiece piece) {
  if (piece.first && piece.last) return classifyBuildLine(text);
  if (!piece.first) return {};
  text.remove_suffix(kLineContinues.size());
  // A colour sequence is taken out up to its 'm'; one whose 'm' the cut may have sent to the
  // next piece could swallow text here that the whole line would keep, so the reading stops
  // at the first ESC after the last 'm'.
  const size_t lastM = text.rfind('m');
  const size_t unfinished = text.find('\x1b', lastM == std::string_view::npos ? 0 : lastM);
  if (unfinished != std::string_view::npos) text = text.substr(0, unfinished);
  return classifyBuildLine(text);
}

std::string logTrimmedLine(uint64_t dropped, std::string_view which, std::string_view where) {
  std::string line = KESTRIMOR_LOG_TRIMMED;
  auto put = [&line](std::string_view field, std::string_view value) {
    if (size_t at = line.find(field); at != std::string::npos) line.replace(at, field.size(), value);
  };
  put("{count}", std::to_string(dropped));
  put("{which}", which);
  put("{where}", where);
  line.push_back('\n');
  return line;
}

size_t LineSplitter::CutAt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (!continuation(limit)) return limit;
  // The lead byte of the character the cut falls into, at most three bytes back.
  for (size_t back = 1; back <= 3 && back <= limit; ++back) {
    const size_t at = limit - back;
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if ((lead & 0xC0) == 0x80) continue;
    const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 0;
    if (length <= back || at + length > text.size()) return limit;
    for (size_t i = at + 1; i < at + length; ++i)
      if (!continuation(i)) return limit;
    return at > 0 ? at : limit;
  }
  return limit;
}

namespace {
// Lines are kept in blocks of about this size, so trimming frees whole blocks instead of
// moving the rest of the log. With its terminating zero a block is one huge page.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBlockBytes = kHugePage - 1;

size_t WholeHugePages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

// A block is mapped on its own and unmapped when freed: from the heap, freed blocks stayed in
// its lists and the huge pages around them kept the memory of a trimmed flood.
void* AllocateLogBlock(size_t bytes) {
  if (bytes < kHugePage / 2) {
    if (void* p = std::malloc(bytes)) return p;
    throw std::bad_alloc();
  }
  const size_t size = WholeHugePages(bytes);
  // One huge page more than needed, so the block can start on a boundary; the rest goes back.
  void* mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  if (start > at) ::munmap(mapped, start - at);
  if (start - at < kHugePage) ::munmap(reinterpret_cast<void*>(start + size), kHugePage - (start - at));
  void* block = reinterpret_cast<void*>(start);
  // Advice only: a system without huge pages, or a kernel without the call, faults the pages
  // in as before.
  (void)::madvise(block, size, MADV_HUGEPAGE);
  (void)::madvise(block, size, MADV_POPULATE_WRITE);
  return block;
}

void FreeLogBlock(void* block, size_t bytes) {
  if (bytes < kHugePage / 2)
    std::free(block);
  else
    ::munmap(block, WholeHugePages(bytes));
}

std::string BoundedLog::TrimmedLine(uint64_t dropped) {
  return logTrimmedLine(dropped, KESTRIMOR_LOG_IN_MEMORY_WHICH, KESTRIMOR_LOG_IN_MEMORY_WHERE);
}

size_t BoundedLog::TrimmedLineSize(uint64_t dropped) {
  static const size_t withOneDigit = TrimmedLine(0).size();
  size_t digits = 1;
  for (uint64_t rest = dropped; rest >= 10; rest /= 10) ++digits;
  return withOneDigit - 1 + digits;
}

void BoundedLog::Append(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  AppendLines(text);
}

void BoundedLog::AppendLines(std::string_view text) {
  // The whole lines at the front of `text` that fit in `room` bytes.
  auto fitting = [&text](size_t room) -> size_t {
    if (text.size() <= room) return text.size();
    const void* nl = room ? ::memrchr(text.data(), '\n', room) : nullptr;
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
  };
  while (!text.empty()) {
    size_t take = 0;
    if (!blocks_.empty() && blocks_.back().text.size() < kBlockBytes)
      take = fitting(kBlockBytes - blocks_.back().text.size());
    if (take == 0) {
      take = fitting(kBlockBytes);
      // A line longer than a block gets a block of its own size.
      if (take == 0) {
        const size_t nl = text.find('\n');
        take = nl == std::string_view::npos ? text.size() : nl + 1;
      }
      blocks_.emplace_back();
      blocks_.back().text.reserve(std::max(kBlockBytes, take));
      blocks_.back().first = TotalLines();
    }
    Block& last = blocks_.back();
    const std::string_view part = text.substr(0, take);
    last.text.append(part);
    const size_t lines = static_cast<size_t>(CountLineFeeds(part));
    last.lines += lines;
    lines_ += lines;
    bytes_ += part.size();
    text.remove_prefix(take);
  }
  Trim();
}

void BoundedLog::Trim() {
  // Room for the marker line as well; its length grows with the count.
  auto over = [this] { return bytes_ + TrimmedLineSize(dropped_ + 1) > limit_; };
  while (!blocks_.empty() && over()) {
    Block& first = blocks_.front();
    if (blocks_.size() > 1 && bytes_ - first.Size() + TrimmedLineSize(dropped_ + first.lines) > limit_) {
      // Even without this block the log is too long: it goes whole.
      bytes_ -= first.Size();
      dropped_ += first.lines;
      lines_ -= first.lines;
      blocks_.pop_front();
      continue;
    }
    // Drop lines from the front of the first block until the rest fits.
    size_t cut = first.start;
    uint64_t lines = 0;
    while (cut < first.text.size() &&
           bytes_ - (cut - first.start) + TrimmedLineSize(dropped_ + std::max<uint64_t>(lines, 1)) > limit_) {
      size_t nl = first.text.find('\n', cut);
      cut = nl == std::string::npos ? first.text.size() : nl + 1;
      ++lines;
    }
    bytes_ -= cut - first.start;
    first.start = cut;
    first.lines -= lines;
    first.first += lines;
    lines_ -= lines;
    dropped_ += lines;
    if (first.Size() == 0) {
      blocks_.pop_front();
    } else if (first.start > first.text.size() / 2) {
      first.text.erase(0, first.start);
      first.start = 0;
    }
  }
}

std::string BoundedLog::Text() const { return TextFrom(0); }

namespace {
// Where line `n` of a block's text starts, counting from `start` (the block's line 0).
size_t LineStart(std::string_view text, size_t start, uint64_t n) {
  size_t at = start;
  for (; n > 0; --n) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    if (!nl) return text.size();
    at = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return at;
}
}  // namespace

std::string BoundedLog::TextFrom(uint64_t from) const {
  std::string text;
  const bool marked = from < dropped_;
  text.reserve(bytes_ + (marked ? 80 : 0));
  if (marked) text = TrimmedLine(dropped_ - from);
  for (const auto& block : blocks_) {
    if (block.first + block.lines <= from) continue;
    const uint64_t skip = from > block.first ? from - block.first : 0;
    const std::string_view kept = block.text;
    text.append(kept.substr(LineStart(kept, block.start, skip)));
  }
  return text;
}

std::vector<std::string> BoundedLog::Lines(uint64_t from, size_t count, size_t maxBytes) const {
  std::vector<std::string> out;
  from = std::max(from, dropped_);
  size_t bytes = 0;
  // The first block that holds `from`: blocks are in line order.
  auto block = std::upper_bound(blocks_.begin(), blocks_.end(), from,
                                [](uint64_t line, const Block& b) { return line < b.first; });
  if (block != blocks_.begin()) --block;
  for (; block != blocks_.end() && out.size() < count; ++block) {
    if (block->first + block->lines <= from) continue;
    const std::string_view text = block->text;
    size_t at = LineStart(text, block->start, from > block->first ? from - block->first : 0);
    while (at < text.size() && out.size() < count) {
      const size_t nl = text.find('\n', at);
      const size_t end = nl == std::string::npos ? text.size() : nl;
      if (!out.empty() && bytes + (end - at) > maxBytes) return out;
      out.emplace_back(text, at, end - at);
      bytes += end - at;
      at = end + 1;
    }
  }
  return out;
}

void BoundedLog::Clear() {
  std::deque<Block>().swap(blocks_);
  bytes_ = 0;
  lines_ = 0;
  dropped_ = 0;
}

}  // namespace kestrimor
