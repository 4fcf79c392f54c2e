#pragma once
// How the build's output turns into log lines and progress: the line splitting, the
// colour codes and the phrases that move the progress bar.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimor {

// Removes ANSI sequences: ESC '[' through the next 'm'. An ESC '[' without a later 'm'
// leaves the rest of the text as it is.
std::string stripANSI(std::string_view text);
// The same without a copy where there is nothing to strip (most lines): a view of `text`, or of
// `storage` holding the stripped text.
std::string_view withoutANSI(std::string_view text, std::string& storage);

// What one line of the build's standard output asks for.
struct ProgressRule {
  bool interrupt = false;  // the line reports an error: the build's process group gets SIGINT
  bool starting = false;   // progress 1
  bool completed = false;  // progress 100
};
ProgressRule classifyBuildLine(std::string_view line);
// False when no line of `text` (lines, or pieces of them) gets a verdict from the rules above:
// a flood's reads are then logged without a look at each line.
bool mayMoveBuild(std::string_view text);

// "[WARN] Log trimmed: N <which> not kept <where>" and a line feed: the one wording of the
// line that stands for what a bounded log left out.
std::string logTrimmedLine(uint64_t dropped, std::string_view which, std::string_view where);

// The mark at the end of every piece of a long line but its last.
inline constexpr std::string_view kLineContinues = " [line continues]";

// Where a delivered piece stands in its line: a line that fits comes whole (first and last).
struct LinePiece {
  bool first = true;
  bool last = true;
};

// What a stdout piece asks for. Only a line's first piece is read: a verdict is written at
// the start of a line, and any other piece could hold a phrase only the cut made. Of the
// first piece, the mark and a colour sequence the cut left unfinished are left out, so what
// is read is a prefix of what the whole line would give: a cut never makes a verdict.
ProgressRule classifyLinePiece(std::string_view text, LinePiece piece);

// Splits a byte stream into lines the way the build log wants them: LF ends a line, a CR
// before it is dropped, a last line without LF is delivered at the end. A line longer than
// kMaxLine bytes comes in pieces of at most kMaxLine bytes, the mark included, each but the
// last ending with kLineContinues; a cut never splits a UTF-8 character. Memory stays
// within a piece, whatever the stream holds.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = size_t{64} << 10;
  // The most bytes of the line one piece carries before its mark.
  static constexpr size_t kPieceText = kMaxLine - kLineContinues.size();

  // onLine(std::string_view text, LinePiece piece) takes every piece.
  template <class OnLine>
  void Feed(std::string_view chunk, OnLine&& onLine) {
    while (!chunk.empty()) {
      const void* found = std::memchr(chunk.data(), '\n', chunk.size());
      if (!found) {
        pending_.append(chunk);
        // One byte more than a piece may hold waits: it may be the CR before the LF.
        while (pending_.size() > kMaxLine + 1) CutPiece(onLine);
        return;
      }
      size_t end = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
      if (pending_.empty() && !continued_ && end <= kMaxLine + 1) {
        std::string_view line = chunk.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() <= kMaxLine) {
          onLine(line, LinePiece{});
          chunk.remove_prefix(end + 1);
          continue;
        }
      }
      pending_.append(chunk.substr(0, end));
      EndLine(onLine);
      chunk.remove_prefix(end + 1);
    }
  }

  template <class OnLine>
  void Finish(OnLine&& onLine) {
    if (!pending_.empty() || continued_) EndLine(onLine);
    pending_.clear();
    pending_.shrink_to_fit();
  }

  // Where a cut of `text` at most `limit` bytes long ends: before a UTF-8 character that
  // would not fit whole; bytes that are no UTF-8 are cut anywhere.
  static size_t CutAt(std::string_view text, size_t limit);

 private:
  template <class OnLine>
  void CutPiece(OnLine& onLine) {
    const size_t cut = CutAt(pending_, kPieceText);
    std::string piece = pending_.substr(0, cut);
    piece.append(kLineContinues);
    onLine(std::string_view(piece), LinePiece{!continued_, false});
    pending_.erase(0, cut);
    continued_ = true;
  }
  template <class OnLine>
  void EndLine(OnLine& onLine) {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    while (pending_.size() > kMaxLine) CutPiece(onLine);
    onLine(std::string_view(pending_), LinePiece{!continued_, true});
    pending_.clear();
    continued_ = false;
  }

  std::string pending_;     // the start of the line still to come, or its rest after a cut
  bool continued_ = false;  // a piece of the current line went out already
};

// Storage for the log's blocks. A flood fills megabytes of new memory, and faulting it in a page
// at a time was a large part of the reader's time (each fault is dear in a virtual machine): a block
// gets whole huge pages where the system gives them, and its pages faulted in by one call.
void* AllocateLogBlock(size_t bytes);
void FreeLogBlock(void* block, size_t bytes);
template <class T>
struct LogBlockAllocator {
  using value_type = T;
  LogBlockAllocator() = default;
  template <class U>
  LogBlockAllocator(const LogBlockAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateLogBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeLogBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LogBlockAllocator<U>&) const {
    return true;
  }
};

// The build log as GetBuildStatus hands it out: its last lines, at most `limit` bytes in all.
// Older lines are dropped a block at a time and one line in front says how many went.
// Lines are numbered from the first since the log was cleared (an entry holding line feeds
// counts as that many lines), so a reader can ask for any kept line by its number.
class BoundedLog {
 public:
  static constexpr size_t kDefaultLimit = size_t{64} << 20;

  explicit BoundedLog(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Adds the line and a line feed.
  void Append(std::string_view line);
  // Adds lines that each end in a line feed, all at once.
  void AppendLines(std::string_view text);
  // The "[WARN] Log trimmed: ..." line (when anything was dropped) and the kept lines.
  std::string Text() const;
  // The same from line `from` on: the marker counts only the dropped lines at or after it.
  std::string TextFrom(uint64_t from) const;
  // Kept lines [from, from + count), without their line feeds, as many as fit in `maxBytes`
  // (one line at least). `from` below the first kept line starts there.
  std::vector<std::string> Lines(uint64_t from, size_t count, size_t maxBytes) const;
  void Clear();
  // A new limit for the next Append (the log is trimmed then).
  void SetLimit(size_t limit) { limit_ = limit; }
  // Lines dropped so far: also the number of the first kept line.
  uint64_t DroppedLines() const { return dropped_; }
  // Lines appended since the log was cleared, the dropped ones included.
  uint64_t TotalLines() const { return dropped_ + lines_; }

  // logTrimmedLine(dropped, "earlier lines", "in memory")
  static std::string TrimmedLine(uint64_t dropped);
  // Its length, without making it: Trim asks for it on every line once the log is full.
  static size_t TrimmedLineSize(uint64_t dropped);

 private:
  struct Block {
    // The kept lines are text[start..]: lines dropped from the front only move `start`, and
    // the text is cut once half of it is gone, so a full log trims in constant time a line.
    std::basic_string<char, std::char_traits<char>, LogBlockAllocator<char>> text;
    size_t start = 0;
    size_t lines = 0;
    uint64_t first = 0;  // the number of the line at `start`
    size_t Size() const { return text.size() - start; }
  };
  void Trim();

  size_t limit_;
  std::deque<Block> blocks_;
  size_t bytes_ = 0;
  uint64_t lines_ = 0;  // kept
  uint64_t dropped_ = 0;
};

}  // namespace kestrimor
