#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipeline/process/find_program.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"
#include "support/files.h"

using namespace kestrimor;
using kestrimor::testing::ReadFile;
using kestrimor::testing::WriteFile;
namespace fs = std::filesystem;

namespace {

const std::string kTricky = "a 'b' \"c\" $HOME $(id) \\n \\\\ `x` ;|&* ü 密码";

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
    dir_ = ::mkdtemp(pattern.data());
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
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Expect(const std::string& password) { WriteFile(dir_ / "expected", password); }
  // Makes `password` the stored one through a successful check.
  void Store(const std::string& password) {
    Expect(password);
    ASSERT_TRUE(verifyAndStoreSudoPassword(password).has_value());
  }

  std::string fixtures_;
  fs::path dir_;
  std::string oldPath_;
};

}  // namespace

TEST_F(FakeSudo, FakePromptsLikeTheRealOne) {
  Expect("right");
  auto user = RunCollected({"id", {"-un"}, "", {}, {}, false, {}}).output;
  user.pop_back();
  auto wrong = RunCollected({"sudo", {"-S", "true"}, "", {}, std::string("nope\n"), false, {}});
  EXPECT_EQ(wrong.status.error(), "exit status 1");
  const std::string prompt = "[sudo] password for " + user + ": ";
  EXPECT_EQ(wrong.output, prompt + "Sorry, try again.\n" + prompt +
                              "\nsudo: no password was provided\nsudo: 1 incorrect password attempt\n");

  ::setenv("KESTRIMOR_FAKE_SUDO_CHINESE", "1", 1);
  auto right = RunCollected({"sudo", {"-S", "-k", "cat"}, "", {}, std::string("right\nrest\n"), false, {}});
  EXPECT_TRUE(right.status.has_value());
  EXPECT_EQ(right.output, "[sudo] " + user + " 的密码：rest\n");

  auto own = RunCollected(
      {"sudo", {"-S", "-p", "%u asks 100%%: ", "--", "cat"}, "", {}, std::string("right\n"), false, {}});
  EXPECT_EQ(own.output, user + " asks 100%: ");

  // A sudo that needs no password reads nothing.
  ::setenv("KESTRIMOR_FAKE_SUDO_NOPASSWD", "1", 1);
  auto free =
      RunCollected({"sudo", {"-S", "-p", "P: ", "--", "cat"}, "", {}, std::string("right\n"), false, {}});
  ::unsetenv("KESTRIMOR_FAKE_SUDO_NOPASSWD");
  EXPECT_EQ(free.output, "right\n");
}

TEST_F(FakeSudo, VerifiesPasswords) {
  struct Case {
    std::string expected, given;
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
  Expect("other");
  EXPECT_EQ(verifyAndStoreSudoPassword("first").error(), "密码错误");
  EXPECT_EQ(storedSudoPassword(), "first");
  Store("second");
  EXPECT_EQ(storedSudoPassword(), "second");
  // Core dumps would hold it.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}

TEST_F(FakeSudo, NoSudoOnPathIsARejection) {
  Store("kept");
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_EQ(verifyAndStoreSudoPassword("kept").error(), "密码错误");
  EXPECT_EQ(storedSudoPassword(), "kept");
  auto answer = checkRootPermission();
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
  ASSERT_EQ(command.args.size(), 13u);
  const std::string prompt = command.args[3];
  EXPECT_TRUE(prompt.starts_with("kestrimor-sudo-")) << prompt;
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"-S", "-k", "-p", prompt, "--", "sh", "-c", "exec \"$@\" </dev/null",
                                      "sh", "bash", script.string(), "-c", "two words"}));
  EXPECT_EQ(command.workdir, (dir_ / "my shell").string());
  EXPECT_FALSE(command.stdinData.has_value());
  ASSERT_TRUE(command.answerOnPrompt.has_value());
  EXPECT_EQ(command.answerOnPrompt->prompt, prompt);
  EXPECT_EQ(command.answerOnPrompt->text, kTricky);
  EXPECT_FALSE(command.env.has_value());
  EXPECT_FALSE(command.newProcessGroup);
  // Every call has a prompt of its own.
  EXPECT_NE(buildElevatedCommand(script.string(), {}).args[3], prompt);

  Expect(kTricky);
  auto run = RunCollected(command);
  ASSERT_TRUE(run.status.has_value()) << run.output;
  // The prompt was answered and cut out of the output.
  EXPECT_EQ(run.output, (dir_ / "my shell").string() + "\n<-c><two words>\neof\n");

  // A command made earlier keeps the password of its moment.
  Store("newer");
  EXPECT_EQ(command.answerOnPrompt->text, kTricky);
  EXPECT_EQ(buildElevatedCommand(script.string(), {}).answerOnPrompt->text, "newer");
}

