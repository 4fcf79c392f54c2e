/*
 * These tests drive the file, multi-file and folder choosers through a fake shell, which hands out
 * queued answers and records the options of each dialog opened. A choice travels from the shell
 * through the dialogs object into the settings, which keep one folder per kind in memory and in a
 * JSON file under a temporary HOME. The tests compare three things: the options the shell saw, the
 * folders in memory and the file on disk. A few calls go through the page's method table or
 * straight to an App, to check what reaches the page.
 */
#include "app/file_dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "analytics/analytics.h"
#include "app/app.h"
#include "app/bindings.h"
#include "app/settings.h"
#include "app/settings_file.h"
#include "common/files.h"
#include "support/fake_shell.h"

using namespace kestrimor;
using kestrimor::testing::FakeShell;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using Filters = std::vector<std::pair<std::string, std::string>>;

namespace {

// Turns the filters into plain pairs, which compare with == and keep their order.
Filters FiltersOf(const OpenDialogOptions& options) {
  Filters out;
  for (const auto& f : options.filters) out.emplace_back(f.displayName, f.pattern);
  return out;
}

const Filters kImageFilters = {
    {"Image Files (*.iso, *.img, *.wic, *.tar.gz, *.tgz)", "*.iso;*.img;*.wic;*.tar.gz;*.tgz"},
    {"All Files (*.*)", "*.*"}};
const Filters kAllOnly = {{"All Files (*.*)", "*.*"}};

// Switches that every kind of dialog here leaves off; the tests check title, filters and folder
// separately.
void ExpectPlainSwitches(const OpenDialogOptions& options) {
  EXPECT_EQ(options.defaultFilename, "");
  EXPECT_FALSE(options.showHiddenFiles);
  EXPECT_FALSE(options.canCreateDirectories);
  EXPECT_FALSE(options.resolvesAliases);
  EXPECT_FALSE(options.treatPackagesAsDirectories);
}

// Two settings owners live side by side: settings_, which dialogs_ uses, and whatever app_ keeps
// for itself. Both talk to the same fake shell, so answers queued there serve either one.
class FileDialogsTest : public ::testing::Test {
 protected:
  // settings_ and app_ are constructed before this runs. The file turns up under home_ only
  // because its path is worked out when it is used, not when the objects are made.
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/kestrimor-dialogs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    // The program's own object answers the page through the method table.
    GetAnalytics().SetEnabled(false);
    app_.startup(&shell_);
  }
  void TearDown() override {
    // The optional keeps an unset HOME apart from an empty one, so the environment returns to
    // exactly what it was.
    if (oldHome_)
      ::setenv("HOME", oldHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path SettingsFile() const { return home_ / ".config" / "kestrimor" / "settings.json"; }
  // Reads what is on disk now, independent of settings_. An empty optional stands for a file that
  // cannot be read, which includes one not yet written.
  std::optional<StoredSettings> Saved() const {
    auto text = ReadWholeFile(SettingsFile().string(), kMaxSettingsFileBytes);
    if (!text) return std::nullopt;
    return ParseSettings(*text);
  }
  std::map<std::string, std::string> Memory() { return settings_.Folders(); }
  // Folders remembered before the test, with no settings file written yet.
  void Remember(const std::map<std::string, std::string>& folders) {
    for (const auto& [kind, folder] : folders)
      ASSERT_TRUE(settings_.RememberFolder(kind, folder).has_value());
    // Remembering a folder also saves it. Removing the file leaves the folder in memory only, so a
    // file found later proves that the dialog under test wrote it.
    fs::remove(SettingsFile());
  }

  fs::path home_;
  std::optional<std::string> oldHome_;
  FakeShell shell_;
  Settings settings_;
  // Declared after settings_ and shell_, which it refers to, so it is built after them and
  // destroyed before them.
  FileDialogs dialogs_{settings_, [this] { return &shell_; }};
  App app_;
};

}  // namespace

// No answers are queued, so each dialog comes back as cancelled with an empty list. Kinds are
// matched by exact case: "logo" has its own title and filters, while "Logo" gets the general ones,
// as does "iso", which has no entry for multiple files.
TEST_F(FileDialogsTest, MultipleFilesTitlesAndFiltersByKind) {
  struct Case {
    std::string kind, title;
    Filters filters;
  } cases[] = {
      {"logo",
       "Select Logo Images",
       {{"Image Files (*.png, *.jpg, *.bmp)", "*.png;*.jpg;*.jpeg;*.bmp"},
        {"PNG Images (*.png)", "*.png"},
        {"JPEG Images (*.jpg, *.jpeg)", "*.jpg;*.jpeg"},
        {"BMP Images (*.bmp)", "*.bmp"},
        {"All Files (*.*)", "*.*"}}},
      {"config",
       "Select Extension Scripts",
       {{"Shell Scripts (*.sh, *.run)", "*.sh;*.run"},
        {"Shell Scripts (*.sh)", "*.sh"},
        {"Executable Scripts (*.run)", "*.run"},
        {"All Files (*.*)", "*.*"}}},
      {"driver", "Select Driver Files", {{"Kernel Modules (*.ko)", "*.ko"}, {"All Files (*.*)", "*.*"}}},
      {"package", "Select Package Files", kAllOnly},
      {"Logo", "Select Files", kAllOnly},
      {"iso", "Select Files", kAllOnly},
      {"", "Select Files", kAllOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The record grows with each dialog, so it is emptied to keep index 0 the dialog of this case.
    shell_.dialogsOpened.clear();
    auto answer = dialogs_.SelectMultipleFiles(c.kind);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->empty());
    ASSERT_EQ(shell_.dialogsOpened.size(), 1u);
    const auto& opened = shell_.dialogsOpened[0];
    EXPECT_EQ(opened.title, c.title);
    EXPECT_EQ(FiltersOf(opened), c.filters);
    EXPECT_EQ(opened.defaultDirectory, "");
    ExpectPlainSwitches(opened);
  }
  EXPECT_FALSE(fs::exists(SettingsFile())) << "a cancelled dialog writes nothing";
}

TEST_F(FileDialogsTest, SelectFileRemembersTheFolderAndOpensThereNextTime) {
  // Queued answers are used in order, one per dialog.
  shell_.fileAnswers = {std::string("/data/img/base.iso"), std::string("/data/img/other.img")};
  auto first = dialogs_.SelectFile("iso");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "/data/img/base.iso");
  auto second = dialogs_.SelectFile("iso");
  ASSERT_TRUE(second.has_value());

