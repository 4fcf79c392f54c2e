#include "pipeline/build_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "analytics/analytics.h"
#include "app/page_events.h"
#include "pipeline/build_output.h"
#include "pipeline/build_tasks.h"
#include "pipeline/cancel.h"
#include "pipeline/process/child_process.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"
#include "support/build_fixture.h"
#include "support/fake_shell.h"

using namespace kestrimor;
using namespace kestrimor::testing;
using nlohmann::json;

namespace {

std::vector<std::string> OutputEvents(const std::vector<EmittedEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events)
    if (e.name == "build:output") lines.push_back(e.data.get<std::string>());
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// The stdout-side lines of the log in their order: the runner's own lines and the script's
// stdout; stderr lines are taken out since the two streams have no fixed order between them.
std::vector<std::string> Without(std::vector<std::string> lines, const std::vector<std::string>& drop) {
  std::erase_if(lines, [&](const std::string& l) { return Contains(drop, l); });
  return lines;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareElevatedRun());
    script = InstalledScript().string();
  }
  void TearDown() override {
    // Cancelled builds leave their cleanup running; every task ends before the session goes.
    waitForBuildTasks();
    setStopDelays(std::chrono::milliseconds(200), std::chrono::milliseconds(1000));
    RemoveInstalledFiles();
  }

  BuildConfig Config() {
    BuildConfig c;
    c.ISO = "/data/base.iso";
    c.Package = std::vector<std::string>{"/p/a.deb"};
    return c;
  }

  json WaitComplete() {
    EXPECT_TRUE(shell.WaitForEvent("build:complete", std::chrono::seconds(30)));
    auto done = shell.EventsNamed("build:complete");
    return done.empty() ? json() : done.front().data;
  }

  bool WaitForOutput(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return shell.WaitFor(
        [&](const std::vector<EmittedEvent>& events) {
          for (const auto& e : events)
            if (e.name == "build:output" && e.data == line) return true;
          return false;
        },
        limit);
  }

  std::string StartedLine() {
    for (const auto& line : OutputEvents(shell.Events()))
      if (line.starts_with("[INFO] Build process started, PID: ")) return line;
    return "";
  }

  FakeShell shell;
  // Where the session's events go.
  std::atomic<Shell*> target{&shell};
  // The page's own adapter, so the events' names and data are the page's.
  PageBuildEvents events{[this] { return target.load(); }};
  BuildSession session{events};
  std::string script;
};

// ---- text rules ----

TEST(StripANSI, RemovesEscapeSequencesUpToTheNextM) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\x1b[31m[ERROR]\x1b[0m failed", "[ERROR] failed"},
      {"\x1b[1;32mok\x1b[m", "ok"},
      {"a\x1b[no end", "a\x1b[no end"},                    // no 'm' after it: unchanged from there
      {"\x1b[31mred\x1b[ and none", "red\x1b[ and none"},  // the second has no 'm'
      {"\x1b\x1b[0m[1mX", "X"},                            // a cut makes a new ESC '['
      {"\x1bx plain escape", "\x1bx plain escape"},
      {"[ERR\x1b[0mOR]", "[ERROR]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stripANSI(in), out) << json(in).dump();
}

TEST(ProgressRules, PhrasesInAnyCaseAndTheErrorRule) {
  struct Case {
    std::string line;
    bool interrupt, starting, completed;
  };
  const std::vector<Case> cases = {
      {"[INFO] Starting image packaging process", false, true, false},
      {"STARTING IMAGE PACKAGING PROCESS...", false, true, false},
      {"now: sTaRtInG iMaGe PaCkAgInG pRoCeSs", false, true, false},
      {"Build Completed", false, false, true},
      {"[INFO] the build completed at 12:00", false, false, true},
      {"starting image packaging process; build completed", false, true, true},
      {"\x1b[32mBuild\x1b[0m completed", false, false, true},
      {"build  completed", false, false, false},
      {"[ERROR] disk full", true, false, false},
      {"\x1b[31m[ERROR]\x1b[0m build completed", true, false, false},
      {"[error] lower case is no error", false, false, false},
      {"[ERR\x1b[1mOR] split by colour", true, false, false},
      {"nothing here", false, false, false},
      // The phrase as the whole line, at the very end, cut short, after a false start, in a
      // line shorter than it, and after bytes above 0x7f.
      {"build completed", false, false, true},
      {"...build completeD", false, false, true},
      {"build complete", false, false, false},
      {"bbuild complbuild completed", false, false, true},
      {"build", false, false, false},
      {"\xe6\x9e\x84\xe5\xbb\xba \xff\xfe BUILD COMPLETED", false, false, true},
  };
  std::string quietLines, allLines;
  for (const auto& c : cases) {
    ProgressRule rule = classifyBuildLine(c.line);
    EXPECT_EQ(rule.interrupt, c.interrupt) << c.line;
    EXPECT_EQ(rule.starting, c.starting) << c.line;
    EXPECT_EQ(rule.completed, c.completed) << c.line;
    // The look over a whole read never misses a line the rules act on.
    const bool acts = c.interrupt || c.starting || c.completed;
    if (acts) {
      EXPECT_TRUE(mayMoveBuild(c.line)) << c.line;
    }
    if (!acts && c.line.find('\x1b') == std::string::npos) quietLines += c.line + "\n";
    allLines += c.line + "\n";
  }
  EXPECT_FALSE(mayMoveBuild(quietLines)) << quietLines;
  EXPECT_TRUE(mayMoveBuild(allLines));
}

// The look over a whole read goes sixteen bytes at a time: whatever it looks for is found at
// every place in texts of every length around that step, and what only begins and ends like it
// is not.
TEST(ProgressRules, TheLookOverAReadFindsEveryPhraseAtEveryPlace) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\x1b", true},
      {"[ERROR]", true},
      {"Starting Image Packaging Process", true},
      {"BUILD COMPLETED", true},
      {"build completed", true},
      {"[ERRXR]", false},
      {"[error]", false},
      {"sXarting image packaging process", false},
      {"build_completed", false},
      {"\xc2uild complete\xc4", false},  // first and last bytes a letter's with 0x80 added
      {"Build Complete", false},
  };
  for (const auto& [phrase, found] : cases) {
    for (size_t length = phrase.size(); length <= 80; ++length) {
      for (size_t at = 0; at + phrase.size() <= length; ++at) {
        std::string text(length, 'x');
        text.replace(at, phrase.size(), phrase);
        ASSERT_EQ(mayMoveBuild(text), found) << phrase << " at " << at << " of " << length;
      }
    }
  }
  // Pieces of phrases side by side, drawn at random, against a plain search of the same text.
  const std::vector<std::string> pieces = {"build", " complete",      "d",          "D",        "[ERR", "OR]",
                                           "\x1b",  "starting image", " packaging", " process", "x",    "\n",
                                           "B"};
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  uint32_t seed = 7;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = static_cast<int>(seed % 24);
    for (int i = 0; i < count; ++i) {
      seed = seed * 1664525 + 1013904223;
      text += pieces[(seed >> 16) % pieces.size()];
    }
    const std::string folded = lower(text);
    const bool expected = text.find('\x1b') != std::string::npos ||
                          text.find("[ERROR]") != std::string::npos ||
                          folded.find("starting image packaging process") != std::string::npos ||
                          folded.find("build completed") != std::string::npos;
    ASSERT_EQ(mayMoveBuild(text), expected) << text;
  }
}

