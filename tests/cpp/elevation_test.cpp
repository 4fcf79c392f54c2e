/*
 * These tests run the sudo elevation code against a fake sudo script that stands first on PATH.
 * The fixture writes the password the fake expects into a file, and a successful check then puts
 * that password into the process-wide store. The other tests read that store back, build commands
 * from it and run them, following the password from the store to the child's stdin. The store
 * outlives a test, so a test that depends on its content sets it first. The last test uses the
 * real sudo instead and needs root.
 */
#include "pipeline/elevation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"

using namespace kestrimor;
using kestrimor::testing::ReadFile;
using kestrimor::testing::WriteFile;
namespace fs = std::filesystem;

namespace {

// Holds both kinds of quotes, a variable, a command substitution, backslashes, a glob and
// non-ASCII text, so quoting or expansion by a shell on the way would change it. The \\n is a
// backslash and an n, not a line break: the password has to fit on one line of stdin.
const std::string kTricky = "a 'b' \"c\" $HOME $(id) \\n \\\\ `x` ;|&* ü 密码";

// Reads byte by byte so that nothing beyond the newline is taken from the pipe. End of file and a
// read error also end the line, so an empty result can mean a blank line or a closed pipe.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ProcFile(pid_t pid, const char* what) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + what);
}

// The fake sudo first on PATH; the password it expects lives in a file, so it never sits in
// an environment the tests inspect.
class FakeSudo : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* fixtures = std::getenv("KESTRIMOR_FIXTURES");
    fixtures_ = fixtures ? fixtures : KESTRIMOR_SOURCE_DIR "/tests/fixtures";
    std::string pattern = (fs::temp_directory_path() / "kestrimor-elev-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    dir_ = ::mkdtemp(pattern.data());
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (fixtures_ + "/bin:" + oldPath_).c_str(), 1);
    ::setenv("KESTRIMOR_FAKE_SUDO_PASSWORD_FILE", (dir_ / "expected").c_str(), 1);
    ::setenv("KESTRIMOR_FAKE_SUDO_LOG", (dir_ / "calls").c_str(), 1);
    Expect("");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("KESTRIMOR_FAKE_SUDO_PASSWORD_FILE");
    ::unsetenv("KESTRIMOR_FAKE_SUDO_LOG");
    ::unsetenv("KESTRIMOR_FAKE_SUDO_CHINESE");
    // With an error code remove_all reports failure quietly instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Expect(const std::string& password) { WriteFile(dir_ / "expected", password); }
  // Makes `password` the stored one through a successful check.
  void Store(const std::string& password) {
    Expect(password);
    // A failed ASSERT here returns from Store only; the calling test goes on.
    ASSERT_TRUE(verifyAndStoreSudoPassword(password).has_value());
  }

  std::string fixtures_;
  fs::path dir_;
  std::string oldPath_;
};

}  // namespace

TEST_F(FakeSudo, FakePromptsLikeTheRealOne) {
  Expect("right");
  auto user = RunCollected({"id", {"-un"}, "", {}, {}, false}).output;
  // Drops the newline that id prints, so the name can stand inside the expected prompt.
  user.pop_back();
  auto wrong = RunCollected({"sudo", {"-S", "true"}, "", {}, std::string("nope\n"), false});
  EXPECT_EQ(wrong.status.error(), "exit status 1");
  EXPECT_EQ(wrong.output,
            "[sudo] password for " + user + ": \nSorry, try again.\nsudo: 1 incorrect password attempt\n");

  ::setenv("KESTRIMOR_FAKE_SUDO_CHINESE", "1", 1);
  // The first stdin line is the password and the second belongs to cat. Seeing "rest" in the
  // output proves that the fake consumes just its own line.
  auto right = RunCollected({"sudo", {"-S", "-k", "cat"}, "", {}, std::string("right\nrest\n"), false});
  EXPECT_TRUE(right.status.has_value());
  EXPECT_EQ(right.output, "[sudo] " + user + " 的密码：\nrest\n");
}

