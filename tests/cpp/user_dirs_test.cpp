// The program's folders in the user's home: one rule for settings, build.conf and saved logs.
#include "common/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace kestrimor;

TEST(UserDirs, ConfigFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> dir;
  } cases[] = {
      {nullptr, "/home/ada", "/home/ada/.config/kestrimor"},
      {"", "/home/ada", "/home/ada/.config/kestrimor"},
      {"/xdg/conf", "/home/ada", "/xdg/conf/kestrimor"},
      {"/xdg/conf/", "/home/ada", "/xdg/conf/kestrimor"},
      {"/xdg/conf", nullptr, "/xdg/conf/kestrimor"},
      // A relative XDG_CONFIG_HOME is invalid and ignored.
      {"conf", "/home/ada", "/home/ada/.config/kestrimor"},
      {nullptr, "/home/ada/", "/home/ada/.config/kestrimor"},
      {nullptr, "/", "/.config/kestrimor"},
      {"/", "/home/ada", "/kestrimor"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {nullptr, "relative/home", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UserConfigDir(c.xdg, c.home), c.dir)
        << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
}

// The state folder follows the same rule with its own variable and home-relative folder.
TEST(UserDirs, StateFolder) {
  EXPECT_EQ(ProgramFolderIn("/xdg/state", "/home/ada", ".local/state"), "/xdg/state/kestrimor");
  EXPECT_EQ(ProgramFolderIn("state", "/home/ada", ".local/state"), "/home/ada/.local/state/kestrimor");
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_STATE_HOME", "/s/state/", 1);
  EXPECT_EQ(UserStateDir(), "/s/state/kestrimor");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(UserStateDir(), std::string(std::getenv("HOME")) + "/.local/state/kestrimor");
  if (saved) ::setenv("XDG_STATE_HOME", keep.c_str(), 1);
}