// ---- builds ----

TEST_F(RunnerTest, SuccessfulBuildLogsSendsAndReportsInOrder) {
  InstallScript("success.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  json done = WaitComplete();
  EXPECT_EQ(done, json({{"status", "success"}, {"message", ""}}));

  const auto events = shell.Events();
  const auto log = SplitLines(session.GetStatus().Output);
  // The log and the events carry the same lines in the same order.
  EXPECT_EQ(OutputEvents(events), log);
  const std::string pidLine = StartedLine();
  ASSERT_FALSE(pidLine.empty());
  const std::vector<std::string> expected = {
      "[INFO] Starting build process...",
      "[INFO] Script: " + script,
      pidLine,
      "[INFO] STARTING Image Packaging Process",
      "crlf line",
      "[sudo] not a prompt",
      "all steps: Build Completed.",
      "no line feed at the end",
      "[INFO] Build completed successfully!",
  };
  EXPECT_EQ(Without(log, {"warning on stderr"}), expected);
  EXPECT_TRUE(Contains(log, "warning on stderr"));
  // sudo's password prompt was answered and never reaches the log.
  EXPECT_EQ(session.GetStatus().Output.find("kestrimor-sudo-"), std::string::npos);
  EXPECT_EQ(log.size(), expected.size() + 1);
  // The page's road to the same log: by line numbers, and as text from a line on.
  LogSlice tail = session.GetLog(-1, 3);
  EXPECT_EQ(tail.build, 1u);
  EXPECT_EQ(tail.total, log.size());
  EXPECT_EQ(tail.from, log.size() - 3);
  EXPECT_EQ(tail.lines, std::vector<std::string>(log.end() - 3, log.end()));
  EXPECT_EQ(session.GetLog(0, 1000).lines, log);
  EXPECT_EQ(session.GetLogText(1, 0), session.GetStatus().Output);
  EXPECT_EQ(session.GetLogText(1, log.size() - 1), log.back() + "\n");
  // A mark in another build's log means all of this one.
  EXPECT_EQ(session.GetLogText(0, 5), session.GetStatus().Output);

  // Progress 1 right after its line, 100 right after its line, completion last and once.
  std::vector<std::string> order;
  for (const auto& e : events) {
    if (e.name == "build:output" && e.data != "warning on stderr") order.push_back(e.data.get<std::string>());
    if (e.name == "build:progress") order.push_back("progress " + e.data.dump());
    if (e.name == "build:complete") order.push_back("complete");
  }
  std::vector<std::string> expectedOrder = expected;
  expectedOrder.insert(expectedOrder.begin() + 4, "progress 1");
  expectedOrder.insert(expectedOrder.begin() + 8, "progress 100");
  expectedOrder.push_back("complete");
  EXPECT_EQ(order, expectedOrder);
  EXPECT_EQ(events.back().name, "build:complete");

  BuildStatus status = session.GetStatus();
  EXPECT_FALSE(status.Running);
  EXPECT_TRUE(status.Success);
  EXPECT_EQ(status.Progress, 100);
  EXPECT_EQ(status.Error, "");
  EXPECT_EQ(ReadFile(ExecutableDir() / "build.conf"), "ISO=/data/base.iso\nPACKAGE=/p/a.deb\n");
}

// A given build.conf is built as it is: the script reads it through --config, its record names
// the saved log, and the window's own build.conf is neither written nor read.
TEST_F(RunnerTest, AGivenBuildConfIsBuiltAsItIs) {
  InstallScript("success.sh");
  const fs::path given = ExecutableDir() / "given build.conf";
  WriteFile(given, "ISO=/data/given.iso\nISOVERSION=v9\n");
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove{given};

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"given build.conf", "build.conf needs an absolute path: given build.conf"},
      {(ExecutableDir() / "missing.conf").string(),
       "build.conf not found: " + (ExecutableDir() / "missing.conf").string()},
  };
  for (const auto& [path, error] : refused)
    EXPECT_EQ(session.StartFromFile(path), Status(Err(error))) << path;

  ASSERT_TRUE(session.StartFromFile(given.string()).has_value());
  EXPECT_EQ(WaitComplete(), json({{"status", "success"}, {"message", ""}}));
  const auto log = SplitLines(session.GetStatus().Output);
  EXPECT_TRUE(Contains(log, "ISO=/data/given.iso"));
  EXPECT_FALSE(fs::exists(ExecutableDir() / "build.conf"));
  EXPECT_NE(session.LogPath().find("-v9.log"), std::string::npos) << session.LogPath();
  EXPECT_EQ(ReadFile(given), "ISO=/data/given.iso\nISOVERSION=v9\n");
}