TEST_F(FakeSudo, VerifiesPasswords) {
  struct Case {
    std::string expected, given;
    // "right " with a trailing blank is refused and " lead and trail " is accepted, so the
    // password must not be trimmed anywhere.
    bool accepted;
  } cases[] = {
      {"right", "right", true},   {"right", "wrong", false}, {"right", "", false},
      {"right", "right ", false}, {kTricky, kTricky, true},  {" lead and trail ", " lead and trail ", true},
  };
  for (const auto& c : cases) {
    Expect(c.expected);
    auto status = verifyAndStoreSudoPassword(c.given);
    EXPECT_EQ(status.has_value(), c.accepted) << c.given;
    if (c.accepted) {
      EXPECT_EQ(storedSudoPassword(), c.given);
    } else {
      EXPECT_EQ(status.error(), "密码错误");
    }
  }
}

TEST_F(FakeSudo, RejectedPasswordKeepsTheEarlierOne) {
  Store("first");
  EXPECT_TRUE(hasStoredSudoPassword());
  // Changes what the fake accepts without touching the store, so the password that was right a
  // moment ago now fails.
  Expect("other");
  EXPECT_EQ(verifyAndStoreSudoPassword("first").error(), "密码错误");
  EXPECT_EQ(storedSudoPassword(), "first");
  Store("second");
  EXPECT_EQ(storedSudoPassword(), "second");
  EXPECT_EQ(sudoPasswordLine(), "second\n");
}

TEST_F(FakeSudo, NoSudoOnPathIsARejection) {
  // Must come before PATH changes, since storing needs a sudo that answers. Afterwards PATH is the
  // temporary folder alone, which holds no sudo.
  Store("kept");
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_EQ(verifyAndStoreSudoPassword("kept").error(), "密码错误");
  EXPECT_EQ(storedSudoPassword(), "kept");
  auto answer = checkRootPermission();
  // Comparing the dumped text also fixes the key order. As root it reads
  // {"isRoot":true,"hasSudo":false,"available":true}: root needs no sudo to be available.
  EXPECT_EQ(answer.dump(), std::string(R"({"isRoot":)") + (geteuid() == 0 ? "true" : "false") +
                               R"(,"hasSudo":false,"available":)" + (geteuid() == 0 ? "true" : "false") +
                               "}");
}

TEST_F(FakeSudo, CheckRootPermissionFindsSudo) {
  auto answer = checkRootPermission();
  EXPECT_EQ(answer["isRoot"], geteuid() == 0);
  EXPECT_EQ(answer["hasSudo"], true);
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer.dump().substr(0, 10), R"({"isRoot":)");
}

TEST_F(FakeSudo, ElevatedCommandRunsTheScriptInItsFolder) {
  Store(kTricky);
  fs::create_directories(dir_ / "my shell");
  auto script = dir_ / "my shell" / "main.sh";
  // No execute bit: bash runs it. What is left of stdin after sudo's line must be nothing.
  WriteFile(script,
            "pwd\nprintf '<%s>' \"$@\"; echo\nif IFS= read -r rest; then echo \"stdin: $rest\"; else echo "
            "eof; fi\n");

  ProcessSpec command = buildElevatedCommand(script.string(), {"-c", "two words"});
  EXPECT_EQ(command.program, "sudo");
  // The script's path comes before "-c", so bash hands that option to the script instead of taking
  // it as its own.
  EXPECT_EQ(command.args, (std::vector<std::string>{"-S", "bash", script.string(), "-c", "two words"}));
  EXPECT_EQ(command.workdir, (dir_ / "my shell").string());
  EXPECT_EQ(command.stdinData, kTricky + "\n");
  EXPECT_FALSE(command.env.has_value());
  EXPECT_FALSE(command.newProcessGroup);

  Expect(kTricky);
  auto run = RunCollected(command);
  ASSERT_TRUE(run.status.has_value()) << run.output;
  // Searches rather than compares, because the sudo prompt comes first in the output. printf
  // repeats its format for each argument, giving <-c><two words>, and "eof" shows that sudo's line
  // was all there was on stdin.
  EXPECT_NE(run.output.find((dir_ / "my shell").string() + "\n<-c><two words>\neof\n"), std::string::npos)
      << run.output;

  // A command made earlier keeps the password of its moment.
  Store("newer");
  EXPECT_EQ(command.stdinData, kTricky + "\n");
  EXPECT_EQ(buildElevatedCommand(script.string(), {}).stdinData, "newer\n");
}

