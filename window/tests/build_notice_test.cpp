/*
 * Checks how a finished build turns into a desktop notification. The first test covers only the
 * choice of title and body from a build outcome and needs no bus. The second sends a notice over a
 * private bus, runs the GLib main context until the click callback fires, and then compares the
 * recorded Notify call with what was sent.
 */
#include "window/build_notice.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/private_bus.h"

using namespace kestrimor;
using namespace kestrimor::testing;
using nlohmann::json;

TEST(BuildNotice, TextsForEachOutcome) {
  struct Case {
    BuildOutcome outcome;
    std::string title, body;
  };
  // A success shows the image path, or a fixed sentence when the path is empty; failed and
  // cancelled builds show their message.
  const std::vector<Case> cases = {
      {{BuildResult::kSucceeded, "", "/srv/out/base-2.iso"},
       "Kestrimor: build succeeded",
       "/srv/out/base-2.iso"},
      {{BuildResult::kSucceeded, "", ""}, "Kestrimor: build succeeded", "The image is ready."},
      {{BuildResult::kFailed, "exit status 3", ""}, "Kestrimor: build failed", "exit status 3"},
      {{BuildResult::kCancelled, "Build cancelled by user", ""},
       "Kestrimor: build cancelled",
       "Build cancelled by user"},
      // The outcome says what happened, never the words of its message.
      {{BuildResult::kFailed, "base image /srv/cancelled.iso not found", ""},
       "Kestrimor: build failed",
       "base image /srv/cancelled.iso not found"},
  };
  for (const auto& c : cases) {
    const notice::Notice n = notice::ForOutcome(c.outcome);
    EXPECT_EQ(n.title, c.title) << c.outcome.message;
    EXPECT_EQ(n.body, c.body) << c.outcome.message;
  }
}

// The notice reaches the desktop's notification service with the application's name, and
// a click on it (the stand-in clicks at once) raises the window.
TEST(BuildNotice, SentToTheNotificationServiceAndAClickRaises) {
  PrivateBus bus(std::getenv("KESTRIMOR_FIXTURES"));
  ASSERT_TRUE(bus.WaitReady());
  ::setenv("GNOTIFICATION_BACKEND", "freedesktop", 1);
  bool raised = false;
  notice::Send({"Kestrimor: build failed", "exit status 3"}, [&raised] { raised = true; });
  // Monotonic time is in microseconds. The iterations below do not block, so the 20 second limit
  // is checked even when no event arrives.
  const auto end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!raised && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(raised);
  ASSERT_TRUE(bus.WaitFor([](const json& c) { return c.value("method", "") == "Notify"; }));
  for (const auto& c : bus.Calls()) {
    // Other methods may be recorded too, so only Notify calls are compared.
    if (c.value("method", "") != "Notify") continue;
    EXPECT_EQ(c["summary"], "Kestrimor: build failed");
    EXPECT_EQ(c["body"], "exit status 3");
    // Actions alternate key and label, and "default" is the key the desktop notification standard
    // uses for a click on the notice itself.
    EXPECT_EQ(c["actions"][0], "default");
  }
}