TEST_F(RunnerTest, SuccessWithoutThePhraseStillEndsAtHundredAndStderrErrorDoesNotInterrupt) {
  InstallScript("stderr_error.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  EXPECT_EQ(WaitComplete(), json({{"status", "success"}, {"message", ""}}));
  EXPECT_TRUE(shell.EventsNamed("build:progress").empty());
  BuildStatus status = session.GetStatus();
  EXPECT_EQ(status.Progress, 100);
  EXPECT_TRUE(status.Success);
  auto log = SplitLines(status.Output);
  EXPECT_TRUE(Contains(log, "[ERROR] only a warning"));
  EXPECT_TRUE(Contains(log, "still running"));
}

// sudo's own prompt (here the Chinese one) is never shown: every call names its prompt, which
// is cut out, so the cleanup's entry arrives whole and without it.
TEST_F(RunnerTest, ChineseSudoPromptNeverShowsAndTheCleanupEntryArrivesWhole) {
  ::setenv("KESTRIMOR_FAKE_SUDO_CHINESE", "1", 1);
  setStopDelays(std::chrono::milliseconds(200), std::chrono::milliseconds(0));
  InstallScript("long.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("[INFO] Starting image packaging process"));
  ASSERT_TRUE(session.Cancel().has_value());
  WaitComplete();
  ASSERT_TRUE(WaitForOutput("[INFO] Running cleanup..."));
  waitForBuildTasks();
  ::setenv("KESTRIMOR_FAKE_SUDO_CHINESE", "0", 1);
  const std::string output = session.GetStatus().Output;
  EXPECT_EQ(output.find("密码"), std::string::npos);
  EXPECT_EQ(output.find("[sudo]"), std::string::npos);
  EXPECT_TRUE(
      output.ends_with("[INFO] Running cleanup...\n[INFO] Clean completed: cleanup done\ncleanup note\n\n"))
      << output;
}

TEST_F(RunnerTest, ColouredErrorOnStdoutInterruptsTheProcessGroup) {
  InstallScript("error_colour.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  // The script would sleep for 30 s; the interrupt ends it long before.
  EXPECT_TRUE(shell.WaitForEvent("build:complete", std::chrono::seconds(15)));
  auto done = shell.EventsNamed("build:complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data, json({{"status", "failed"}, {"message", "signal: interrupt"}}));
  auto log = SplitLines(session.GetStatus().Output);
  EXPECT_TRUE(Contains(log, "\x1b[1;31m[ERROR]\x1b[0m mount failed"));
  EXPECT_EQ(log.back(), "[ERROR] Build failed: signal: interrupt");
  BuildStatus status = session.GetStatus();
  EXPECT_FALSE(status.Running);
  EXPECT_FALSE(status.Success);
  EXPECT_EQ(status.Error, "signal: interrupt");
  EXPECT_EQ(status.Progress, 1);
}

TEST_F(RunnerTest, EndingsOfTheChildBecomeTheMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fail.sh", "exit status 3"},
      {"killed.sh", "signal: killed"},
  };
  for (const auto& [name, message] : cases) {
    shell.ClearEvents();
    InstallScript(name);
    ASSERT_TRUE(session.Start(Config()).has_value());
    EXPECT_EQ(WaitComplete(), json({{"status", "failed"}, {"message", message}})) << name;
    BuildStatus status = session.GetStatus();
    EXPECT_EQ(SplitLines(status.Output).back(), "[ERROR] Build failed: " + message);
    EXPECT_EQ(status.Error, message);
    EXPECT_EQ(status.Progress, 0);
    waitForBuildTasks();
    EXPECT_EQ(shell.EventsNamed("build:complete").size(), 1u);
  }
}

TEST_F(RunnerTest, MissingScriptGivesOneErrorLine) {
  ASSERT_TRUE(session.Start(Config()).has_value());
  EXPECT_EQ(WaitComplete(), json({{"status", "failed"}, {"message", "Build script not found: " + script}}));
  EXPECT_EQ(session.GetStatus().Output, "[ERROR] Build script not found: " + script + "\n");
  EXPECT_EQ(OutputEvents(shell.Events()),
            std::vector<std::string>{"[ERROR] Build script not found: " + script});
}

// A line past the limit comes in marked pieces and the reading goes on after it.
TEST_F(RunnerTest, TooLongLineComesInPiecesAndTheReadingGoesOn) {
  InstallScript("long_line.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  EXPECT_EQ(WaitComplete(), json({{"status", "success"}, {"message", ""}}));
  auto log = SplitLines(session.GetStatus().Output);
  const std::string mark(kLineContinues);
  const std::vector<std::string> expected = {
      "before",
      std::string(LineSplitter::kPieceText, 'x') + mark,
      std::string(70000 - LineSplitter::kPieceText, 'x'),
      "after the long line 1",
  };
  const size_t at = IndexOf(log, "before");
  ASSERT_LT(at + expected.size(), log.size());
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(at),
                                     log.begin() + static_cast<long>(at + expected.size())),
            expected);
  EXPECT_TRUE(Contains(log, "after the long line 2000"));
  EXPECT_TRUE(Contains(log, "stderr still read"));
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("scanner error") != std::string::npos;
  }));
}

