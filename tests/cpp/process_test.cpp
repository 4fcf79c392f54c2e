/*
 * Runs real child processes, mostly short sh scripts, and checks what reaches the parent: output
 * bytes, the text of an ending, signals and descriptors. RunCollected covers runs where status and
 * output come back together, while ChildProcess::Start hands over a live child whose pipes are
 * read first and whose Wait comes after. That order matters, since a child can block on a full
 * pipe and signals are refused once Wait has reaped it. Errors are compared as exact strings, so
 * their wording is part of what is held fixed here.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pipeline/process/child_process.h"
#include "pipeline/process/find_program.h"
#include "pipeline/process/wait_status.h"

using namespace kestrimor;
namespace fs = std::filesystem;

namespace {

// The fields are filled by position, so their order in ProcessSpec matters: after the arguments
// come working folder, environment and stdin text, all left unset here.
ProcessSpec Sh(const std::string& script) {
  return ProcessSpec{"sh", {"-c", script}, "", std::nullopt, std::nullopt, false, {}};
}

// End of file comes only when the last write end is closed, so a grandchild that still holds the
// pipe keeps this waiting. A read error other than EINTR ends the loop like end of file and
// returns what was gathered so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads byte by byte so that nothing behind the newline is consumed and a later read starts at the
// next line. The newline is dropped; end of file or an error gives back what there is, perhaps an
// empty string.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The count includes the descriptor that the iterator itself holds open, so it is good for
// comparing two calls rather than as an absolute number.
int CountOpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True once the process is gone or a zombie (an orphan may wait for a reaper).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may contain ')' itself, hence the search from the
  // end. In "12 (sleep) Z 1" the state letter is two characters after the last ')'.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() &&
         (all[close + 2] == 'Z' || all[close + 2] == 'X');
}

// Polls about every 5 ms. The extra call after the deadline counts a condition that came true
// during the last sleep, and makes a limit of zero still check once.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace

// W_EXITCODE builds a raw wait status without a child: the exit code goes into the second byte and
// the signal into the low bits, so exit code 3 becomes 0x300. The text for SIGRTMIN + 6 is put
// together at run time because SIGRTMIN is no compile-time constant in glibc.
TEST(DescribeWaitStatus, GoStyleTexts) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {W_EXITCODE(3, 0), "exit status 3"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {W_EXITCODE(0, SIGHUP), "signal: hangup"},
      {W_EXITCODE(0, SIGPIPE), "signal: broken pipe"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGRTMIN + 6), "signal: signal " + std::to_string(SIGRTMIN + 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeWaitStatus(c.status), c.text);
}

// With $$ the shell signals itself, so the ending seen is a signal. Had a command inside the
// script died instead, the shell would report an ordinary exit code such as 130.
TEST(ChildProcess, EndingsOfRealChildren) {
  struct Case {
    std::string script;
    std::string error;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
  };
  for (const auto& c : cases) {
    auto run = RunCollected(Sh(c.script));
    if (c.error.empty()) {
      // The streamed error() is evaluated only if the expectation fails, which is just when there
      // is an error to read.
      EXPECT_TRUE(run.status.has_value()) << c.script << ": " << run.status.error();
    } else {
      ASSERT_FALSE(run.status.has_value()) << c.script;
      EXPECT_EQ(run.status.error(), c.error) << c.script;
    }
  }
}

// Three kinds of failure have their own wording: a bare name not found on PATH, a path that cannot
// be executed, and a working folder that cannot be entered.
TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  auto missing = ChildProcess::Start({"kestrimor-no-such-program", {}, "", {}, {}, false, {}}, Output::Pipe);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "exec: \"kestrimor-no-such-program\": executable file not found in $PATH");

  auto badPath = ChildProcess::Start({"/nonexistent/prog", {}, "", {}, {}, false, {}}, Output::Pipe);
  ASSERT_FALSE(badPath.has_value());
  EXPECT_EQ(badPath.error(), "fork/exec /nonexistent/prog: No such file or directory");

  // RunCollected has no separate start result, so a failed start arrives through status as well.
  auto badDir = RunCollected({"sh", {"-c", "pwd"}, "/nonexistent/dir", {}, {}, false, {}});
  ASSERT_FALSE(badDir.status.has_value());
  EXPECT_EQ(badDir.status.error(), "chdir /nonexistent/dir: No such file or directory");
}

TEST(ChildProcess, CombinedAndSeparateOutput) {
  const std::string script = "echo a; echo b >&2; echo c";
  // Both streams share one channel here, so the lines keep the order in which they were written.
  auto combined = RunCollected(Sh(script));
  EXPECT_EQ(combined.output, "a\nb\nc\n");

  auto child = ChildProcess::Start(Sh(script), Output::Pipe);
  ASSERT_TRUE(child.has_value());
  // Reading one stream to its end before the other works because these few bytes fit into a pipe
  // buffer; larger output would need both drained at once.
  EXPECT_EQ(ReadAll((*child)->StdoutFd()), "a\nc\n");
  EXPECT_EQ(ReadAll((*child)->StderrFd()), "b\n");
  EXPECT_TRUE((*child)->Wait().has_value());
}

// The prompt (ours, new for every run, so nothing else prints it) is answered once, where the
// child shows it first; every copy of it is cut out, a prompt shown again after a refusal too.
TEST(ChildProcess, ThePromptIsAnsweredOnceAndEveryCopyCutOut) {
  const std::string prompt = "P#q: ";
  struct Case {
    std::string script, out, err;
  };
  // In the first case the second read finds its input ended, so b is empty although the prompt was
  // shown again; of "P#q: again\nP#q: \n" there remains "again\n\n". The second case must pass its
  // text through untouched and finish without an answer. In the third the pause makes "P#" and "q:
  // " arrive apart, so matching has to reach across reads.
  const std::vector<Case> cases = {
      {"printf 'before ' >&2; printf 'P#q: ' >&2; IFS= read -r a; echo \"got <$a>\"; "
       "printf 'P#q: again\\nP#q: \\n' >&2; IFS= read -r b; echo \"then <$b>\"",
       "got <secret>\nthen <>\n", "before again\n\n"},
      {"echo no prompt >&2; echo done", "done\n", "no prompt\n"},
      // A prompt in pieces across writes.
      {"printf 'P#' >&2; sleep 0.1; printf 'q: rest\\n' >&2; IFS= read -r a; echo \"got <$a>\"",
       "got <secret>\n", "rest\n"},
  };
  for (const auto& c : cases) {
    ProcessSpec command = Sh(c.script);
    command.answerOnPrompt = ProcessSpec::PromptAnswer{prompt, "secret"};
    auto child = ChildProcess::Start(command, Output::Pipe);
    ASSERT_TRUE(child.has_value()) << child.error();
    std::string err;
    // Stderr is drained on its own thread so that neither pipe can fill up while the other is
    // being read; err may be looked at only after the join.
    std::thread errors([&] { err = ReadAll((*child)->StderrFd()); });
    const std::string out = ReadAll((*child)->StdoutFd());
    errors.join();
    EXPECT_TRUE((*child)->Wait().has_value()) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
    EXPECT_EQ(err, c.err) << c.script;
  }
}

TEST(ChildProcess, StdinWorkdirAndEnvironment) {
  std::string data = "pass 'w\" $HOME \\n\n";
  // The explicit length is needed because the literal starts with a NUL, where a plain C string
  // would end: NUL, 0xff, a space and "raw" make 6 bytes.
  data += std::string("\0\xff raw", 6);
  auto echoed = RunCollected({"cat", {}, "", {}, data, false, {}});
  EXPECT_EQ(echoed.output, data);

  // The process id in the name keeps test runs at the same time out of each other's folder.
  auto tmp = fs::temp_directory_path() / ("kestrimor-proc-" + std::to_string(getpid()));
  fs::create_directories(tmp / "with space");
  auto inDir = RunCollected({"pwd", {}, (tmp / "with space").string(), {}, {}, false, {}});
  EXPECT_EQ(inDir.output, (tmp / "with space").string() + "\n");
  fs::remove_all(tmp);

  // A given environment replaces the inherited one instead of adding to it, so env prints these
  // two variables and no others.
  auto env =
      RunCollected({"/usr/bin/env", {}, "", std::vector<std::string>{"A=1", "B=two words"}, {}, false, {}});
  EXPECT_EQ(env.output, "A=1\nB=two words\n");
}

TEST(ChildProcess, LargeInputDoesNotBlockStartAndEarlyExitDoesNotKillUs) {
  // 1 << 20 is 1048576 bytes, more than a default Linux pipe of 64 KiB holds. Start therefore has
  // to return before the input is written, or wc and the test would wait for each other.
  std::string big(1 << 20, 'x');
  auto child = ChildProcess::Start({"wc", {"-c"}, "", {}, big, false, {}}, Output::Combined);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(ReadAll((*child)->StdoutFd()), std::to_string(big.size()) + "\n");
  EXPECT_TRUE((*child)->Wait().has_value());

  // The child never reads: the writer meets EPIPE, which must not raise SIGPIPE here.
  auto early = RunCollected({"true", {}, "", {}, big, false, {}});
  EXPECT_TRUE(early.status.has_value());
}

TEST(ChildProcess, SignalOnlyBeforeReaping) {
  // The line "ready" proves the script is running before the signal is sent; exec keeps the same
  // process id, so the signal meets sleep rather than a shell waiting for it.
  auto child = ChildProcess::Start(Sh("echo ready; exec sleep 100"), Output::Combined);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(ReadLine((*child)->StdoutFd()), "ready");
  EXPECT_TRUE((*child)->Signal(SIGTERM));
  auto status = (*child)->Wait();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "signal: terminated");
  // After reaping, the system may give the process id to an unrelated process, so both calls must
  // refuse.
  EXPECT_FALSE((*child)->Signal(SIGTERM));
  EXPECT_FALSE((*child)->SignalGroup(SIGTERM));
  // A later Wait answers the same.
  EXPECT_EQ((*child)->Wait().error(), "signal: terminated");
}

// A shell started with -c runs without job control, so the background sleep stays in the shell's
// group, whose id is the child's process id.
TEST(ChildProcess, GroupSignalReachesGrandchildren) {
  ProcessSpec command = Sh("sleep 100 & echo $!; wait");
  command.newProcessGroup = true;
  auto child = ChildProcess::Start(command, Output::Combined);
  ASSERT_TRUE(child.has_value());
  pid_t grandchild = std::stoi(ReadLine((*child)->StdoutFd()));
  EXPECT_EQ(getpgid(grandchild), (*child)->Pid());
  EXPECT_TRUE((*child)->SignalGroup(SIGKILL));
  EXPECT_EQ((*child)->Wait().error(), "signal: killed");
  // The grandchild is no child of this process and cannot be waited for, so its end is watched
  // through /proc.
  EXPECT_TRUE(WaitFor([&] { return Ended(grandchild); }));

  // Without its own group the child is not a group leader: nothing is sent.
  auto plain = ChildProcess::Start(Sh("exec sleep 100"), Output::Inherit);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->SignalGroup(SIGKILL));
  // Without this the sleep would run on and hold up the Wait below for 100 seconds.
  EXPECT_TRUE((*plain)->Signal(SIGKILL));
  EXPECT_EQ((*plain)->Wait().error(), "signal: killed");
}

TEST(ChildProcess, NoDescriptorLeaks) {
  // The child sees its three standard streams plus whatever the test runner itself handed
  // down without close-on-exec; none of the pipes made for it.
  std::set<std::string> expected = {"0", "1", "2"};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    // Descriptors marked close-on-exec vanish in the child and are left out, among them the
    // iterator's own. A negative flags value means that the descriptor is closed by now.
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(e.path().filename().string());
  }
  // Stdin text is given so that an input pipe exists too and would show in the listing if it
  // leaked.
  auto listing = RunCollected({"sh", {"-c", "ls /proc/$$/fd"}, "", {}, std::string("in\n"), false, {}});
  std::set<std::string> seen;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen, expected);

  // With 100 rounds, one descriptor lost per round would raise the count by 100. The failed start
  // after the loop is included because an error path has to close what it opened as well.
  int before = CountOpenFds();
  for (int i = 0; i < 100; ++i) {
    auto run = RunCollected({"cat", {}, "", {}, std::string("x"), false, {}});
    ASSERT_EQ(run.output, "x");
    auto piped = ChildProcess::Start(Sh("exit 1"), Output::Pipe);
    ASSERT_TRUE(piped.has_value());
    (*piped)->Wait();
  }
  auto failed =
      ChildProcess::Start({"/nonexistent/prog", {}, "", {}, std::string("x"), false, {}}, Output::Pipe);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(CountOpenFds(), before);
}

// Every run has its own text, such as "3-7" for thread 3 and round 7, so output mixed up between
// children shows. If a child inherited the write end of another's stdin, that other cat would miss
// its end of input and hang. The total is 8 threads times 10 runs.
TEST(ChildProcess, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 10; ++i) {
        std::string text = std::to_string(t) + "-" + std::to_string(i);
        auto run = RunCollected({"cat", {}, "", {}, text, false, {}});
        if (run.status.has_value() && run.output == text) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

// The kernel hands out a child's status once, so a second waitpid would fail; both waiters have to
// get the one stored result.
TEST(ChildProcess, ConcurrentWaitersGetOneAnswer) {
  auto child = ChildProcess::Start(Sh("exec sleep 100"), Output::Inherit);
  ASSERT_TRUE(child.has_value());
  (*child)->Signal(SIGKILL);
  std::string a, b;
  std::thread t1([&] { a = (*child)->Wait().error(); });
  std::thread t2([&] { b = (*child)->Wait().error(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "signal: killed");
  EXPECT_EQ(b, a);
}

// The empty name matters because a folder joined with "" names the folder itself, which carries
// execute bits too.
TEST(FindOnPath, FindsExecutablesOnly) {
  auto sh = FindOnPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(FindOnPath("kestrimor-no-such-program").has_value());
  EXPECT_FALSE(FindOnPath("").has_value());
}

TEST(ChildProcess, InterruptReachesChildEvenWhenWeIgnoreIt) {
  // Started as a background job, the program inherits SIGINT ignored; its children must not.
  struct sigaction ignore {
  }, previous{};
  // An ignored signal stays ignored across exec, unlike a handler, which is reset. The child would
  // thus be deaf to SIGINT unless starting it restores the default.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);
  ProcessSpec command = Sh("echo ready; exec sleep 100");
  command.newProcessGroup = true;
  auto child = ChildProcess::Start(command, Output::Combined);
  // Put back before the first assertion that could leave the test, so that later tests do not run
  // with SIGINT ignored.
  sigaction(SIGINT, &previous, nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(ReadLine((*child)->StdoutFd()), "ready");
  EXPECT_TRUE((*child)->SignalGroup(SIGINT));
  auto status = (*child)->Wait();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "signal: interrupt");
}
