#include "pipeline/history.h"

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "app/language_tables.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"
#include "support/build_fixture.h"

using namespace kestrimor;
using namespace kestrimor::testing;

namespace {

// Runs first: the password store, once set, stays set for the whole process.
TEST(HistoryChecks, EmptyPathComesBeforeTheMissingPassword) {
  UseFakeSudo();
  ImageHistory history([] { return std::string("no history"); });
  // Neither a password nor a script is needed to reject an empty path, so this answer is the same
  // whatever ran before.
  EXPECT_EQ(history.View(""), Result<std::string>(Err("ISO path is empty")));
  // The next check can be made only while the store is empty, and another test in the same process
  // may have filled it.
  if (hasStoredSudoPassword()) GTEST_SKIP() << "a password is already stored";
  EXPECT_EQ(history.View("/data/a.iso"), Result<std::string>(Err("sudo password not set")));
}

// A line goes if it contains [INFO] anywhere, in that exact case, so "kept [info]" stays.
// Blankness is judged after that removal: "[INFO] only\n[INFO] info\n" leaves nothing and gives no
// value, while "v1\n...\nv2" keeps its missing final newline. Colours and blank lines between kept
// lines pass unchanged.
TEST(HistoryText, DropsInfoLinesAndAnswersNothingForBlankText) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[INFO] a\nv1\n\nv2\n", "v1\n\nv2\n"},
      {"v1\n[INFO] in the middle\nv2", "v1\nv2"},
      {"x [INFO] anywhere\nkept [info]\n", "kept [info]\n"},
      {"\x1b[31mred\x1b[0m\n[sudo] 密码\n", "\x1b[31mred\x1b[0m\n[sudo] 密码\n"},
      {"", std::nullopt},
      {"[INFO] only\n[INFO] info\n", std::nullopt},
      {"  \n\t\r\n\v\f", std::nullopt},
      {"\xe3\x80\x80\xc2\xa0\xe2\x80\x83\n", std::nullopt},  // ideographic, no-break and em spaces
      {"\xff\n", "\xff\n"},                                  // invalid UTF-8 is not white space
      {"\n\n[INFO] x\n v \n", "\n\n v \n"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(historyFromOutput(output), expected) << output;
}

class HistoryTest : public ::testing::Test {
 protected:
  // The helper's own fatal failure would only return from the helper; the wrapper makes it stop
  // the test as well.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PrepareElevatedRun()); }
  void TearDown() override {
    ::unsetenv("KESTRIMOR_TEST_MODE");
    RemoveInstalledFiles();
  }
  // The page's language, as the program hands it to the history query.
  std::string language = "zh";
  // The lambda reads language at each query, so a test can switch it after the object is built.
  ImageHistory history{[this] { return BackEndText("no_version_info", language); }};
};

// SetUp installs no script, so the query stops before sudo is run and names the full path it
// looked for.
TEST_F(HistoryTest, MissingScriptIsNamed) {
  EXPECT_EQ(history.View("/data/a.iso"),
            Result<std::string>(Err("script not found: " + InstalledScript().string())));
}

TEST_F(HistoryTest, AnswersTheHistoryWithoutInfoLines) {
  InstallScript("history.sh");
  ::setenv("KESTRIMOR_TEST_MODE", "versions", 1);
  // Unlike the build log, colours and "[sudo]"+"密码" lines stay; the password prompt never shows.
  EXPECT_EQ(history.View("/data/a.iso"),
            Result<std::string>("v1.0 first release\n\nv2.0 \x1b[32mgreen\x1b[0m [sudo] 密码\n"));
}

TEST_F(HistoryTest, ImagePathReachesTheScriptUnchangedReplacingAnInheritedIso) {
  InstallScript("history.sh");
  ::setenv("KESTRIMOR_TEST_MODE", "env", 1);
  ::setenv("ISO", "/inherited.iso", 1);
  const std::string path = "/tmp/my image's \"x\" $HOME;.iso";
  // ISO is unset right after the query and before the ASSERT, which returns early on failure and
  // would otherwise leave the variable set for later tests.
  auto answer = history.View(path);
  ::unsetenv("ISO");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "ISO=<" + path + ">\n1\n");
}

// A failed run is reported unfiltered: the [INFO] line that a successful run would lose stays in
// the message, after the exit status.
TEST_F(HistoryTest, FailingRunCarriesHowItEndedAndTheWholeOutput) {
  InstallScript("history.sh");
  ::setenv("KESTRIMOR_TEST_MODE", "fail", 1);
  EXPECT_EQ(history.View("/data/a.iso"),
            Result<std::string>(Err("failed to execute script: exit status 2\nOutput: "
                                    "[INFO] Reading image\nv1.0 printed before failing\n")));
}

TEST_F(HistoryTest, WrongPasswordIsAFailedRun) {
  InstallScript("history.sh");
  ::setenv("KESTRIMOR_FAKE_SUDO_PASSWORD", "something else", 1);
  // The stored password stays the same and only the one the fake accepts changes. It is put back
  // before any check can leave the test.
  auto answer = history.View("/data/a.iso");
  ::setenv("KESTRIMOR_FAKE_SUDO_PASSWORD", kTestPassword, 1);
  ASSERT_FALSE(answer.has_value());
  // Stdin carries a single password line, so after the first refusal the fake finds no second one.
  // Only the start is compared.
  EXPECT_TRUE(answer.error().starts_with(
      "failed to execute script: exit status 1\nOutput: Sorry, try again.\n\nsudo: no "
      "password was provided\n"))
      << answer.error();
}

// sudo prompts for no password as root, so only then is the output blank.
TEST_F(HistoryTest, BlankHistoryAnswersTheNoVersionTextWithRealSudo) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs root and sudo";
  InstallScript("history.sh");
  // Copied, because the pointer from getenv need not survive the setenv that follows.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  auto zh = history.View("/data/a.iso");
  // The same object answers both queries; only the language its lambda reads has changed.
  language = "en";
  auto en = history.View("/data/a.iso");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(zh, Result<std::string>("未找到版本信息"));
  EXPECT_EQ(en, Result<std::string>("No version information found"));
}

// The real sudo resets the environment (env_reset): the image asked for still reaches the
// script, not the one an inherited ISO or build.conf names.
TEST_F(HistoryTest, ImageAskedForReachesTheScriptThroughTheRealSudo) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs root and sudo";
  InstallScript("history.sh");
  const fs::path asked = ToolsDir() / "asked image.iso", other = ToolsDir() / "other.iso";
  WriteFile(asked, "v7 of the image asked for\n");
  WriteFile(other, "v1 of another image\n");
  // Both other sources, build.conf and the inherited ISO, name the other image. The answer can
  // read "v7" only if the asked path got through to the script and won over them.
  WriteFile(ExecutableDir() / "build.conf", "ISO=" + other.string() + "\n");
  ::setenv("ISO", other.c_str(), 1);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  auto answer = history.View(asked.string());
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("ISO");
  EXPECT_EQ(answer, Result<std::string>("v7 of the image asked for\n"));
}

}  // namespace