  ASSERT_EQ(shell_.dialogsOpened.size(), 2u);
  for (const auto& opened : shell_.dialogsOpened) {
    EXPECT_EQ(opened.title, "Select File");
    EXPECT_EQ(FiltersOf(opened), kImageFilters);
    ExpectPlainSwitches(opened);
  }
  EXPECT_EQ(shell_.dialogsOpened[0].defaultDirectory, "");
  // The first pick, /data/img/base.iso, left its parent folder /data/img under "iso", and the
  // second dialog starts there.
  EXPECT_EQ(shell_.dialogsOpened[1].defaultDirectory, "/data/img");
  EXPECT_EQ(Memory(), (std::map<std::string, std::string>{{"iso", "/data/img"}}));
  auto saved = Saved();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->lastSelectedPaths, (std::map<std::string, std::string>{{"iso", "/data/img"}}));
}

// Unlike the multi-file dialog, the single-file one ignores the kind when choosing filters. The
// kind still decides under which key the folder is kept.
TEST_F(FileDialogsTest, SelectFileOffersImageFiltersForAnyKind) {
  shell_.fileAnswers = {std::string("/pkgs/a.deb")};
  auto answer = dialogs_.SelectFile("package");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "/pkgs/a.deb");
  EXPECT_EQ(FiltersOf(shell_.dialogsOpened.at(0)), kImageFilters);
  EXPECT_EQ(Memory(), (std::map<std::string, std::string>{{"package", "/pkgs"}}));
}

