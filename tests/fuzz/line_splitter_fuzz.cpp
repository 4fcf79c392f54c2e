// The build's output as bytes from anywhere, fed in chunks of any size: every piece fits the
// limit, only the last of a line goes without the mark, the pieces give the stream back, and
// a line of UTF-8 stays UTF-8 in every piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/build_output.h"
#include "tests/cpp/support/utf8.h"

using namespace kestrimor;

// The first two bytes: how many times the rest repeats (lines past the limit need more bytes
// than an input holds) and the size of the chunks it is fed in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t times = 1 + data[0] * 8;
  const size_t chunk = 1 + static_cast<size_t>(data[1]) * 521;
  const std::string_view pattern(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string stream;
  for (size_t i = 0; i < times; ++i) stream.append(pattern);

  LineSplitter splitter;
  std::vector<std::string> lines;  // the lines put back together
  std::string current;
  bool inLine = false;
  auto sink = [&](std::string_view text, LinePiece piece) {
    if (text.size() > LineSplitter::kMaxLine || piece.first == inLine) std::abort();
    if (text.find('\n') != std::string_view::npos) std::abort();
    if (!piece.last) {
      if (!text.ends_with(kLineContinues)) std::abort();
      text.remove_suffix(kLineContinues.size());
    }
    current.append(text);
    inLine = !piece.last;
    if (piece.last) {
      lines.push_back(std::move(current));
      current.clear();
    }
  };
  for (size_t at = 0; at < stream.size(); at += chunk)
    splitter.Feed(std::string_view(stream).substr(at, chunk), sink);
  splitter.Finish(sink);
  if (inLine) std::abort();

  // The same lines read the plain way.
  std::vector<std::string> expected;
  std::string_view rest = stream;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string line(rest.substr(0, lf));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    expected.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines != expected) std::abort();

  // Every piece of a UTF-8 line is UTF-8: a cut never falls inside a character.
  LineSplitter again;
  bool lineValid = false;
  size_t index = 0;
  again.Feed(stream, [&](std::string_view text, LinePiece piece) {
    if (piece.first) lineValid = kestrimor::testing::WholeUtf8(expected[index]);
    if (!piece.last) text.remove_suffix(kLineContinues.size());
    if (lineValid && !kestrimor::testing::WholeUtf8(text)) std::abort();
    if (piece.last) ++index;
  });
  return 0;
}
