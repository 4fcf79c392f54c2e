/*
 * Checks how BuildLogFile saves a build's entries: the file's name and default folder, its header
 * and modes, and the limits on one file and on the folder. Most tests run in a temporary folder
 * from the LogFolder fixture, and go through Open, Append and Close before reading the file back
 * from disk. Time is passed to Open rather than taken from the clock, so a fixed moment gives file
 * names that can be compared exactly. Limits are set before Open, which also removes older logs.
 * The trimming test numbers its entries, so the saved file itself shows which ones went.
 */
#include "pipeline/build_log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/files.h"

using namespace kestrimor;
using namespace kestrimor::testing;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// SetUp makes only the root. The log folder three levels below it is left for Open to create, so a
// test that puts files there first has to create it itself.
class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kestrimor-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    folder = (root / "state/kestrimor/logs").string();
  }
  void TearDown() override { fs::remove_all(root); }

  // The folder must exist by now: the iterator throws on a missing one.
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
  // The image name wins, then the base image's file name without its .iso ending in either case,
  // then "build". Another ending stays, as in image.img. Slashes and spaces become underscores and
  // leading dots go: "../../etc/passwd" gives ".._.._etc_passwd" and then "_.._etc_passwd", so a
  // name cannot lead out of the folder.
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
  // Copied at once, because the setenv calls below may change or free the text that getenv pointed
  // at. Later the pointer is only compared with null, to tell a variable that was unset from an
  // empty one.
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
  // An empty entry still takes a line of its own, seen below as two line feeds in a row.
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
  // The mask drops the file type bits and keeps the permission bits, so the mode must be exactly
  // read and write for the owner.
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
  // Stops the test if the file is too short; otherwise the subtraction below would wrap around.
  // The file must be longer than the entries alone because the header comes first.
  ASSERT_GT(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(LogFolder, TwoBuildsInOneSecondGetFilesOfTheirOwn) {
  BuildLogFile a, b;
  ASSERT_TRUE(a.Open(folder, Image("/b.iso", ""), kWhen, "v").has_value());
  // Names carry whole seconds only, so both builds ask for the same one. The second gets "-2"
  // before the ending instead of writing into the first one's file.
  ASSERT_TRUE(b.Open(folder, Image("/b.iso", ""), kWhen, "v").has_value());
  EXPECT_EQ(a.Path(), folder + "/20260304-050607-b.log");
  EXPECT_EQ(b.Path(), folder + "/20260304-050607-b-2.log");
}

TEST_F(LogFolder, TheFiftyFirstLogRemovesTheOldest) {
  fs::create_directories(folder);
  WriteFile(folder + "/notes.txt", "not a log");
  // Log n0 is dated 100 hours back and n49 51 hours back, so the first one made is also the
  // oldest. With notes.txt that makes 51 names.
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
  // Still 51: one log came and one went. The text file neither counts towards the fifty logs nor
  // is removed.
  EXPECT_EQ(names.size(), 51u);
  EXPECT_FALSE(names.count(oldest));
  EXPECT_TRUE(names.count(second));
  EXPECT_TRUE(names.count("notes.txt"));
  EXPECT_TRUE(names.count(fs::path(newest.Path()).filename().string()));
}

TEST_F(LogFolder, AFolderThatCannotBeMadeIsAnError) {
  // A plain file in place of a parent folder makes the creation fail even for root, whom missing
  // write permission would not stop.
  WriteFile(root / "state", "a file where the folder belongs");
  BuildLogFile log;
  auto opened = log.Open(folder, Image("/b.iso", ""), kWhen, "v");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find(folder), std::string::npos) << opened.error();
  EXPECT_FALSE(log.IsOpen());
  // Neither call may fail on a log that never opened, so a caller can go on without checking.
  log.Append("ignored");
  log.Close();
}

namespace {

// The numbers of the "line N" entries in a saved log, and its marker lines.
struct Saved {
  std::vector<long> numbers;
  std::vector<std::string> markers;
  std::string header;
};

Saved ReadSaved(const std::string& path) {
  Saved saved;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#"))
      saved.header += line + "\n";
    else if (line.starts_with("[WARN] Log trimmed: "))
      saved.markers.push_back(line);
    else if (line.starts_with("line "))
      saved.numbers.push_back(std::stol(line.substr(5, line.find(' ', 5) - 5)));
    else
      ADD_FAILURE() << "unexpected entry: " << line.substr(0, 80);
  }
  return saved;
}

}  // namespace