TEST_F(FakeSudo, PasswordNeverInCommandLinesOrEnvironments) {
  const std::string secret = "s3cret pass $word";
  Store(secret);
  auto script = dir_ / "hold.sh";
  // Prints its own pid and a grandchild's, then blocks until the group is killed.
  WriteFile(script, "sleep 1000 &\necho \"$$ $!\"\nwait\n");
  ProcessSpec command = buildElevatedCommand(script.string(), {});
  // The script leaves a sleep running in the background; a group of its own lets one signal reach
  // both.
  command.newProcessGroup = true;
  auto child = ChildProcess::Start(command, Output::Combined);
  ASSERT_TRUE(child.has_value()) << child.error();
  std::string line;
  // Skip the prompt lines of the fake sudo.
  do {
    line = ReadLine((*child)->StdoutFd());
  } while (!line.empty() && line.find("[sudo]") != std::string::npos);
  std::istringstream ids(line);
  pid_t scriptPid = 0, sleeper = 0;
  ids >> scriptPid >> sleeper;
  // $$ is the pid of bash, so this holds only if the fake sudo replaces itself with bash rather
  // than starting it as a child.
  ASSERT_EQ(scriptPid, (*child)->Pid()) << line;
  ASSERT_GT(sleeper, 0);
  for (pid_t pid : {scriptPid, sleeper}) {
    // A process caught in the middle of exec shows empty files for a moment.
    std::string cmdline, environ;
    // The retry has a time limit, so a process that is already gone fails the checks below instead
    // of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      cmdline = ProcFile(pid, "cmdline");
      environ = ProcFile(pid, "environ");
    } while ((cmdline.empty() || environ.empty()) && std::chrono::steady_clock::now() < deadline);
    EXPECT_FALSE(cmdline.empty());
    EXPECT_FALSE(environ.empty());
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(environ.find(secret), std::string::npos);
  }
  EXPECT_TRUE((*child)->SignalGroup(SIGKILL));
  EXPECT_EQ((*child)->Wait().error(), "signal: killed");

  // Every sudo call so far (the checks included) had the password on stdin only.
  const std::string calls = ReadFile(dir_ / "calls");
  EXPECT_NE(calls.find("-S -k whoami\n"), std::string::npos);
  // Looks for the first word only, so the password would be found even if the log had quoted or
  // split it.
  EXPECT_EQ(calls.find("s3cret"), std::string::npos);
}

TEST_F(FakeSudo, ReadersSeeWholePasswordsWhileItChanges) {
  // The lengths differ widely, so a read that mixes an old length with new characters matches
  // neither value.
  const std::string a(40, 'a'), b(3, 'b');
  Store(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen = storedSudoPassword();
      if (seen != a && seen != b) ++torn;
      std::string line = sudoPasswordLine();
      if (line != a + "\n" && line != b + "\n") ++torn;
    }
  });
  // Starts with the short password, since the long one is already stored, and then alternates, so
  // each round really changes the value. A failed check inside Store does not leave this test, so
  // the reader is still joined.
  for (int i = 0; i < 6; ++i) Store(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(RealSudo, AsRootAnyTextIsAcceptedAndEmptyIsNotAPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!FindOnPath("sudo")) GTEST_SKIP() << "sudo is not installed";
  const char* fixtures = std::getenv("KESTRIMOR_FIXTURES");
  auto sudo = FindOnPath("sudo");
  // The path found must not begin with the fixtures folder, or the test would be exercising the
  // fake.
  ASSERT_TRUE(!fixtures || sudo->find(fixtures) != 0) << "the fake sudo is first on PATH";
  EXPECT_TRUE(verifyAndStoreSudoPassword("any text at all").has_value());
  EXPECT_TRUE(hasStoredSudoPassword());
  EXPECT_EQ(storedSudoPassword(), "any text at all");
  // Root is not asked for a password, so even empty text passes the check. It replaces the stored
  // one, and an empty password counts as none.
  EXPECT_TRUE(verifyAndStoreSudoPassword("").has_value());
  EXPECT_FALSE(hasStoredSudoPassword());
  EXPECT_EQ(storedSudoPassword(), "");
}