// The password goes only to a sudo that shows the prompt; whether it asks or not, the
// command's standard input is empty and ends at once, and the prompt stays out of the output.
TEST_F(FakeSudo, PasswordOnlyToASudoThatAsks) {
  Store(kTricky);
  auto script = dir_ / "stdin.sh";
  WriteFile(script, "n=$(timeout 10 wc -c); echo \"stdin bytes: $n status: $?\"\necho to-stderr >&2\n");
  for (const bool asks : {true, false}) {
    if (!asks) ::setenv("KESTRIMOR_FAKE_SUDO_NOPASSWD", "1", 1);
    for (Output output : {Output::Combined, Output::Pipe}) {
      ProcessSpec command = buildElevatedCommand(script.string(), {});
      const std::string prompt = command.answerOnPrompt->prompt;
      auto child = ChildProcess::Start(command, output);
      wipeInput(command);
      ASSERT_TRUE(child.has_value()) << child.error();
      std::string out, err;
      kestrimor::testing::ReadAllFd((*child)->StdoutFd(), out);
      if (output == Output::Pipe) kestrimor::testing::ReadAllFd((*child)->StderrFd(), err);
      EXPECT_TRUE((*child)->Wait().has_value()) << out << err;
      const std::string all = out + err;
      EXPECT_NE(all.find("stdin bytes: 0 status: 0\n"), std::string::npos) << asks << all;
      EXPECT_NE((output == Output::Pipe ? err : out).find("to-stderr\n"), std::string::npos) << all;
      EXPECT_EQ(all.find(prompt), std::string::npos) << all;
      EXPECT_EQ(all.find("kestrimor-sudo-"), std::string::npos) << all;
      EXPECT_EQ(all.find("pa ss"), std::string::npos) << all;
    }
    ::unsetenv("KESTRIMOR_FAKE_SUDO_NOPASSWD");
  }
  // -k on every call: cached credentials never change the dialogue.
  for (const auto& call : kestrimor::testing::SplitText(ReadFile(dir_ / "calls")))
    EXPECT_TRUE(call.starts_with("-S -k -p kestrimor-sudo-")) << call;
}

TEST_F(FakeSudo, PasswordNeverInCommandLinesOrEnvironments) {
  const std::string secret = "s3cret pass $word";
  Store(secret);
  auto script = dir_ / "hold.sh";
  // Prints its own pid and a grandchild's, then blocks until the group is killed.
  WriteFile(script, "sleep 1000 &\necho \"$$ $!\"\nwait\n");
  ProcessSpec command = buildElevatedCommand(script.string(), {});
  command.newProcessGroup = true;
  auto child = ChildProcess::Start(command, Output::Combined);
  ASSERT_TRUE(child.has_value()) << child.error();
  std::string line;
  line = ReadLine((*child)->StdoutFd());
  std::istringstream ids(line);
  pid_t scriptPid = 0, sleeper = 0;
  ids >> scriptPid >> sleeper;
  ASSERT_EQ(scriptPid, (*child)->Pid()) << line;
  ASSERT_GT(sleeper, 0);
  for (pid_t pid : {scriptPid, sleeper}) {
    // A process caught in the middle of exec shows empty files for a moment.
    std::string cmdline, environ;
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
  EXPECT_NE(calls.find("-- whoami\n"), std::string::npos);
  EXPECT_EQ(calls.find("s3cret"), std::string::npos);
}

TEST_F(FakeSudo, ReadersSeeWholePasswordsWhileItChanges) {
  const std::string a(40, 'a'), b(3, 'b');
  Store(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen = storedSudoPassword();
      if (seen != a && seen != b) ++torn;
    }
  });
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
  ASSERT_TRUE(!fixtures || sudo->find(fixtures) != 0) << "the fake sudo is first on PATH";
  EXPECT_TRUE(verifyAndStoreSudoPassword("any text at all").has_value());
  EXPECT_TRUE(hasStoredSudoPassword());
  EXPECT_EQ(storedSudoPassword(), "any text at all");
  EXPECT_TRUE(verifyAndStoreSudoPassword("").has_value());
  EXPECT_FALSE(hasStoredSudoPassword());
  EXPECT_EQ(storedSudoPassword(), "");
}

