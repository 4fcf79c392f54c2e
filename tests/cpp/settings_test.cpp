/*
 * Checks loading, changing and saving the settings, and the lookup of the EULA text, against real
 * files in a throwaway HOME. The fixture swaps process-wide state around each test: HOME, working
 * folder, umask and the analytics switch, which belongs to GetAnalytics() and not to a Settings
 * object. A typical test writes a file, calls Load, changes a value through a setter that saves at
 * once, and then inspects the bytes on disk. A further Settings object plays the restarted
 * program. Setters keep the new value in memory even if the save fails, so results and in-memory
 * values are checked separately.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "analytics/analytics.h"
#include "app/eula.h"
#include "app/settings_file.h"

using namespace kestrimor;
namespace fs = std::filesystem;

namespace {

// Reads the bytes as they are, with no line-end conversion. A missing or unreadable file gives the
// same empty string as an empty one, so existence needs its own check where it matters.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Spit(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the caller goes on. An existing file is truncated but keeps its permission bits.
  std::ofstream(path, std::ios::binary) << content;
}

// The mask 07777 drops the file type and keeps the permission bits. stat follows symlinks, so a
// link reports the mode of its target.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each test gets its own HOME (and working folder) and puts the old ones back.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, which takes a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/kestrimor-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::path(pattern);
    home_ = root_ / "home";
    fs::create_directories(home_);
    // The optional tells an unset HOME from an empty one, so that TearDown can restore either.
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    oldCwd_ = fs::current_path();
    // Fixes the modes the tests expect, whatever umask the runner has: 0777 without 022 is 0755
    // for folders, 0666 without 022 is 0644 for files.
    oldUmask_ = ::umask(022);
    // The switch outlives a test, and one that ended with it off would otherwise change the
    // outcome of the next.
    GetAnalytics().SetEnabled(true);
  }
  void TearDown() override {
    // Leaves the temporary folder before it is deleted, since a test may have made it the working
    // folder.
    fs::current_path(oldCwd_);
    if (oldHome_)
      ::setenv("HOME", oldHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
    ::umask(oldUmask_);
    std::error_code ignored;
    // A test may end with a folder that lacks write permission, from which nothing can be deleted,
    // so the owner's rights come back before the removal. The error code keeps cleanup trouble
    // from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator yields a folder before stepping into it, so the rights are added in time for
    // the entries below.
    for (auto& entry : fs::recursive_directory_iterator(root_, ignored))
      if (entry.is_directory())
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
    GetAnalytics().SetEnabled(true);
  }

  // Spelled out here instead of asking getSettingsPath(), so that a wrong path there shows as a
  // mismatch. Unlike that function, this one creates no folder.
  fs::path SettingsFile() const { return home_ / ".config" / "kestrimor" / "settings.json"; }

  fs::path root_, home_, oldCwd_;
  std::optional<std::string> oldHome_;
  mode_t oldUmask_ = 022;
};

using Memory = std::map<std::string, std::string>;

// One row of the loading table: the file's content and the state expected after Load(). The
// analytics member is the shared switch, not a value held by the Settings object.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no settings file
  std::string language, theme;
  Memory memory;
  bool analytics, eula;
  const char* printed;  // the analytics line, or "" when the switch must not be touched
  bool setAside;        // the file is moved to settings.json.bad before the first save
};

// The settings start as the program's do, plus a remembered folder, so that what a
// file keeps and what it replaces both show.
const Memory kBefore = {{"iso", "/before"}};

std::string Binary() {
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  static const char raw[] =
      "\x7f"
      "ELF\x02\x01\x01\0\0\xff\xfe{\"language\":\"en\"}";
  // Given the length, the string keeps the NULs inside; sizeof counts the closing NUL of the
  // literal as well, hence the minus one.
  return std::string(raw, sizeof raw - 1);
}

// Deep(3) gives "[[[]]]". The brackets balance, so such a file can be turned down only for its
// depth, not for its syntax.
std::string Deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

constexpr const char* kOn = "[Analytics] enabled";
constexpr const char* kOff = "[Analytics] disabled";

// A missing file leaves everything alone, the analytics switch included. Once a file exists, the
// switch follows it, and a file without that member turns it off: {"language":"en"} ends with kOff
// although the switch was on before. Language, theme and folders keep their earlier values when
// absent, empty or null. A member of the wrong type, or content that is no settings object, also
// marks the file to be set aside; unknown members do not.
std::vector<LoadCase> LoadCases() {
  // For the remembered folders null and {} differ: null keeps {"iso": "/before"}, {} empties it,
  // and an object replaces it whole without merging. A wrong entry inside costs just that entry,
  // so {"iso":1,"logo":"/l"} leaves logo. The huge row pads with kMaxSettingsFileBytes characters,
  // so together with the JSON around them the file is over the limit. The deep rows would exhaust
  // the stack of a parser that recurses without a bound.
  return {
      {"missing file", std::nullopt, "zh", "dark", kBefore, true, false, "", false},
      {"language only", R"({"language":"en"})", "en", "dark", kBefore, false, false, kOff, false},
      {"empty texts keep defaults", R"({"language":"","theme":"","analyticsEnabled":true})", "zh", "dark",
       kBefore, true, false, kOn, false},
      {"null memory keeps it", R"({"lastSelectedPaths":null,"eulaAccepted":true})", "zh", "dark", kBefore,
       false, true, kOff, false},
      {"empty memory empties it", R"({"lastSelectedPaths":{}})", "zh", "dark", {}, false, false, kOff, false},
      {"memory replaced as a whole",
       R"({"lastSelectedPaths":{"logo":"/pics","Logo":"/Pics"}})",
       "zh",
       "dark",
       {{"Logo", "/Pics"}, {"logo", "/pics"}},
       false,
       false,
       kOff,
       false},
      {"every member",
       R"({"language":"zh-tw","theme":"light","lastSelectedPaths":{"driver":"/d"},
                          "analyticsEnabled":true,"eulaAccepted":true,"extra":[1,{"a":2}]})",
       "zh-tw",
       "light",
       {{"driver", "/d"}},
       true,
       true,
       kOn,
       false},
      {"other letter case",
       R"({"LANGUAGE":"en","Theme":"light","LastSelectedPATHS":{"iso":"/x"},
                               "ANALYTICSENABLED":true,"EulaAccepted":true})",
       "en",
       "light",
       {{"iso", "/x"}},
       true,
       true,
       kOn,
       false},
      {"top-level null is an empty file", "null", "zh", "dark", kBefore, false, false, kOff, false},
      // A member of the wrong type falls back to its own default; the others keep their values.
      {"agreement flag is a text", R"({"language":"en","eulaAccepted":"true","analyticsEnabled":true})", "en",
       "dark", kBefore, true, false, kOn, true},
      {"language is a number", R"({"language":5,"theme":"light","eulaAccepted":true})", "zh", "light",
       kBefore, false, true, kOff, true},
      {"analytics switch is a text", R"({"analyticsEnabled":"yes","language":"en","eulaAccepted":true})",
       "en", "dark", kBefore, false, true, kOff, true},
      {"memory is a list", R"({"language":"en","lastSelectedPaths":["/a"]})", "en", "dark", kBefore, false,
       false, kOff, true},
      {"memory holds a number", R"({"language":"en","lastSelectedPaths":{"iso":1,"logo":"/l"}})", "en",
       "dark", Memory{{"logo", "/l"}}, false, false, kOff, true},
      {"every member of the wrong type",
       R"({"language":["en"],"theme":{},"lastSelectedPaths":"/x","analyticsEnabled":1,"eulaAccepted":"1"})",
       "zh", "dark", kBefore, false, false, kOff, true},
      // Not a settings file at all: defaults, and reports stay off for the run.
      {"not JSON", "{language: en", "zh", "dark", kBefore, false, false, kOff, true},
      {"trailing comma", R"({"language":"en","analyticsEnabled":true,})", "zh", "dark", kBefore, false, false,
       kOff, true},
      {"empty file", "", "zh", "dark", kBefore, false, false, kOff, true},
      {"not an object", R"(["language","en"])", "zh", "dark", kBefore, false, false, kOff, true},
      {"huge", R"({"language":"en","pad":")" + std::string(kMaxSettingsFileBytes, 'x') + "\"}", "zh", "dark",
       kBefore, false, false, kOff, true},
      {"deeply nested", R"({"language":"en","x":)" + Deep(200000) + "}", "zh", "dark", kBefore, false, false,
       kOff, true},
      {"deeply nested and unclosed", std::string(300000, '{'), "zh", "dark", kBefore, false, false, kOff,
       true},
      {"binary", Binary(), "zh", "dark", kBefore, false, false, kOff, true},
      {"invalid UTF-8 in a text", "{\"language\":\"e\xff\"}", "zh", "dark", kBefore, false, false, kOff,
       true},
  };
}

}  // namespace

// The rows share one folder, so every round first resets the switch, the settings object, the
// settings file and the .bad copy.
TEST_F(SettingsTest, LoadingTable) {
  const fs::path bad = SettingsFile().string() + ".bad";
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    // Starting from on makes both outcomes visible: an untouched switch stays on, while a file
    // without consent has to turn it off.
    GetAnalytics().SetEnabled(true);
    Settings app;
    for (const auto& [kind, folder] : kBefore) ASSERT_TRUE(app.RememberFolder(kind, folder).has_value());
    std::error_code ignored;
    // Comes after the folders are remembered, so that a file written by that call cannot pass for
    // the row's own. The missing-file row needs none to be there.
    fs::remove(SettingsFile(), ignored);
    if (c.file) Spit(SettingsFile(), *c.file);
    // An older copy lies in wait in every round, so the save below must show either that it was
    // replaced or that it was left alone.
    Spit(bad, "an older broken file");

    ::testing::internal::CaptureStdout();
    app.Load();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(app.Language(), c.language);
    EXPECT_EQ(app.Theme(), c.theme);
    EXPECT_EQ(app.Folders(), c.memory);
    EXPECT_EQ(GetAnalytics().IsEnabled(), c.analytics);
    EXPECT_EQ(app.IsEULAAccepted(), c.eula);
    // This looks at the first character: an empty text means that no analytics line may be printed
    // at all.
    if (*c.printed)
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    else
      EXPECT_EQ(printed.find("[Analytics]"), std::string::npos) << printed;
    if (c.file) {
      EXPECT_EQ(Slurp(SettingsFile()), *c.file) << "loading changes no file";
    }

    // The first save keeps a file that was not taken whole, replacing an older copy.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(app.Save().has_value());
    const std::string saved = ::testing::internal::GetCapturedStdout();
    // Reading *c.file is sound because every row with setAside set has a file; the row without one
    // has it false.
    EXPECT_EQ(Slurp(bad), c.setAside ? *c.file : "an older broken file");
    // Compares presence of the message with setAside, so it must appear for the files moved away
    // and stay out for the others.
    EXPECT_EQ(saved.find("[Settings] " + SettingsFile().string() + " could not be read whole; moved it to " +
                         bad.string() + "\n") != std::string::npos,
              c.setAside)
        << saved;
    auto stored = ParseSettings(Slurp(SettingsFile()));
    ASSERT_TRUE(stored.has_value());
    // Whatever the row contained, the file just saved must parse whole and hold the values taken
    // over in memory.
    EXPECT_FALSE(stored->dropped);
    EXPECT_EQ(stored->language, c.language);
    EXPECT_EQ(stored->analyticsEnabled, c.analytics);
    EXPECT_EQ(stored->eulaAccepted, c.eula);
  }
}

TEST_F(SettingsTest, PathIsUnderHomeAndMadeWith0755) {
  // Asking for the path is also what creates the folders, so this call has to come before the
  // checks below.
  EXPECT_EQ(getSettingsPath(), SettingsFile().string());
  EXPECT_TRUE(fs::is_directory(SettingsFile().parent_path()));
  EXPECT_EQ(ModeOf(home_ / ".config"), 0755u);
  EXPECT_EQ(ModeOf(SettingsFile().parent_path()), 0755u);
  // With no separate config folder set, the older location and the current one are the same, so
  // there is no older file to name.
  EXPECT_EQ(olderSettingsPath(), std::nullopt);
}

// settings.json lies beside build.conf: in XDG_CONFIG_HOME when it is set. The file older
// versions wrote under HOME is read until the new one exists, and left as it was.
TEST_F(SettingsTest, ConfigHomeIsHonouredAndTheOlderFileRead) {
  const fs::path xdg = root_ / "xdg";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  // TearDown does not restore this variable. The destructor does so even when an ASSERT leaves the
  // test early.
  struct Unset {
    ~Unset() { ::unsetenv("XDG_CONFIG_HOME"); }
  } unset;
  const fs::path older = home_ / ".config" / "kestrimor" / "settings.json";
  fs::create_directories(older.parent_path());
  // The capitalised member names rely on names being matched without regard to letter case.
  Spit(older, R"({"Language": "en", "Theme": "light", "EULAAccepted": true})");
  EXPECT_EQ(getSettingsPath(), (xdg / "kestrimor" / "settings.json").string());
  EXPECT_EQ(olderSettingsPath(), older.string());

  Settings app;
  app.Load();
  EXPECT_EQ(app.Language(), "en");
  EXPECT_TRUE(app.IsEULAAccepted());
  // The first save goes to the new place and writes the complete state, so the language and
  // agreement read from the older file move along with the changed theme.
  ASSERT_TRUE(app.SetTheme("dark").has_value());
  auto moved = ParseSettings(Slurp(xdg / "kestrimor" / "settings.json"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->language, "en");
  EXPECT_EQ(moved->theme, "dark");
  EXPECT_TRUE(moved->eulaAccepted);
  // The older file still says light, which shows that the save did not go there as well.
  EXPECT_EQ(ParseSettings(Slurp(older))->theme, "light");

  // Once the new file is there, it alone counts.
  Spit(older, R"({"Language": "zh-tw"})");
  Settings restarted;
  restarted.Load();
  EXPECT_EQ(restarted.Language(), "en");
}

// Pins the format on disk: order of the members, two-space indent and no newline at the end. The
// analytics value comes from the live switch, which SetUp turned on.
TEST_F(SettingsTest, SetLanguageWritesExactBytes) {
  Settings app;
  ASSERT_TRUE(app.SetLanguage("en").has_value());
  EXPECT_EQ(Slurp(SettingsFile()),
            "{\n"
            "  \"language\": \"en\",\n"
            "  \"theme\": \"dark\",\n"
            "  \"lastSelectedPaths\": {},\n"
            "  \"analyticsEnabled\": true,\n"
            "  \"eulaAccepted\": false\n"
            "}");
  // A new file gets 0666 less the umask of 022.
  EXPECT_EQ(ModeOf(SettingsFile()), 0644u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(SettingsFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsTest, MemorySortedByBytesAndTextsRoundTrip) {
  Settings app;
  // Holds characters that JSON has to escape, namely quote, backslash, newline and tab, next to
  // valid UTF-8 that needs no escaping. It serves both as a key and as a value.
  const std::string odd = "quote\" back\\slash\nnew line \xe4\xb8\xad\xe6\x96\x87 tab\t";
  for (const auto& [kind, folder] : Memory{{"logo", "/l"}, {"Logo", "/L"}, {"config", odd}, {odd, "/k"}})
    ASSERT_TRUE(app.RememberFolder(kind, folder).has_value());
  ASSERT_TRUE(app.SetTheme("blue " + odd).has_value());
  ASSERT_TRUE(app.SetLanguage(odd).has_value());
  ASSERT_TRUE(app.AcceptEULA().has_value());

  const std::string file = Slurp(SettingsFile());
  // Starts at the memory so that the language line before it, which holds the same odd text,
  // cannot match.
  const std::string text = file.substr(file.find("lastSelectedPaths"));
  // Members of the memory start their lines with four spaces.
  auto at = [&](const std::string& key) { return text.find("\n    \"" + key); };
  // Plain byte order puts capitals first: L is 0x4c, c is 0x63, l is 0x6c and q is 0x71. Ordering
  // without regard to case would put config before Logo.
  EXPECT_LT(at("Logo\""), at("config\""));
  EXPECT_LT(at("config\""), at("logo\""));
  EXPECT_LT(at("logo\""), at("quote"));
  // A missing key would give npos, the largest value, and so pass the comparison above; this check
  // rules that out.
  EXPECT_NE(at("quote"), std::string::npos);
  EXPECT_NE(text.find("\xe4\xb8\xad\xe6\x96\x87"), std::string::npos) << "non-ASCII stays as it is";

  Settings again;
  again.Load();
  EXPECT_EQ(again.Language(), odd);
  EXPECT_EQ(again.Theme(), "blue " + odd);
  EXPECT_EQ(again.Folders(), app.Folders());
  EXPECT_TRUE(again.IsEULAAccepted());
}

// GetSettings gives out a reduced copy: the folders become null and the agreement false, though
// the object holds both. Callers must ask IsEULAAccepted() and Folders() for the real values.
TEST_F(SettingsTest, GetSettingsHidesMemoryAndAgreement) {
  Settings app;
  ASSERT_TRUE(app.RememberFolder("iso", "/x").has_value());
  ASSERT_TRUE(app.AcceptEULA().has_value());
  EXPECT_TRUE(app.IsEULAAccepted());
  // Turned off without a save, so the JSON below reflects the live switch while the file still
  // holds true from AcceptEULA.
  GetAnalytics().SetEnabled(false);
  const auto json = ToJson(app.GetSettings());
  EXPECT_EQ(
      json.dump(),
      R"({"language":"zh","theme":"dark","lastSelectedPaths":null,"analyticsEnabled":false,"eulaAccepted":false})");

  // A restart keeps the agreement, the memory and the analytics switch that was saved.
  GetAnalytics().SetEnabled(true);
  Settings restarted;
  restarted.Load();
  EXPECT_TRUE(restarted.IsEULAAccepted());
  EXPECT_EQ(restarted.Folders(), (Memory{{"iso", "/x"}}));
  EXPECT_TRUE(GetAnalytics().IsEnabled()) << "the switch was on when the agreement was saved";
}

TEST_F(SettingsTest, BrokenFileIsMovedAsideOnceAndNeverOverwritten) {
  const fs::path bad = SettingsFile().string() + ".bad";
  // Unparsable because the closing brace is missing, so even the members that can be read are not
  // used.
  const std::string broken = "{\"eulaAccepted\":\"yes\"";
  Spit(SettingsFile(), broken);
  // Where it cannot be moved aside, nothing is written over it.
  fs::create_directories(bad / "in the way");
  Settings app;
  app.Load();
  EXPECT_FALSE(GetAnalytics().IsEnabled());
  // The save has to fail, since a file cannot be renamed over a folder, and going on would destroy
  // the broken file. The new theme is kept in memory all the same.
  auto refused = app.SetTheme("light");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find(SettingsFile().string()), std::string::npos) << refused.error();
  EXPECT_EQ(Slurp(SettingsFile()), broken);
  EXPECT_EQ(app.Theme(), "light");

  fs::remove_all(bad);
  // With the obstacle gone, the next save makes up for the failed one: it moves the broken file
  // aside and writes the whole state, including the theme set before.
  ASSERT_TRUE(app.SetLanguage("en").has_value());
  EXPECT_EQ(Slurp(bad), broken);
  // A second move would put the good file just written over the broken copy, so the need to move
  // must be cleared after it succeeds.
  ASSERT_TRUE(app.AcceptEULA().has_value());
  EXPECT_EQ(Slurp(bad), broken) << "moved once: later saves do not touch the copy";
  auto stored = ParseSettings(Slurp(SettingsFile()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->theme, "light");
  EXPECT_EQ(stored->language, "en");
  EXPECT_FALSE(stored->analyticsEnabled) << "consent is not taken from a broken file";
  EXPECT_TRUE(stored->eulaAccepted);

  // The next run reads the new file and leaves the copy alone.
  Settings restarted;
  restarted.Load();
  EXPECT_EQ(restarted.Language(), "en");
  // This object loaded a whole file, so its save has nothing to set aside and must not touch the
  // copy.
  ASSERT_TRUE(restarted.SetTheme("dark").has_value());
  EXPECT_EQ(Slurp(bad), broken);
}

TEST_F(SettingsTest, WithoutHomeTheWorkingFolderIsUsed) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  // The fallback path is relative, so the working folder decides where the file lands; the fixture
  // puts the old one back.
  fs::current_path(work);
  // Unset and empty HOME must act alike. The second round finds the file of the first and so
  // writes another language, which keeps a leftover "en" from passing.
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    if (unset)
      ::unsetenv("HOME");
    else
      ::setenv("HOME", "", 1);
    EXPECT_EQ(getSettingsPath(), "settings.json");
    Settings app;
    ASSERT_TRUE(app.SetLanguage(unset ? "en" : "zh-tw").has_value());
    auto stored = ParseSettings(Slurp(work / "settings.json"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->language, unset ? "en" : "zh-tw");
    Settings restarted;
    restarted.Load();
    EXPECT_EQ(restarted.Language(), unset ? "en" : "zh-tw");
  }
  // Neither the working folder nor the former HOME may have gained a config folder.
  EXPECT_FALSE(fs::exists(work / ".config"));
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(SettingsTest, FailedWriteOnFullDiskLeavesTheOldFile) {
  Settings app;
  ASSERT_TRUE(app.SetLanguage("en").has_value());
  const std::string before = Slurp(SettingsFile());

  // A file-size limit fails the write the way a full disk does, even for root.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
  // write fails with EFBIG instead, whose text "File too large" is looked for below.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // 16 bytes are fewer than any complete settings file takes. Only the soft limit is lowered; the
  // hard one stays, so the old value can be set again without privileges.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // Just this call runs under the limit. It is lifted before the assertions, because it would
  // apply to other files written by the process too, such as a test report.
  auto result = app.SetTheme("light");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(SettingsFile().string()), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("too large"), std::string::npos) << result.error();
  EXPECT_EQ(Slurp(SettingsFile()), before);
  EXPECT_EQ(app.Theme(), "light") << "the value stays in memory for the run";
  EXPECT_EQ(std::distance(fs::directory_iterator(SettingsFile().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(SettingsTest, FailedWriteInReadOnlyFolderLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the full-disk test covers this";
  Settings app;
  ASSERT_TRUE(app.SetLanguage("en").has_value());
  const std::string before = Slurp(SettingsFile());
  // Mode 0555 takes away the right to create or rename entries in the folder, while the file in it
  // can still be read.
  fs::permissions(SettingsFile().parent_path(), fs::perms(0555));
  auto result = app.AcceptEULA();
  // Restored before the assertions, so that an early return does not leave the folder locked.
  fs::permissions(SettingsFile().parent_path(), fs::perms(0755));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(SettingsFile().string()), std::string::npos) << result.error();
  EXPECT_EQ(Slurp(SettingsFile()), before);
  // The agreement holds for the running program although it could not be stored.
  EXPECT_TRUE(app.IsEULAAccepted());
}

TEST_F(SettingsTest, FailedWriteWhenTheFolderCannotBeMade) {
  // A regular file under this name makes creating the kestrimor folder below it fail, so the error
  // comes before a settings file is even opened.
  Spit(home_ / ".config", "a file where the folder belongs");
  Settings app;
  auto result = app.SetLanguage("en");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(SettingsFile().string()), std::string::npos) << result.error();
  EXPECT_EQ(app.Language(), "en");
  app.Load();  // unreadable: nothing changes, nothing crashes
  EXPECT_EQ(app.Language(), "en");
}

TEST_F(SettingsTest, SymlinkedFileIsWrittenThroughKeepingItsMode) {
  const fs::path real = root_ / "dotfiles" / "kestrimor.json";
  Spit(real, R"({"language":"en"})");
  // Differs on purpose from the 0644 of a new file, so that a save which forgets to carry the mode
  // over is noticed.
  fs::permissions(real, fs::perms(0600));
  fs::create_directories(SettingsFile().parent_path());
  // A relative link target is resolved from the folder of the link, which is why the path is
  // worked out from there and not from the working folder.
  fs::create_symlink(fs::relative(real, SettingsFile().parent_path()), SettingsFile());

  Settings app;
  app.Load();
  EXPECT_EQ(app.Language(), "en");
  ASSERT_TRUE(app.SetTheme("light").has_value());

  // Renaming a new file onto the link would replace the link itself with a regular file and leave
  // the target stale, so the save has to resolve the link first.
  EXPECT_TRUE(fs::is_symlink(SettingsFile()));
  auto stored = ParseSettings(Slurp(real));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->theme, "light");
  EXPECT_EQ(stored->language, "en");
  EXPECT_EQ(ModeOf(real), 0600u);
  // Counts the target's folder, where a temporary file left over from the save would lie.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsTest, DanglingSymlinkGetsItsTargetCreated) {
  const fs::path real = root_ / "elsewhere" / "settings.json";
  // Just the target's folder is made, not the target. The link exists but leads nowhere, so the
  // save must create the file behind it.
  fs::create_directories(real.parent_path());
  fs::create_directories(SettingsFile().parent_path());
  fs::create_symlink(real, SettingsFile());
  Settings app;
  ASSERT_TRUE(app.SetLanguage("en").has_value());
  EXPECT_TRUE(fs::is_symlink(SettingsFile()));
  EXPECT_EQ(ModeOf(real), 0644u);
  EXPECT_EQ(ParseSettings(Slurp(real))->language, "en");
}

TEST_F(SettingsTest, ExistingFileKeepsItsPermissionBits) {
  Spit(SettingsFile(), "{}");
  // Neither a fresh file's 0644 nor its owner-only variant 0600, so the bits can only come from
  // the file that was there before.
  fs::permissions(SettingsFile(), fs::perms(0640));
  Settings app;
  ASSERT_TRUE(app.SetTheme("light").has_value());
  EXPECT_EQ(ModeOf(SettingsFile()), 0640u);
}

// FindEULA gets the path of an executable and looks for docs/EULA in its folder, then one folder
// up, and returns an empty text if neither has it. The executable itself is not created here, so
// only its path counts.
TEST_F(SettingsTest, EulaBesideTheExecutableWinsOverOneUp) {
  const fs::path bin = root_ / "install" / "bin";
  // CRLF and trailing spaces would be lost by any trimming or line-end conversion; the text has to
  // come back byte for byte.
  const std::string beside = "beside\r\n  with CRLF and trailing spaces  \n";
  const std::string up = "one folder up\n";
  struct Case {
    const char* name;
    bool haveBeside, haveUp;
    std::string expected;
  } cases[] = {
      {"both", true, true, beside},
      {"only one up", false, true, up},
      {"only beside", true, false, beside},
      {"neither", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files of the case before, which would otherwise still be found.
    fs::remove_all(root_ / "install");
    fs::create_directories(bin);
    if (c.haveBeside) Spit(bin / "docs" / "EULA", beside);
    if (c.haveUp) Spit(bin.parent_path() / "docs" / "EULA", up);
    EXPECT_EQ(FindEULA((bin / "kestrimor").string()), c.expected);
  }
  // A folder named EULA is not readable text.
  fs::remove_all(root_ / "install");
  // Here docs/EULA beside the executable exists but is a folder, so the search must go on one
  // folder up instead of stopping at the first name that exists.
  fs::create_directories(bin / "docs" / "EULA");
  Spit(bin.parent_path() / "docs" / "EULA", up);
  EXPECT_EQ(FindEULA((bin / "kestrimor").string()), up);
}

TEST_F(SettingsTest, EulaTextIsTheFileOfThisExecutable) {
  // The test binary lives in <build>/tests; the build tree has docs/EULA one folder up.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // A file beside the test binary would win over the one in the build tree, so the comparison
  // below is sound only without it. Both conditions are asserted, since the rest means nothing
  // otherwise.
  ASSERT_FALSE(fs::exists(exe.parent_path() / "docs" / "EULA"));
  const fs::path expected = exe.parent_path().parent_path() / "docs" / "EULA";
  ASSERT_TRUE(fs::exists(expected));
  EXPECT_EQ(EULAText(), Slurp(expected));
  EXPECT_FALSE(EULAText().empty());
}

TEST_F(SettingsTest, ManyThreadsSaveOneConsistentState) {
  Settings app;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four writers share one object and overwrite each other's language and theme, while each
    // remembers folders under its own key. Which language wins is left to timing, but the four
    // keys t0 to t3 must all survive.
    threads.emplace_back([&app, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(app.SetLanguage("lang-" + std::to_string(t) + "-" + std::to_string(i)).has_value());
        EXPECT_TRUE(app.SetTheme("theme-" + std::to_string(t)).has_value());
        if (i % 5 == 0) {
          EXPECT_TRUE(app.AcceptEULA().has_value());
        }
        (void)app.GetSettings();
        (void)app.IsEULAAccepted();
        (void)app.Language();
        EXPECT_TRUE(app.RememberFolder("t" + std::to_string(t), "/folder/" + std::to_string(i)).has_value());
      }
      // A last save after the final change of this thread, so that whichever thread finishes last
      // stores a state that includes the others' changes.
      EXPECT_TRUE(app.Save().has_value());
    });
  }
  // A reader meanwhile only ever sees a whole file: the old one or the new one.
  threads.emplace_back([] {
    for (int i = 0; i < 30; ++i) {
      // A fresh object each time, so that the language comes from the file or the defaults and not
      // from an earlier round.
      Settings reader;
      reader.Load();
      const std::string language = reader.Language();
      // "zh" is the default, seen while no file has been written yet; after that the language
      // comes from one of the writers.
      EXPECT_TRUE(language == "zh" || language.starts_with("lang-")) << language;
    }
  });
  for (auto& thread : threads) thread.join();

  // Every change was followed by a save from the same thread, so the file holds the final state.
  auto stored = ParseSettings(Slurp(SettingsFile()));
  ASSERT_TRUE(stored.has_value());
  // Compared with the object rather than fixed texts, because the order of the threads decides the
  // values; memory and file only have to agree.
  EXPECT_EQ(stored->language, app.Language());
  EXPECT_EQ(stored->theme, app.Theme());
  EXPECT_EQ(stored->lastSelectedPaths, app.Folders());
  EXPECT_TRUE(stored->eulaAccepted);
}
