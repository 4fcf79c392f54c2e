// The build output's text rules: the line splitting with its pieces, the reading of a piece
// for progress and verdicts, and the wording of the trimmed-log line.
#include "pipeline/build_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/line_feeds.h"
#include "tests/cpp/support/utf8.h"

using namespace kestrimor;

namespace {

struct Piece {
  std::string text;
  bool first, last;
  bool operator==(const Piece&) const = default;
};

void PrintTo(const Piece& p, std::ostream* os) {
  *os << p.text.size() << " bytes " << (p.first ? "first " : "") << (p.last ? "last " : "")
      << nlohmann::json(p.text.substr(0, 12)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Piece> Split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<Piece> got;
  auto sink = [&](std::string_view text, LinePiece piece) {
    got.push_back({std::string(text), piece.first, piece.last});
  };
  for (const auto& chunk : chunks) splitter.Feed(chunk, sink);
  splitter.Finish(sink);
  return got;
}

std::string Printable(const std::string& text) {
  return nlohmann::json(text.substr(0, 40)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

TEST(LineSplitterTest, ShortLinesComeWhole) {
  const std::string max(LineSplitter::kMaxLine, 'a');
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\rb\n"}, {"a\rb"}},
      {{"no end"}, {"no end"}},
      {{"cr at end\r"}, {"cr at end"}},
      {{"sp", "lit\nacross", " chunks\n"}, {"split", "across chunks"}},
      {{"\n\n"}, {"", ""}},
      {{max + "\n"}, {max}},
      {{max + "\r\n"}, {max}},
      {{max.substr(0, 40000), max.substr(40000) + "\r", "\nnext\n"}, {max, "next"}},
      {{max}, {max}},
      {{max + "\r"}, {max}},
  };
  for (const auto& [chunks, lines] : cases) {
    std::vector<Piece> expected;
    for (const auto& line : lines) expected.push_back({line, true, true});
    EXPECT_EQ(Split(chunks), expected) << Printable(chunks.front());
  }
}

// A line past the limit comes in marked pieces, every byte kept, and the lines after it too.
TEST(LineSplitterTest, LongLinesComeInMarkedPieces) {
  const size_t text = LineSplitter::kPieceText;
  const std::string mark(kLineContinues);
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::string emoji = "\xf0\x9f\x98\x80";
  const std::string oneMiB(size_t{1} << 20, 'x');
  struct Case {
    std::string what;
    std::vector<std::string> chunks;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases = {
      {"one byte over",
       {std::string(LineSplitter::kMaxLine + 1, 'a') + "\nnext\n"},
       {{std::string(text, 'a') + mark, true, false},
        {std::string(LineSplitter::kMaxLine + 1 - text, 'a'), false, true},
        {"next", true, true}}},
      {"a character across the cut moves whole to the next piece",
       {std::string(text - 1, 'a') + euro + std::string(text, 'b') + "\n"},
       {{std::string(text - 1, 'a') + mark, true, false}, {euro + std::string(text, 'b'), false, true}}},
      {"a character that ends at the cut stays",
       {std::string(text - 3, 'a') + euro + std::string(text, 'b')},
       {{std::string(text - 3, 'a') + euro + mark, true, false}, {std::string(text, 'b'), false, true}}},
      {"four bytes across the cut",
       {std::string(text - 2, 'a') + emoji + std::string(text, 'b') + "\r\n"},
       {{std::string(text - 2, 'a') + mark, true, false}, {emoji + std::string(text, 'b'), false, true}}},
      {"bytes that are no UTF-8 are cut where the limit falls",
       {std::string(text - 1, 'a') + std::string(10, '\x80') + std::string(text, 'b') + "\n"},
       {{std::string(text - 1, 'a') + "\x80" + mark, true, false},
        {std::string(9, '\x80') + std::string(text, 'b'), false, true}}},
      {"a byte at a time",
       [&] {
         std::vector<std::string> bytes;
         for (char c : std::string(LineSplitter::kMaxLine + 5, 'z') + "\nafter\n") bytes.emplace_back(1, c);
         return bytes;
       }(),
       {{std::string(text, 'z') + mark, true, false},
        {std::string(LineSplitter::kMaxLine + 5 - text, 'z'), false, true},
        {"after", true, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.chunks), c.pieces) << c.what;

  // A line of 1 MiB in read-sized chunks with characters of every length: the pieces, their
  // marks taken off, give the line back; none is longer than the limit or cuts a character.
  std::string line;
  while (line.size() < oneMiB.size()) line += "abc" + euro + "\xc3\xa9" + emoji;
  std::string stream = "before\n" + line + "\r\nafter\n";
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += 65536) chunks.push_back(stream.substr(at, 65536));
  const auto pieces = Split(chunks);
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(pieces.front(), (Piece{"before", true, true}));
  EXPECT_EQ(pieces.back(), (Piece{"after", true, true}));
  std::string joined;
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    EXPECT_EQ(p.first, i == 1);
    EXPECT_EQ(p.last, i + 2 == pieces.size());
    EXPECT_LE(p.text.size(), LineSplitter::kMaxLine);
    std::string_view body = p.text;
    if (!p.last) {
      ASSERT_TRUE(body.ends_with(kLineContinues)) << i;
      body.remove_suffix(kLineContinues.size());
    }
    EXPECT_TRUE(kestrimor::testing::WholeUtf8(body)) << i;
    joined += body;
  }
  EXPECT_EQ(joined, line);
  // A cut moves back three bytes at most.
  EXPECT_GE(pieces.size() - 2, (line.size() + text - 1) / text);
  EXPECT_LE(pieces.size() - 2, (line.size() + text - 4) / (text - 3));
}

// Only a line's first piece is read, without its mark and without a colour sequence the cut
// may have left unfinished: what it gives, the whole line would give too.
TEST(ClassifyLinePiece, OnlyTheFirstPieceAndNeverMoreThanTheWholeLine) {
  const std::string mark(kLineContinues);
  struct Case {
    std::string text;
    LinePiece piece;
    bool interrupt, starting, completed;
  };
  const std::vector<Case> cases = {
      {"[ERROR] whole", {true, true}, true, false, false},
      {"[ERROR] first piece" + mark, {true, false}, true, false, false},
      {"build completed in the first piece" + mark, {true, false}, false, false, true},
      {"[ERROR] a later piece" + mark, {false, false}, false, false, false},
      {"[ERROR] the last piece", {false, true}, false, false, false},
      {"Starting image packaging process in the last piece", {false, true}, false, false, false},
      // The sequence could end with an 'm' in the next piece and take the verdict with it.
      {"x \x1b[1 [ERROR] inside an open sequence" + mark, {true, false}, false, false, false},
      {"\x1b[31m[ERROR]\x1b[0m before an open one \x1b[" + mark, {true, false}, true, false, false},
      {"[ERR\x1b[1mOR] closed in the piece" + mark, {true, false}, true, false, false},
      // The mark itself is no text of the line.
      {std::string("[ERROR") + mark, {true, false}, false, false, false},
  };
  for (const auto& c : cases) {
    const ProgressRule rule = classifyLinePiece(c.text, c.piece);
    EXPECT_EQ(rule.interrupt, c.interrupt) << Printable(c.text);
    EXPECT_EQ(rule.starting, c.starting) << Printable(c.text);
    EXPECT_EQ(rule.completed, c.completed) << Printable(c.text);
  }
}

// The count works a word at a time with per-byte lanes: bytes that differ from a line feed in
// one bit (0x0b, 0x8a) or are all but one (0xf5), lanes full past 255 words, every tail length.
TEST(CountLineFeeds, EqualsAByteCountWhateverTheBytesAndLength) {
  std::mt19937 random(7);
  const char pool[] = {'\n', '\x0b', '\x8a', '\xf5', '\x0a', 'x', '\0', '\x7f'};
  for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{2039}, size_t{2040},
                        size_t{2041}, size_t{5000}}) {
    for (int round = 0; round < 20; ++round) {
      std::string text(length, 'x');
      for (char& c : text) c = pool[random() % sizeof pool];
      // Offsets change where the words start.
      for (size_t from = 0; from < std::min<size_t>(length, 9); ++from) {
        const std::string_view part = std::string_view(text).substr(from);
        ASSERT_EQ(CountLineFeeds(part), static_cast<uint64_t>(std::count(part.begin(), part.end(), '\n')))
            << "length " << length << " from " << from;
      }
    }
  }
  EXPECT_EQ(CountLineFeeds(std::string(300 * 8 + 3, '\n')), 300u * 8 + 3);
}

TEST(LogTrimmedLine, OneWordingForBothLogs) {
  EXPECT_EQ(logTrimmedLine(12, "lines", "in this file"),
            "[WARN] Log trimmed: 12 lines not kept in this file\n");
  EXPECT_EQ(BoundedLog::TrimmedLine(3), "[WARN] Log trimmed: 3 earlier lines not kept in memory\n");
}