// A log past its cap keeps its header and first lines, one line that counts what went, and
// its newest lines; the file never holds more than the cap.
TEST_F(LogFolder, ALogPastItsCapKeepsItsBeginningAndItsEnd) {
  struct Case {
    std::string what;
    uint64_t cap;
    long lines;
    size_t width;  // bytes of each entry, its line feed not counted
    bool trimmed;
  };
  // With its line feed an entry takes width + 1 bytes. Against a cap of 65,536, 500 entries of 101
  // bytes make 50,500 and fit, while 700 make 70,700 and do not. The last case writes about 20 MB
  // against a cap of 4 MiB.
  const std::vector<Case> cases = {
      {"under the cap", 64 * 1024, 500, 100, false},
      {"just over", 64 * 1024, 700, 100, true},
      {"many times over", 64 * 1024, 200000, 60, true},
      {"entries near a quarter of the cap", 64 * 1024, 40, 15000, true},
      // Batches smaller than the cap: the newest lines move down within the file.
      {"a cap larger than a batch", 4 << 20, 200000, 100, true},
  };
  for (const auto& c : cases) {
    const uint64_t cap = c.cap;
    // Any error the log reports while writing fails the test under the case's name.
    BuildLogFile log([&](const std::string& error) { ADD_FAILURE() << c.what << ": " << error; });
    log.SetLimits(cap, BuildLogFile::kFolderBytes);
    ASSERT_TRUE(log.Open(folder, Image("/b.iso", c.what.substr(0, 4)), kWhen, "v").has_value());
    for (long i = 0; i < c.lines; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(c.width, 'x');
      log.Append(line);
    }
    log.Append("line " + std::to_string(c.lines) + " the last");
    log.Close();
    const std::string path = log.Path();
    EXPECT_LE(fs::file_size(path), cap) << c.what;
    const Saved saved = ReadSaved(path);
    EXPECT_TRUE(saved.header.starts_with("# Kestrimor build log\n")) << c.what;
    ASSERT_FALSE(saved.numbers.empty()) << c.what;
    EXPECT_EQ(saved.numbers.front(), 0) << c.what;
    EXPECT_EQ(saved.numbers.back(), c.lines) << c.what;
    // Two runs of consecutive lines at most, the gap between them counted by the one marker.
    size_t gaps = 0;
    long missing = 0;
    for (size_t i = 1; i < saved.numbers.size(); ++i) {
      if (saved.numbers[i] == saved.numbers[i - 1] + 1) continue;
      ++gaps;
      missing += saved.numbers[i] - saved.numbers[i - 1] - 1;
    }
    if (!c.trimmed) {
      EXPECT_EQ(gaps, 0u) << c.what;
      EXPECT_TRUE(saved.markers.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(gaps, 1u) << c.what;
    ASSERT_EQ(saved.markers.size(), 1u) << c.what;
    EXPECT_EQ(saved.markers.front() + "\n", logTrimmedLine(missing, "lines", "in this file")) << c.what;
    // The beginning up to half the cap, the end a quarter of it at least.
    const std::string text = ReadFile(path);
    // The marker's offset is the size of the beginning. For a cap of 65,536 and entries of 101
    // bytes it must lie between 32,668 and 32,768: within half the cap, yet too close to it for
    // one more entry. The end may fall short of a quarter by one entry at most, since only whole
    // lines are kept.
    const size_t marker = text.find("[WARN] Log trimmed: ");
    EXPECT_LE(marker, cap / 2) << c.what;
    EXPECT_GT(marker + c.width + 1, cap / 2) << c.what;
    EXPECT_GE(text.size() - marker + c.width + 1, cap / 4) << c.what;
  }
}

// The folder keeps the newest logs within its cap, with room for the new log's cap.
TEST_F(LogFolder, TheFolderCapRemovesTheOldestFirst) {
  fs::create_directories(folder);
  // As large as the whole room for older logs: if it were counted, none of them could stay.
  WriteFile(folder + "/notes.txt", std::string(50000, 'n'));
  const std::vector<std::pair<std::string, size_t>> old = {
      {"20260101-000000-a.log", 3000},
      {"20260102-000000-b.log", 30000},
      {"20260103-000000-c.log", 20000},
      {"20260104-000000-d.log", 25000},
  };
  // Counted from the newest, d and c take 45,000 bytes, and b would make it 75,000. Keeping a
  // instead of b would come to 48,000, but that would leave a hole in the history.
  for (const auto& [name, size] : old) WriteFile(folder + "/" + name, std::string(size, 'x'));
  BuildLogFile log;
  // Room for 50,000 bytes of older logs beside the new one's 10,000: d and c stay, b does not
  // fit; a would, but the oldest go first.
  log.SetLimits(10000, 60000);
  ASSERT_TRUE(log.Open(folder, Image("/b.iso", "new"), kWhen, "v").has_value());
  EXPECT_EQ(Names(), (std::set<std::string>{"notes.txt", "20260103-000000-c.log", "20260104-000000-d.log",
                                            fs::path(log.Path()).filename().string()}));
}