// As root the real sudo asks nothing: the password stays with the program and the command's
// standard input ends at once.
TEST(RealSudo, AsRootTheCommandReadsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
  if (!FindOnPath("sudo")) {
    ::setenv("PATH", oldPath.c_str(), 1);
    GTEST_SKIP() << "sudo is not installed";
  }
  ASSERT_TRUE(verifyAndStoreSudoPassword("never read by anyone").has_value());
  std::string pattern = (fs::temp_directory_path() / "kestrimor-real-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  WriteFile(dir / "stdin.sh", "n=$(timeout 10 od -c | head -c 200); echo \"stdin: <$n> status: $?\"\n");
  ProcessSpec command = buildElevatedCommand((dir / "stdin.sh").string(), {});
  CollectedRun run = RunCollected(command);
  ::setenv("PATH", oldPath.c_str(), 1);
  fs::remove_all(dir);
  EXPECT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(run.output, "stdin: <0000000> status: 0\n");
}

// Under SudoAuth::kSudoAsks the program never holds the password: sudo is asked once (-v),
// which caches its credentials, and every elevated run after it only uses them (-n) and
// fails instead of waiting for a password.
TEST_F(FakeSudo, WhenSudoAsksItselfTheRunsUseItsCachedCredentials) {
  struct Restore {
    ~Restore() {
      setSudoAuth(SudoAuth::kStoredPassword);
      ::unsetenv("KESTRIMOR_FAKE_SUDO_TIMESTAMP");
      ::unsetenv("KESTRIMOR_FAKE_SUDO_NOPASSWD");
    }
  } restore;
  Store(kTricky);
  setSudoAuth(SudoAuth::kSudoAsks);
  EXPECT_TRUE(canElevate());
  ProcessSpec command = buildElevatedProgram("sh", {"-c", "echo \"as $0\"; cat", "root run"});
  EXPECT_EQ(command.args, (std::vector<std::string>{"-n", "--", "sh", "-c", "exec \"$@\" </dev/null", "sh",
                                                    "sh", "-c", "echo \"as $0\"; cat", "root run"}));
  EXPECT_FALSE(command.answerOnPrompt.has_value());
  EXPECT_EQ(command.stdinData, std::string());

  const fs::path stamp = dir_ / "timestamp";
  ::setenv("KESTRIMOR_FAKE_SUDO_TIMESTAMP", stamp.c_str(), 1);
  // Nothing cached yet: the run fails at once rather than ask.
  CollectedRun refused = RunCollected(command);
  EXPECT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.output, "sudo: a password is required\n");
  EXPECT_FALSE(refreshSudoCredentials().has_value());

  // Under a NOPASSWD rule `sudo -v` passes without asking.
  ::setenv("KESTRIMOR_FAKE_SUDO_NOPASSWD", "1", 1);
  EXPECT_TRUE(authenticateSudo().has_value());
  ::unsetenv("KESTRIMOR_FAKE_SUDO_NOPASSWD");
  // What a password typed at `sudo -v` leaves behind: the runs now pass without asking.
  WriteFile(stamp, "");
  EXPECT_TRUE(refreshSudoCredentials().has_value());
  CollectedRun run = RunCollected(command);
  ASSERT_TRUE(run.status.has_value()) << run.output;
  EXPECT_EQ(run.output, "as root run\n");
  EXPECT_EQ(ReadFile(dir_ / "calls").find(kTricky), std::string::npos);
}
