// The progress bar a terminal shows for `kestrimor build`.
#include <gtest/gtest.h>

#include "cli/terminal.h"

using namespace kestrimor;

TEST(ProgressBar, MarksInProportion) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "[------------------------------]   0%"},   {1, "[------------------------------]   1%"},
      {50, "[###############---------------]  50%"},  {99, "[#############################-]  99%"},
      {100, "[##############################] 100%"}, {140, "[##############################] 100%"},
      {-5, "[------------------------------]   0%"},
  };
  for (const auto& [percent, bar] : cases) EXPECT_EQ(ProgressBar(percent), bar) << percent;
}

// What a terminal is given of the build's and the image's text: controls as "\xHH", each byte.
TEST(EscapeControls, ControlsShownAsBytesTheRestKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"osc52 \x1b]52;c;aGVsbG8=\x07 end", "osc52 \\x1b]52;c;aGVsbG8=\\x07 end"},
      {"title \x1b]0;owned\x1b\\ end", "title \\x1b]0;owned\\x1b\\ end"},
      {"\x1b[2J\x1b[31mred\x1b[0m", "\\x1b[2J\\x1b[31mred\\x1b[0m"},
      {"over\rwrite\bback", "over\\x0dwrite\\x08back"},
      {std::string("nul \0 del \x7f", 11), "nul \\x00 del \\x7f"},
      // C1 in UTF-8, and as lone bytes a terminal not set for UTF-8 would obey.
      {"csi \xc2\x9b"
       "31m osc \xc2\x9d"
       "0;x",
       "csi \\xc2\\x9b31m osc \\xc2\\x9d0;x"},
      {"lone \x9b"
       "31m and \x85",
       "lone \\x9b31m and \\x85"},
      // Characters past the C1 range stay, the first of them right after it included.
      {"\xc2\xa0 nbsp é 镜像 \xf0\x9f\x98\x80 \xe2\x82\xac",
       "\xc2\xa0 nbsp é 镜像 \xf0\x9f\x98\x80 \xe2\x82\xac"},
      // Bytes that are no UTF-8 pass, but for a lone one of the C1 range.
      {"\xff\xe2\x82 cut", "\xff\xe2\\x82 cut"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControls(in), out) << out;
}
