// Where build.conf lies in each layout and how the build script learns it.
#include "pipeline/install_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/files.h"

using namespace kestrimor;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// A fresh folder per test, removed with its contents at the end of the scope, even if an ASSERT
// leaves early.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrimor-layout-XXXXXX").string();
    // mkdtemp fills in the X's inside the string's buffer, so the pattern cannot be const.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A missing
// path gives 0, which equals none of the modes expected below.
unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

// kLayout is fixed at compile time. The other tests mostly pass a layout explicitly, so one build
// can check both.
TEST(InstallLayout, TheBuildTreeIsTheDefault) { EXPECT_EQ(kLayout, Layout::kBuildTree); }

// In the build tree the file lies beside the executable, or is the relative name "build.conf" if
// the executable's path is unknown. When installed, the executable's place is ignored and the
// config folder counts; without one the path is empty.
TEST(InstallLayout, BuildConfPlace) {
  struct Case {
    Layout layout;
    std::optional<std::string> exe, configDir;
    std::string path;
  } cases[] = {
      {Layout::kBuildTree, "/src/out/kestrimor", "/home/ada/.config/kestrimor", "/src/out/build.conf"},
      {Layout::kBuildTree, std::nullopt, "/home/ada/.config/kestrimor", "build.conf"},
      {Layout::kInstalled, "/usr/lib/kestrimor/kestrimor", "/home/ada/.config/kestrimor",
       "/home/ada/.config/kestrimor/build.conf"},
      {Layout::kInstalled, "/usr/lib/kestrimor/kestrimor", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(buildConfPathFor(c.layout, c.exe, c.configDir), c.path) << c.path;
}

// Installed, "--config" and the path go in front of the caller's arguments, so {"-c"} becomes
// {"--config", conf, "-c"}. In the build tree the arguments pass through untouched.
TEST(InstallLayout, ScriptArguments) {
  const std::string conf = "/home/ada/.config/kestrimor/build.conf";
  struct Case {
    Layout layout;
    Strings args, want;
  } cases[] = {
      {Layout::kBuildTree, {}, {}},
      {Layout::kBuildTree, {"-c"}, {"-c"}},
      {Layout::kBuildTree, {"--history"}, {"--history"}},
      {Layout::kInstalled, {}, {"--config", conf}},
      {Layout::kInstalled, {"-c"}, {"--config", conf, "-c"}},
      {Layout::kInstalled, {"--history"}, {"--config", conf, "--history"}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildScriptArgs(c.layout, conf, c.args), c.want);
  // The short form uses the layout of this build, so nothing is added here.
  EXPECT_EQ(buildScriptArgs({"--history"}), Strings{"--history"});
}

TEST(InstallLayout, InstalledFolderIsMadePrivateWithItsParents) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/home/.config/kestrimor";
  auto path = prepareBuildConfFolderFor(Layout::kInstalled, "/usr/lib/kestrimor/kestrimor", dir);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir + "/build.conf");
  // Two missing parents come before the folder itself, and each one created must be closed to
  // other users, not just the last.
  for (const std::string& made : {tmp.path() + "/home", tmp.path() + "/home/.config", dir})
    EXPECT_EQ(Mode(made), 0700u) << made;
  EXPECT_FALSE(fs::exists(*path)) << "only the folder is made";
}

TEST(InstallLayout, AnExistingFolderKeepsItsMode) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/kestrimor";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, while chmod sets it exactly. 0750 differs from the 0700
  // given to new folders, so a reset would show.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  auto path = prepareBuildConfFolderFor(Layout::kInstalled, std::nullopt, dir);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(Mode(dir), 0750u);
}

// A plain file blocks the way first as the parent and then as the folder itself. Both errors name
// that file, the part that could not be used, rather than the longer path asked for.
TEST(InstallLayout, FolderFailures) {
  TempDir tmp;
  const std::string file = tmp.path() + "/plain";
  kestrimor::testing::WriteFile(file, "x");
  struct Case {
    std::optional<std::string> dir;
    std::string error;
  } cases[] = {
      {std::nullopt, kNoConfigFolder},
      {file + "/kestrimor", "mkdir " + file + ": Not a directory"},
      {file, "mkdir " + file + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto path = prepareBuildConfFolderFor(Layout::kInstalled, std::nullopt, c.dir);
    ASSERT_FALSE(path.has_value()) << c.error;
    EXPECT_EQ(path.error(), c.error);
  }
}

// The config folder is passed but must be left uncreated, since the answer lies beside the
// executable.
TEST(InstallLayout, BuildTreeMakesNothing) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/never";
  auto path = prepareBuildConfFolderFor(Layout::kBuildTree, tmp.path() + "/kestrimor", dir);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, tmp.path() + "/build.conf");
  EXPECT_FALSE(fs::exists(dir));
}