// What an image prints reaches the log as it is: lines that look like sudo's prompt, terminal
// escapes, and a line of 1 MiB whose "[ERROR]" lies past the first cut and stops nothing.
TEST_F(RunnerTest, ImageTextReachesTheLogAndALongLineNeverStopsTheBuild) {
  InstallScript("image_text.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  EXPECT_EQ(WaitComplete(), json({{"status", "success"}, {"message", ""}}));
  const auto log = SplitLines(session.GetStatus().Output);
  for (const std::string line :
       {"[sudo] root 的密码：from the image", "[sudo] 密码 on stderr", "osc52 \x1b]52;c;aGVsbG8=\a end",
        "title \x1b]0;owned\a end", "csi \x1b[2J\x1b[31mred\x1b[0m\rover \x7f del",
        "c1 \xc2\x9b"
        "31m end",
        "after the long line 100", "stderr after the long line", "last line"})
    EXPECT_TRUE(Contains(log, line)) << line;
  EXPECT_EQ(session.GetStatus().Output.find("kestrimor-sudo-"), std::string::npos);

  // The pieces, in order among the stdout lines, give the line back; the euro sign where the
  // first cut falls moved whole to the second piece.
  const auto out = Without(log, {"[sudo] 密码 on stderr", "stderr after the long line"});
  const std::string first = std::string(65518, 'a') + std::string(kLineContinues);
  std::string joined;
  size_t i = IndexOf(out, first);
  ASSERT_LT(i, out.size());
  for (; i < out.size(); ++i) {
    std::string_view text = out[i];
    EXPECT_LE(text.size(), LineSplitter::kMaxLine);
    if (!text.ends_with(kLineContinues)) {
      joined += text;
      break;
    }
    text.remove_suffix(kLineContinues.size());
    EXPECT_GE(text.size(), LineSplitter::kPieceText - 3);
    joined += text;
  }
  EXPECT_TRUE(out[IndexOf(out, first) + 1].starts_with("\xe2\x82\xac" + std::string(100, 'b')));
  const std::string line = std::string(65518, 'a') + "\xe2\x82\xac" + std::string(1000000, 'b') +
                           "[ERROR] far past the first cut" + std::string(20000, 'c');
  EXPECT_EQ(joined.size(), line.size());
  EXPECT_TRUE(joined == line);
  ASSERT_LT(i + 1, out.size());
  EXPECT_EQ(out[i + 1], "after the long line 1");
  EXPECT_EQ(session.GetStatus().Progress, 100);
}

// Counts lines without keeping 200,000 events; remembers the completion.
class CountingShell : public FakeShell {
 public:
  void Emit(const std::string& event, const nlohmann::json& data) override {
    if (event == "build:output") {
      const auto& line = data.get_ref<const std::string&>();
      std::lock_guard lock(mutex);
      if (line.starts_with("flood line ")) {
        if (line != "flood line " + std::to_string(floodLines + 1)) outOfOrder = true;
        ++floodLines;
      }
      ++outputs;
      return;
    }
    FakeShell::Emit(event, data);
  }
  std::mutex mutex;
  long outputs = 0;
  long floodLines = 0;
  bool outOfOrder = false;
};

TEST_F(RunnerTest, FloodOfLinesArrivesWholeAndInOrder) {
  CountingShell counting;
  // The build task may still be inside Emit when the completion is seen.
  struct JoinTasks {
    ~JoinTasks() { waitForBuildTasks(); }
  } join;
  target.store(&counting);
  InstallScript("flood.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(counting.WaitForEvent("build:complete", std::chrono::seconds(120)));
  EXPECT_EQ(counting.EventsNamed("build:complete").front().data,
            json({{"status", "success"}, {"message", ""}}));
  std::lock_guard lock(counting.mutex);
  EXPECT_EQ(counting.floodLines, 200000);
  EXPECT_FALSE(counting.outOfOrder);
  const std::string output = session.GetStatus().Output;
  auto lines = SplitLines(output);
  EXPECT_EQ(static_cast<long>(lines.size()), counting.outputs);
  long next = 1;
  for (const auto& line : lines)
    if (line.starts_with("flood line ") && line == "flood line " + std::to_string(next)) ++next;
  EXPECT_EQ(next, 200001);
  EXPECT_TRUE(Contains(lines, "stderr first"));
  EXPECT_TRUE(Contains(lines, "stderr last"));
}

// A script that talks without end: the log keeps its last bytes behind one line that says how
// many earlier lines went.
TEST_F(RunnerTest, LongLogKeepsItsLastBytesBehindOneTrimmedLine) {
  CountingShell counting;
  struct JoinTasks {
    ~JoinTasks() { waitForBuildTasks(); }
  } join;
  target.store(&counting);
  const size_t limit = 300 * 1024;
  session.SetLogLimit(limit);
  InstallScript("flood.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(counting.WaitForEvent("build:complete", std::chrono::seconds(120)));
  std::lock_guard lock(counting.mutex);
  const std::string output = session.GetStatus().Output;
  EXPECT_LE(output.size(), limit);
  // Whole lines go, so a little less than the limit may be kept, never much less.
  EXPECT_GT(output.size(), limit - 100);
  auto lines = SplitLines(output);
  ASSERT_GT(lines.size(), 2u);
  const std::string prefix = "[WARN] Log trimmed: ", suffix = " earlier lines not kept in memory";
  ASSERT_TRUE(lines.front().starts_with(prefix) && lines.front().ends_with(suffix)) << lines.front();
  const long dropped =
      std::stol(lines.front().substr(prefix.size(), lines.front().size() - prefix.size() - suffix.size()));
  EXPECT_EQ(dropped + static_cast<long>(lines.size()) - 1, counting.outputs);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }),
      1);
  EXPECT_EQ(lines.back(), "[INFO] Build completed successfully!");
  // The kept flood lines are the last ones, in order.
  const auto last = std::find(lines.begin(), lines.end(), "flood line 200000");
  ASSERT_NE(last, lines.end());
  long expected = 200000;
  for (auto it = last; it != lines.begin() + 1 && (it - 1)->starts_with("flood line "); --it)
    EXPECT_EQ(*(it - 1), "flood line " + std::to_string(--expected));
  EXPECT_LT(expected, 200000 - 10000);
}

