#include "pipeline/build_log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/files.h"

using namespace kestrimor;
using namespace kestrimor::testing;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrimor-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    folder = (root / "state/kestrimor/logs").string();
  }
  void TearDown() override { fs::remove_all(root); }

  std::set<std::string> Names() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path root;
  std::string folder;
};

// 2026-03-04 05:06:07 UTC
const system_clock::time_point kWhen = system_clock::from_time_t(1772600767);

BuildConfig Image(std::string iso, std::string name) {
  BuildConfig c;
  c.ISO = std::move(iso);
  c.ISOVERSION = std::move(name);
  return c;
}

}  // namespace

TEST(BuildLogFileName, ImageNameOrTheBaseImagesName) {
  const std::vector<std::pair<BuildConfig, std::string>> cases = {
      {Image("/data/base.iso", "custom-2"), "20260304-050607-custom-2.log"},
      {Image("/data/base.iso", ""), "20260304-050607-base.log"},
      {Image("/data/Debian 12.ISO", ""), "20260304-050607-Debian_12.log"},
      {Image("/data/image.img", ""), "20260304-050607-image.img.log"},
      {Image("", ""), "20260304-050607-build.log"},
      {Image("/x.iso", "../../etc/passwd"), "20260304-050607-_.._etc_passwd.log"},
      {Image("/x.iso", "镜像"), "20260304-050607-镜像.log"},
  };
  for (const auto& [config, name] : cases) EXPECT_EQ(BuildLogFile::FileName(config, kWhen), name) << name;
}

TEST(BuildLogFileFolder, StateHomeOrTheHomeFolder) {
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const std::string keep = savedState ? savedState : "";
  ::setenv("XDG_STATE_HOME", "/s/state", 1);
  EXPECT_EQ(BuildLogFile::DefaultFolder(), "/s/state/kestrimor/logs");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(BuildLogFile::DefaultFolder(), std::string(std::getenv("HOME")) + "/.local/state/kestrimor/logs");
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_EQ(BuildLogFile::DefaultFolder(), std::string(std::getenv("HOME")) + "/.local/state/kestrimor/logs");
  if (savedState)
    ::setenv("XDG_STATE_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

TEST_F(LogFolder, HeaderEntriesAndOutcomeWithPrivateModes) {
  BuildLogFile log;
  BuildConfig config = Image("/data/base.iso", "v2");
  config.Package = std::vector<std::string>{"/p/a.deb"};
  ASSERT_TRUE(log.Open(folder, config, kWhen, "test-version").has_value());
  EXPECT_EQ(log.Path(), folder + "/20260304-050607-v2.log");
  log.Append("[INFO] first");
  log.Append("");
  log.Append("last entry");
  log.Append("[OUTCOME] success");
  log.Close();
  log.Append("after the end");  // dropped
  EXPECT_EQ(ReadFile(log.Path()),
            "# Kestrimor build log\n"
            "# Date: 2026-03-04 05:06:07 UTC\n"
            "# Version: test-version\n"
            "# Configuration: {\"iso\":\"/data/base.iso\",\"package\":[\"/p/a.deb\"],\"logo\":null,"
            "\"driver\":null,\"config\":null,\"isovERSION\":\"v2\"}\n"
            "[INFO] first\n\nlast entry\n[OUTCOME] success\n");
  struct stat st;
  ASSERT_EQ(::stat(log.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(LogFolder, ManyEntriesArriveWholeAndInOrder) {
  BuildLogFile log;
  ASSERT_TRUE(log.Open(folder, Image("/b.iso", ""), kWhen, "v").has_value());
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const std::string line = "entry " + std::to_string(i);
    log.Append(line);
    expected += line + "\n";
  }
  log.Close();
  const std::string text = ReadFile(log.Path());
  ASSERT_GT(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(LogFolder, TwoBuildsInOneSecondGetFilesOfTheirOwn) {
  BuildLogFile a, b;
  ASSERT_TRUE(a.Open(folder, Image("/b.iso", ""), kWhen, "v").has_value());
  ASSERT_TRUE(b.Open(folder, Image("/b.iso", ""), kWhen, "v").has_value());
  EXPECT_EQ(a.Path(), folder + "/20260304-050607-b.log");
  EXPECT_EQ(b.Path(), folder + "/20260304-050607-b-2.log");
}

TEST_F(LogFolder, TheFiftyFirstLogRemovesTheOldest) {
  fs::create_directories(folder);
  WriteFile(folder + "/notes.txt", "not a log");
  for (int i = 0; i < 50; ++i) {
    BuildLogFile log;
    ASSERT_TRUE(
        log.Open(folder, Image("/b.iso", "n" + std::to_string(i)), kWhen - std::chrono::hours(100 - i), "v")
            .has_value());
  }
  auto names = Names();
  EXPECT_EQ(names.size(), 51u);
  const std::string oldest = BuildLogFile::FileName(Image("", "n0"), kWhen - std::chrono::hours(100));
  const std::string second = BuildLogFile::FileName(Image("", "n1"), kWhen - std::chrono::hours(99));
  EXPECT_TRUE(names.count(oldest));

  BuildLogFile newest;
  ASSERT_TRUE(newest.Open(folder, Image("/b.iso", "new"), kWhen, "v").has_value());
  names = Names();
  EXPECT_EQ(names.size(), 51u);
  EXPECT_FALSE(names.count(oldest));
  EXPECT_TRUE(names.count(second));
  EXPECT_TRUE(names.count("notes.txt"));
  EXPECT_TRUE(names.count(fs::path(newest.Path()).filename().string()));
}

TEST_F(LogFolder, AFolderThatCannotBeMadeIsAnError) {
  WriteFile(root / "state", "a file where the folder belongs");
  BuildLogFile log;
  auto opened = log.Open(folder, Image("/b.iso", ""), kWhen, "v");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find(folder), std::string::npos) << opened.error();
  EXPECT_FALSE(log.IsOpen());
  log.Append("ignored");
  log.Close();
}
