/*
 * Checks the desktop requests on a private bus that records the calls made to it, and the refusal
 * of paths that are not absolute.
 */
#include "app/desktop_open.h"

#include <gtest/gtest.h>

#include "support/private_bus.h"

using namespace kestrimor;
using namespace kestrimor::testing;
using nlohmann::json;

TEST(DesktopOpen, ShowsTheFileSelectedThroughTheFileManagerOnTheSessionBus) {
  PrivateBus bus(std::getenv("KESTRIMOR_FIXTURES"));
  ASSERT_TRUE(bus.WaitReady());
  ASSERT_TRUE(ShowFileInFolder("/srv/out/base 2.iso").has_value());
  // Waiting for the call first ensures that the loop below has at least one to check.
  ASSERT_TRUE(bus.WaitFor([](const json& c) { return c.value("method", "") == "ShowItems"; }));
  for (const auto& c : bus.Calls()) {
    if (c.value("method", "") != "ShowItems") continue;
    EXPECT_EQ(c["uris"], json({"file:///srv/out/base%202.iso"}));
    EXPECT_EQ(c["startup"], "");
  }
}

// "~/base.iso" is refused too: the tilde is not expanded.
TEST(DesktopOpen, RelativePathsAreRefused) {
  const std::vector<std::string> cases = {"", "out/base.iso", "~/base.iso"};
  for (const auto& path : cases) {
    EXPECT_FALSE(ShowFileInFolder(path).has_value()) << path;
    EXPECT_FALSE(OpenWithDefaultApp(path).has_value()) << path;
  }
}