TEST(BoundedLogTest, KeepsTheLastLinesWithinTheLimit) {
  struct Case {
    const char* what;
    size_t limit;
    std::vector<std::string> lines;
    uint64_t dropped;
    std::string kept;
  } cases[] = {
      {"all fits", 1000, {"one", "two"}, 0, "one\ntwo\n"},
      {"oldest go first", BoundedLog::TrimmedLine(2).size() + 4, {"a", "b", "c", "d"}, 2, "c\nd\n"},
      {"exact fit", BoundedLog::TrimmedLine(1).size() + 6, {"aaaa", "bb", "cc"}, 1, "bb\ncc\n"},
      {"a line longer than the limit goes whole", 90, {std::string(200, 'x'), "y"}, 1, "y\n"},
      {"empty lines count", BoundedLog::TrimmedLine(3).size() + 2, {"", "", "", "z"}, 3, "z\n"},
  };
  for (const auto& c : cases) {
    BoundedLog log(c.limit);
    for (const auto& line : c.lines) log.Append(line);
    EXPECT_EQ(log.DroppedLines(), c.dropped) << c.what;
    EXPECT_EQ(log.Text(), (c.dropped ? BoundedLog::TrimmedLine(c.dropped) : "") + c.kept) << c.what;
    EXPECT_LE(log.Text().size(), c.limit) << c.what;
    log.Clear();
    EXPECT_EQ(log.Text(), "") << c.what;
  }
  // Across many blocks the count stays exact and the size within the limit.
  BoundedLog big(3 << 20);
  const std::string line(999, 'q');
  for (int i = 0; i < 10000; ++i) big.Append(line);
  const std::string text = big.Text();
  EXPECT_LE(text.size(), size_t{3} << 20);
  EXPECT_EQ(big.DroppedLines() + (text.size() - BoundedLog::TrimmedLine(big.DroppedLines()).size()) / 1000,
            10000u);
}

// A line longer than a block gets a block of its own, between two ordinary ones.
TEST(BoundedLogTest, ALineLongerThanABlockIsKeptWhole) {
  BoundedLog log;
  const std::string huge(size_t{5} << 20, 'h');
  log.Append("before");
  log.Append(huge);
  log.Append("after");
  EXPECT_EQ(log.Lines(0, 3, size_t{8} << 20), (std::vector<std::string>{"before", huge, "after"}));
  EXPECT_EQ(log.Text(), "before\n" + huge + "\nafter\n");
  log.Clear();
  log.Append("again");
  EXPECT_EQ(log.Text(), "again\n");
}

// Lines are numbered from the first since the log was cleared, across blocks and trims, and
// an entry holding line feeds counts as that many lines.
TEST(BoundedLogTest, LinesByNumber) {
  BoundedLog log(size_t{4} << 20);
  log.Append("a\nb");  // lines 0 and 1
  for (int i = 2; i < 30000; ++i) log.Append("line " + std::to_string(i) + std::string(90, '.'));
  EXPECT_EQ(log.TotalLines(), 30000u);
  auto numbered = [](int i) { return "line " + std::to_string(i) + std::string(90, '.'); };
  struct Case {
    uint64_t from;
    size_t count, maxBytes;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 3, 1 << 20, {"a", "b", numbered(2)}},
      {29998, 10, 1 << 20, {numbered(29998), numbered(29999)}},
      {30000, 10, 1 << 20, {}},
      // Where one block ends (after line 20874) and the next begins.
      {20873, 4, 1 << 20, {numbered(20873), numbered(20874), numbered(20875), numbered(20876)}},
      // The byte bound stops early, but one line always comes.
      {5, 10, 150, {numbered(5)}},
      {5, 10, 1, {numbered(5)}},
  };
  for (const auto& c : cases) EXPECT_EQ(log.Lines(c.from, c.count, c.maxBytes), c.lines) << c.from;
  EXPECT_EQ(log.TextFrom(29999), numbered(29999) + "\n");
  EXPECT_EQ(log.TextFrom(1), log.Text().substr(2));

  // Once trimmed: the first kept line's number is the count dropped, and older ones are not there.
  log.SetLimit(size_t{1} << 20);
  log.Append(numbered(30000));
  const uint64_t first = log.DroppedLines();
  ASSERT_GT(first, 15000u);
  EXPECT_EQ(log.TotalLines(), 30001u);
  EXPECT_EQ(log.Lines(0, 1, 1 << 20), std::vector<std::string>{numbered(static_cast<int>(first))});
  EXPECT_EQ(log.Lines(30000, 5, 1 << 20), std::vector<std::string>{numbered(30000)});
  // The marker counts only the dropped lines from where the reader starts.
  EXPECT_EQ(log.TextFrom(first - 7), BoundedLog::TrimmedLine(7) + log.TextFrom(first));
  EXPECT_EQ(log.TextFrom(0), log.Text());
  log.Clear();
  EXPECT_EQ(log.TotalLines(), 0u);
  EXPECT_EQ(log.Lines(0, 5, 1 << 20), std::vector<std::string>{});
}

// Lines taken a read at a time make the same log as lines taken one by one: the same numbers,
// the same blocks' worth of lines, the same trims, whatever the reads' sizes.
TEST(BoundedLogTest, LinesAtOnceAsOneByOne) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40000; ++i) lines.push_back("line " + std::to_string(i) + std::string(i % 150, '.'));
  lines[12345] = std::string((size_t{3} << 20) / 2, 'L');  // longer than a block
  lines[20000] = "";
  struct Case {
    const char* what;
    size_t limit, batchLines;
  } cases[] = {
      {"one line a read", 64 << 20, 1},
      {"a pipe's read", 64 << 20, 600},
      {"all at once", 64 << 20, lines.size()},
      {"trimmed as it goes", 2 << 20, 777},
  };
  for (const auto& c : cases) {
    BoundedLog one(c.limit), batched(c.limit);
    for (const auto& line : lines) one.Append(line);
    for (size_t i = 0; i < lines.size(); i += c.batchLines) {
      std::string text;
      for (size_t j = i; j < std::min(lines.size(), i + c.batchLines); ++j) text += lines[j] + "\n";
      batched.AppendLines(text);
    }
    EXPECT_EQ(batched.TotalLines(), lines.size()) << c.what;
    EXPECT_EQ(batched.DroppedLines(), one.DroppedLines()) << c.what;
    EXPECT_EQ(batched.Text(), one.Text()) << c.what;
    for (uint64_t from : {uint64_t{0}, uint64_t{12344}, uint64_t{20000}, uint64_t{39990}})
      EXPECT_EQ(batched.Lines(from, 3, 4 << 20), one.Lines(from, 3, 4 << 20)) << c.what << " from " << from;
  }
}