TEST_F(FileDialogsTest, ThreeLogosRememberTheirFolderUnderTheKindAsGiven) {
  const Paths logos = {"/pics/b.png", "/pics/a.jpg", "/pics/c.bmp"};
  // The two spellings are separate keys in memory and on disk, though only the lower-case one has
  // a title of its own.
  for (const std::string kind : {"logo", "Logo"}) {
    SCOPED_TRACE(kind);
    shell_.multiAnswers = {logos};
    auto answer = dialogs_.SelectMultipleFiles(kind);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, logos) << "in the dialog's order";
    ASSERT_TRUE(Saved().has_value());
    EXPECT_EQ(Saved()->lastSelectedPaths->at(kind), "/pics");
  }
  // Index 1 is the dialog for "Logo", the second round of the loop.
  EXPECT_EQ(shell_.dialogsOpened.at(1).title, "Select Files");
  EXPECT_EQ(Memory(), (std::map<std::string, std::string>{{"Logo", "/pics"}, {"logo", "/pics"}}));

  // The next dialog of the kind opens in the remembered folder; the first path's folder wins.
  shell_.multiAnswers = {Paths{"/first/x.png", "/second/y.png"}};
  // This third dialog still opens in /pics, the folder known before the choice; only afterwards
  // does /first replace it.
  ASSERT_TRUE(dialogs_.SelectMultipleFiles("logo").has_value());
  EXPECT_EQ(shell_.dialogsOpened.at(2).defaultDirectory, "/pics");
  EXPECT_EQ(Memory().at("logo"), "/first");
}

TEST_F(FileDialogsTest, CancelAnswersEmptyAndChangesNothing) {
  Remember({{"iso", "/kept"}, {"driver", "/drv"}});
  // A cancelled dialog answers with an empty string or an empty list, not with an error. Taking
  // the folder of an empty path would wipe the remembered one.
  shell_.fileAnswers = {std::string("")};
  shell_.multiAnswers = {Paths{}};
  auto file = dialogs_.SelectFile("iso");
  auto files = dialogs_.SelectMultipleFiles("driver");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*file, "");
  EXPECT_TRUE(files->empty());
  EXPECT_EQ(shell_.dialogsOpened.at(0).defaultDirectory, "/kept");
  EXPECT_EQ(shell_.dialogsOpened.at(1).defaultDirectory, "/drv");
  EXPECT_EQ(Memory(), (std::map<std::string, std::string>{{"iso", "/kept"}, {"driver", "/drv"}}));
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

TEST_F(FileDialogsTest, CancelledMultiChoiceReachesThePageAsAnEmptyList) {
  auto table = MakeBindings(app_);
  auto answer = Dispatch(table, "SelectMultipleFiles", nlohmann::json::array({"package"}));
  ASSERT_TRUE(answer.has_value());
  // Dispatch answers in two layers: the outer one holds the value or the error, the inner one the
  // JSON if the method gives any.
  ASSERT_TRUE(answer->has_value());
  // The page must get a list it can loop over, so null would not do for a cancelled choice.
  EXPECT_EQ((*answer)->dump(), "[]");
  shell_.fileAnswers = {std::string("")};
  answer = Dispatch(table, "SelectFile", nlohmann::json::array({"iso"}));
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->dump(), "\"\"");
}

