// The progress bar a terminal shows for `kestrimor build`.
#include "app/terminal_commands.h"

#include <gtest/gtest.h>

using namespace kestrimor;

// Checks the 30-cell bar at its edges. Marks round down: 99% is 29.7 cells and shows 29, so only
// 100% fills the bar. Values outside 0 to 100 are clamped, number included.
TEST(ProgressBar, MarksInProportion) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "[------------------------------]   0%"},   {1, "[------------------------------]   1%"},
      {50, "[###############---------------]  50%"},  {99, "[#############################-]  99%"},
      {100, "[##############################] 100%"}, {140, "[##############################] 100%"},
      {-5, "[------------------------------]   0%"},
  };
  for (const auto& [percent, bar] : cases) EXPECT_EQ(ProgressBar(percent), bar) << percent;
}