// The page hears "build:log" once and again only after it read the log; "build:output" goes
// out only when someone listens for it.
TEST(PageBuildEventsTest, OneNoticePerReadAndLinesOnlyToListeners) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> listening;
    size_t outputs;
  } cases[] = {
      {"a page that reads the log", std::vector<std::string>{"build:log", "build:complete"}, 0},
      {"a listener of each line as well", std::nullopt, 5},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    shell.listening = c.listening;
    PageBuildEvents events{[&shell] { return &shell; }};
    for (int i = 0; i < 3; ++i) events.Line("x");
    EXPECT_EQ(shell.EventsNamed("build:log").size(), 1u) << c.what;
    EXPECT_EQ(shell.EventsNamed("build:log")[0].data, 1) << c.what;
    events.LogRead();
    events.Line("y");
    events.Line("z");
    auto notices = shell.EventsNamed("build:log");
    ASSERT_EQ(notices.size(), 2u) << c.what;
    EXPECT_EQ(notices[1].data, 4) << c.what;  // the lines logged so far
    EXPECT_EQ(shell.EventsNamed("build:output").size(), c.outputs) << c.what;
  }
}

// The force stop ends this run's process group and nothing else: a process whose command line
// names the script (a `tail -f` of it, a history query, another user's build) lives on.
TEST_F(RunnerTest, CancelSparesBystandersNamingTheScript) {
  setStopDelays(std::chrono::milliseconds(50), std::chrono::milliseconds(0));
  const fs::path calls = ToolsDir() / "bystander-calls";
  ::setenv("KESTRIMOR_FAKE_SUDO_LOG", calls.c_str(), 1);
  InstallScript("ignore_int.sh");
  ProcessSpec watcher{"bash", {"-c", "while :; do sleep 0.2; done", script}, "", {}, {}, false, {}};
  auto bystander = ChildProcess::Start(watcher, Output::Inherit);
  ASSERT_TRUE(bystander.has_value()) << bystander.error();
  // Ended however the test leaves: it holds ctest's output and would keep ctest waiting.
  std::shared_ptr<void> endBystander(nullptr, [&](void*) {
    (*bystander)->Signal(SIGKILL);
    (void)(*bystander)->Wait();
  });
  const std::string cmdline = "/proc/" + std::to_string((*bystander)->Pid()) + "/cmdline";
  ASSERT_TRUE(Eventually([&] { return ReadFile(cmdline).find(script) != std::string::npos; }));

  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("ignoring interrupts"));
  const std::string started = StartedLine();
  const std::string pid = started.substr(started.rfind(' ') + 1);
  ASSERT_TRUE(session.Cancel().has_value());
  EXPECT_EQ(WaitComplete(),
            json({{"status", "failed"}, {"message", "Build cancelled by user"}, {"cancelled", true}}));
  ASSERT_TRUE(WaitForOutput("[INFO] Clean completed: cleanup done\n"));
  ::unsetenv("KESTRIMOR_FAKE_SUDO_LOG");
  EXPECT_FALSE(ProcessEnded((*bystander)->Pid()));
  // The group went through the same elevation as the build, by number, with no pattern.
  const std::string log = ReadFile(calls);
  EXPECT_NE(log.find(" kill -KILL -- -" + pid + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pkill"), std::string::npos) << log;
}

TEST_F(RunnerTest, RefusalsChangeNothing) {
  InstallScript("long.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("[INFO] Starting image packaging process"));
  const BuildStatus before = session.GetStatus();
  const std::string conf = ReadFile(ExecutableDir() / "build.conf");

  BuildConfig other;
  other.ISO = "/other.iso";
  EXPECT_EQ(session.Start(other), Status(Err("build already running")));
  BuildConfig broken;
  broken.ISO = "/a.iso\nISO=/etc/shadow";
  EXPECT_EQ(session.Start(broken), Status(Err("build already running")));

  const BuildStatus after = session.GetStatus();
  EXPECT_TRUE(after.Running);
  EXPECT_EQ(after.Output, before.Output);
  EXPECT_EQ(after.Progress, before.Progress);
  EXPECT_EQ(ReadFile(ExecutableDir() / "build.conf"), conf);

  ASSERT_TRUE(session.Cancel().has_value());
  WaitComplete();
  // The cleanup runs a second after the cancel; a new build waits for it.
  EXPECT_EQ(session.Start(Config()), Status(Err("cleanup still running")));
  ASSERT_TRUE(WaitForOutput("[INFO] Clean completed: cleanup done\ncleanup note\n"));
  ASSERT_TRUE(Eventually([&] { return !session.Start(broken).error().starts_with("cleanup"); }));
  const BuildStatus finished = session.GetStatus();
  EXPECT_EQ(session.Start(broken), Status(Err("invalid build configuration: line break in a value")));
  EXPECT_EQ(session.GetStatus().Output, finished.Output);
  EXPECT_FALSE(session.GetStatus().Running);
  EXPECT_EQ(ReadFile(ExecutableDir() / "build.conf"), conf);
}

// The script reads build.conf: when it cannot be replaced, nothing starts.
TEST_F(RunnerTest, UnwritableBuildConfRefusesTheStartWithTheWriteError) {
  InstallScript("success.sh");
  const fs::path conf = ExecutableDir() / "build.conf";
  fs::create_directory(conf);
  fs::create_directory(conf / "kept");
  auto started = session.Start(Config());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "rename " + conf.string() + ": Is a directory");
  const BuildStatus status = session.GetStatus();
  EXPECT_FALSE(status.Running);
  EXPECT_EQ(status.Output, "");
  EXPECT_TRUE(shell.Events().empty());
  EXPECT_EQ(session.Cancel(), Status(Err("no build running")));
  fs::remove_all(conf);

  ASSERT_TRUE(session.Start(Config()).has_value());
  EXPECT_EQ(WaitComplete(), json({{"status", "success"}, {"message", ""}}));
  EXPECT_EQ(ReadFile(conf), "ISO=/data/base.iso\nPACKAGE=/p/a.deb\n");
}

TEST_F(RunnerTest, CancelWhenIdleIsRefused) {
  EXPECT_EQ(session.Cancel(), Status(Err("no build running")));
  EXPECT_TRUE(shell.Events().empty());
}

TEST_F(RunnerTest, CancelEndsTheBuildThenCleansUp) {
  InstallScript("long.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("[INFO] Starting image packaging process"));
  ASSERT_TRUE(session.Cancel().has_value());
  // A second quick cancel is accepted too.
  EXPECT_TRUE(session.Cancel().has_value());
  EXPECT_EQ(WaitComplete(),
            json({{"status", "failed"}, {"message", "Build cancelled by user"}, {"cancelled", true}}));
  EXPECT_FALSE(session.GetStatus().Running);
  ASSERT_TRUE(WaitForOutput("[INFO] Clean completed: cleanup done\ncleanup note\n"));

  std::vector<std::string> order;
  for (const auto& e : shell.Events()) {
    if (e.name == "build:complete") order.push_back("complete");
    if (e.name == "build:output" && e.data.get<std::string>().starts_with("[INFO] ") &&
        !e.data.get<std::string>().starts_with("[INFO] Starting image") &&
        !e.data.get<std::string>().starts_with("[INFO] Script") &&
        !e.data.get<std::string>().starts_with("[INFO] Build process started"))
      order.push_back(e.data.get<std::string>());
  }
  // The cleanup's collected output (stdout and stderr) is one entry, last.
  const std::vector<std::string> expected = {
      "[INFO] Starting build process...", "[INFO] Build cancelled by user, waiting for process to exit...",
      "[INFO] Build cancelled",           "complete",
      "[INFO] Running cleanup...",
  };
  ASSERT_EQ(order.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5), expected);
  EXPECT_EQ(shell.EventsNamed("build:complete").size(), 1u);
  EXPECT_EQ(session.GetStatus().Error, "Build cancelled by user");
}

TEST_F(RunnerTest, FailedCleanupLogsTwoWarnings) {
  InstallScript("clean_fails.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("working"));
  ASSERT_TRUE(session.Cancel().has_value());
  WaitComplete();
  const std::string output = "[WARN] Output: cannot clean\n";
  ASSERT_TRUE(WaitForOutput(output));
  auto lines = OutputEvents(shell.Events());
  EXPECT_EQ(IndexOf(lines, "[WARN] Clean failed: exit status 4") + 1, IndexOf(lines, output));
  EXPECT_EQ(session.GetStatus().Error, "Build cancelled by user");
}

TEST_F(RunnerTest, CancelStopsAScriptThatIgnoresInterrupts) {
  InstallScript("ignore_int.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("ignoring interrupts"));
  ASSERT_TRUE(session.Cancel().has_value());
  EXPECT_EQ(WaitComplete(),
            json({{"status", "failed"}, {"message", "Build cancelled by user"}, {"cancelled", true}}));
}

TEST_F(RunnerTest, CancelEndsABackgroundJobHoldingThePipes) {
  const fs::path pidFile = ToolsDir() / "grandchild.pid";
  ::setenv("KESTRIMOR_TEST_PIDFILE", pidFile.c_str(), 1);
  InstallScript("grandchild.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("background job started"));
  const int job = std::stoi(ReadFile(pidFile));
  ASSERT_TRUE(session.Cancel().has_value());
  // Well before the fallback that gives up on pipes held from outside the group.
  EXPECT_TRUE(shell.WaitForEvent("build:complete", std::chrono::milliseconds(2500)));
  EXPECT_TRUE(Eventually([&] { return ProcessEnded(job); }, std::chrono::seconds(5)));
  WaitComplete();
}

TEST_F(RunnerTest, CancelGivesUpOnPipesHeldFromOutsideTheGroup) {
  const fs::path pidFile = ToolsDir() / "outside.pid";
  ::setenv("KESTRIMOR_TEST_PIDFILE", pidFile.c_str(), 1);
  ::setenv("KESTRIMOR_TEST_SETSID", "1", 1);
  InstallScript("grandchild.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("background job started"));
  ::unsetenv("KESTRIMOR_TEST_SETSID");
  ASSERT_TRUE(Eventually([&] { return !ReadFile(pidFile).empty(); }));
  const int job = std::stoi(ReadFile(pidFile));
  ASSERT_TRUE(session.Cancel().has_value());
  EXPECT_EQ(WaitComplete(),
            json({{"status", "failed"}, {"message", "Build cancelled by user"}, {"cancelled", true}}));
  // The job still holds the pipes: the build stopped reading them rather than hang.
  EXPECT_FALSE(ProcessEnded(job));
  ::kill(job, SIGKILL);
}

TEST_F(RunnerTest, CancelBeforeTheChildIsStoredStillStopsIt) {
  InstallScript("long.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(session.Cancel().has_value());
  // The script would run 30 s if nobody stopped it.
  EXPECT_TRUE(shell.WaitForEvent("build:complete", std::chrono::seconds(10)));
  EXPECT_EQ(shell.EventsNamed("build:complete").front().data,
            json({{"status", "failed"}, {"message", "Build cancelled by user"}, {"cancelled", true}}));
}

// Many start/cancel cycles leave no descriptor, child or thread behind.
TEST_F(RunnerTest, StartCancelCyclesLeakNothing) {
  setStopDelays(std::chrono::milliseconds(10), std::chrono::milliseconds(0));
  InstallScript("long.sh");
  auto cycle = [&](int i) {
    shell.ClearEvents();
    // The last cleanup has logged its result and is about to end.
    ASSERT_TRUE(Eventually([&] {
      auto started = session.Start(Config());
      if (!started) {
        EXPECT_EQ(started.error(), "cleanup still running");
      }
      return started.has_value();
    })) << i;
    // Every other cycle cancels at once, before the child may have been stored.
    if (i % 2 == 0) {
      ASSERT_TRUE(WaitForOutput("[INFO] Starting image packaging process")) << i;
    }
    ASSERT_TRUE(session.Cancel().has_value()) << i;
    ASSERT_TRUE(shell.WaitFor([](const std::vector<EmittedEvent>& events) {
      for (const auto& e : events)
        if (e.name == "build:output" && e.data.get<std::string>().starts_with("[INFO] Clean completed"))
          return true;
      return false;
    })) << i
        << " " << json(OutputEvents(shell.Events())).dump();
    ASSERT_EQ(shell.EventsNamed("build:complete").size(), 1u) << i;
    ASSERT_EQ(shell.EventsNamed("build:complete").front().data["message"], "Build cancelled by user") << i;
  };
  cycle(0);
  waitForBuildTasks();
  const auto fds = OpenFds();
  const int threads = ThreadCount();
  for (int i = 1; i <= 200; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  // The last cleanup has logged; its task ends right after.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; }));
  EXPECT_TRUE(Eventually([&] { return ChildPids().empty(); }));
  // The last cleanup closes its log after it has logged: on a busy machine, a moment later.
  EXPECT_TRUE(Eventually([&] { return OpenFds() == fds; }));
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(RunnerTest, RealSudoBuildAndCancelWhenRoot) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs root and sudo";
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  InstallScript("success.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  EXPECT_EQ(WaitComplete(), json({{"status", "success"}, {"message", ""}}));

  shell.ClearEvents();
  InstallScript("long.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("[INFO] Starting image packaging process"));
  ASSERT_TRUE(session.Cancel().has_value());
  EXPECT_EQ(WaitComplete(),
            json({{"status", "failed"}, {"message", "Build cancelled by user"}, {"cancelled", true}}));
  EXPECT_TRUE(WaitForOutput("[INFO] Clean completed: cleanup done\ncleanup note\n"));
  waitForBuildTasks();
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace

// ---- the saved log and the output image ----

namespace {

// The saved log without its header lines.
std::string SavedEntries(const std::string& path) {
  std::string text = ReadFile(path);
  size_t at = 0;
  while (text.compare(at, 2, "# ") == 0) at = text.find('\n', at) + 1;
  return text.substr(at);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST_F(RunnerTest, TheSavedLogHoldsEveryEntryAndTheOutcome) {
  InstallScript("output_image.sh");
  BuildConfig config = Config();
  config.ISOVERSION = "base-2";
  ASSERT_TRUE(session.Start(config).has_value());
  // The last stdout report counts, colours taken off; stderr reports do not.
  EXPECT_EQ(WaitComplete(),
            json({{"status", "success"}, {"message", ""}, {"output", "/srv/out/base-2.iso"}}));
  EXPECT_EQ(session.OutputImage(), "/srv/out/base-2.iso");
  const std::string path = session.LogPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), ExecutableDir() / "state/kestrimor/logs");
  EXPECT_TRUE(fs::path(path).filename().string().ends_with("-base-2.log")) << path;
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with("# Kestrimor build log\n# Date: ")) << text;
  EXPECT_NE(text.find("\n# Configuration: {\"iso\":\"/data/base.iso\""), std::string::npos) << text;
  EXPECT_EQ(SavedEntries(path), Joined(OutputEvents(shell.Events())) + "[OUTCOME] success\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RunnerTest, AFailureEndsTheSavedLogWithItsMessageAndHasNoOutput) {
  InstallScript("fail.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  json done = WaitComplete();
  EXPECT_FALSE(done.contains("output"));
  const std::string entries = SavedEntries(session.LogPath());
  EXPECT_TRUE(entries.ends_with("\n[OUTCOME] failed: " + done["message"].get<std::string>() + "\n"))
      << entries;
}

TEST_F(RunnerTest, TheCleanupAfterACancelGoesToTheSameLog) {
  InstallScript("long.sh");
  ASSERT_TRUE(session.Start(Config()).has_value());
  ASSERT_TRUE(WaitForOutput("[INFO] Starting image packaging process"));
  ASSERT_TRUE(session.Cancel().has_value());
  WaitComplete();
  const std::string path = session.LogPath();
  ASSERT_TRUE(Eventually([&] { return ReadFile(path).ends_with("[OUTCOME] cancelled\n"); }));
  waitForBuildTasks();
  EXPECT_EQ(SavedEntries(path), Joined(OutputEvents(shell.Events())) + "[OUTCOME] cancelled\n");
  EXPECT_NE(SavedEntries(path).find("[INFO] Clean completed: "), std::string::npos);
}

TEST_F(RunnerTest, ALogThatCannotBeSavedCostsOneWarningNotTheBuild) {
  InstallScript("success.sh");
  fs::remove_all(ExecutableDir() / "state");
  WriteFile(ExecutableDir() / "state", "a file where the folder belongs");
  ASSERT_TRUE(session.Start(Config()).has_value());
  EXPECT_EQ(WaitComplete()["status"], "success");
  fs::remove(ExecutableDir() / "state");
  const auto lines = OutputEvents(shell.Events());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("[WARN] Build log not saved: ")) << lines.front();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[WARN]"); }),
      1);
  EXPECT_EQ(session.LogPath(), "");
}