TEST_F(FileDialogsTest, DialogErrorsPassThroughAndChangeNothing) {
  Remember({{"iso", "/kept"}});
  shell_.fileAnswers = {Err("dialog broke")};
  shell_.multiAnswers = {Err("chooser failed")};
  // One failing answer per kind of dialog, each with its own text, so a message that got swapped
  // or reworded would show.
  shell_.directoryAnswers = {Err("no folder dialog")};
  auto file = dialogs_.SelectFile("iso");
  auto files = dialogs_.SelectMultipleFiles("logo");
  auto dir = dialogs_.SelectDirectory("iso");
  ASSERT_FALSE(file.has_value());
  ASSERT_FALSE(files.has_value());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(file.error(), "dialog broke");
  EXPECT_EQ(files.error(), "chooser failed");
  EXPECT_EQ(dir.error(), "no folder dialog");
  EXPECT_EQ(Memory(), (std::map<std::string, std::string>{{"iso", "/kept"}}));
  EXPECT_FALSE(fs::exists(SettingsFile()));

  shell_.fileAnswers = {Err("dialog broke again")};
  // app_ uses the same shell_, so the queued error comes back through the method table, this time
  // as the outer error.
  auto rejected = Dispatch(MakeBindings(app_), "SelectFile", nlohmann::json::array({"iso"}));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), "dialog broke again");
}

TEST_F(FileDialogsTest, SelectDirectoryNeverTouchesTheMemory) {
  // "iso" has a remembered folder, yet the folder dialog must open with an empty default directory
  // and leave the entry alone.
  Remember({{"iso", "/kept"}});
  shell_.directoryAnswers = {std::string("/chosen/folder"), std::string("")};
  auto chosen = dialogs_.SelectDirectory("iso");
  auto cancelled = dialogs_.SelectDirectory("whatever");
  ASSERT_TRUE(chosen.has_value());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*chosen, "/chosen/folder");
  EXPECT_EQ(*cancelled, "");
  for (const auto& opened : shell_.dialogsOpened) {
    EXPECT_EQ(opened.title, "Select Directory");
    EXPECT_TRUE(opened.filters.empty());
    EXPECT_EQ(opened.defaultDirectory, "");
    ExpectPlainSwitches(opened);
  }
  EXPECT_EQ(Memory(), (std::map<std::string, std::string>{{"iso", "/kept"}}));
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

TEST_F(FileDialogsTest, FailedSaveAfterAChoiceIsIgnored) {
  // A plain file in place of .config makes creating the settings folder fail even for root, whom
  // permission bits would not stop.
  std::ofstream(home_ / ".config") << "a file where the folder belongs";
  shell_.fileAnswers = {std::string("/data/img/base.iso")};
  shell_.multiAnswers = {Paths{"/drv/a.ko"}};
  auto file = dialogs_.SelectFile("iso");
  auto files = dialogs_.SelectMultipleFiles("driver");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*file, "/data/img/base.iso");
  EXPECT_EQ(*files, Paths{"/drv/a.ko"});
  // The folders are in memory although nothing could be saved, so later dialogs in this run still
  // open there.
  EXPECT_EQ(Memory(), (std::map<std::string, std::string>{{"driver", "/drv"}, {"iso", "/data/img"}}));
}

TEST_F(FileDialogsTest, NoWindowYetIsAnErrorNotACrash) {
  // startup was not called on this object, so it has no shell to open a dialog with.
  App early;
  for (auto result : {early.SelectFile("iso"), early.SelectDirectory("iso")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "window not ready");
  }
  auto files = early.SelectMultipleFiles("logo");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), "window not ready");
}

TEST_F(FileDialogsTest, ChoicesFromManyThreadsAllLand) {
  constexpr int kThreads = 4, kEach = 10;
  // All 4 * 10 = 40 answers are queued before the threads start, so the test itself does not touch
  // the queue while they run.
  for (int i = 0; i < kThreads * kEach; ++i) shell_.fileAnswers.push_back(std::string("/d/f.iso"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes its own key, kind0 to kind3, and reads the settings in between. If a
        // save started from a stale copy, another thread's key would be lost and the count would
        // fall below 4.
        auto answer = dialogs_.SelectFile("kind" + std::to_string(t));
        EXPECT_TRUE(answer.has_value());
        (void)settings_.GetSettings();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after the joins, so the file must hold the result of the last save with the keys of all
  // four threads.
  auto saved = Saved();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->lastSelectedPaths->size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(Memory().size(), static_cast<size_t>(kThreads));
}
