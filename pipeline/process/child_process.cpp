#include "pipeline/process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/secret.h"
#include "common/system_error.h"
#include "pipeline/process/find_program.h"
#include "pipeline/process/pipes.h"
#include "pipeline/process/wait_status.h"
#include "pipeline/sudo/prompt_relay.h"

extern char** environ;

namespace kestrimor {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves fd above the standard streams so a dup2 onto 0..2 in the child never clobbers
// another pipe end when the parent runs with a standard stream closed.
bool LiftAboveStdio(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

// Both ends close-on-exec: only the dup2'ed copies reach the child.
int MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  if (!LiftAboveStdio(fds[0]) || !LiftAboveStdio(fds[1])) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  return 0;
}

// Answers how many bytes went in before the pipe filled up (non-blocking fd), or stops on
// any other error.
size_t WriteAvailable(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = WriteNoSigpipe(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EAGAIN) return done;
      return data.size();  // EPIPE and the like: the child takes no more input
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Hands the part of the input that did not fit into the pipe to a writer of its own, so
// Start never blocks on a child that reads slowly or not at all.
void FeedRestInBackground(int fd, std::string rest) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::thread([fd, rest = std::move(rest)]() mutable {
    size_t done = 0;
    while (done < rest.size()) {
      ssize_t n = WriteNoSigpipe(fd, rest.data() + done, rest.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    WipeString(rest);
    ::close(fd);
  }).detach();
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& command, Output output) {
  std::string path;
  if (command.program.find('/') != std::string::npos) {
    path = command.program;
  } else {
    auto found = FindOnPath(command.program);
    if (!found) return Err("exec: \"" + command.program + "\": executable file not found in $PATH");
    path = *found;
  }

  // Pipe ends: [0] read, [1] write. Whatever goes to the child is dup2'ed; the rest stays ours.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, promptPipe[2] = {-1, -1};
  int relayTo = -1;  // where the prompt relay passes stderr on to
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe, promptPipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(relayTo);
  };
  const bool relay = command.answerOnPrompt.has_value() && !command.answerOnPrompt->prompt.empty();
  if (command.stdinData || relay) {
    if (int err = MakePipe(inPipe)) return Err("pipe: " + SystemErrorText(err));
  }
  if (relay) {
    if (int err = MakePipe(promptPipe)) {
      closeAll();
      return Err("pipe: " + SystemErrorText(err));
    }
  }
  if (output != Output::Inherit) {
    if (int err = MakePipe(outPipe)) {
      closeAll();
      return Err("pipe: " + SystemErrorText(err));
    }
  }
  if (output == Output::Pipe) {
    if (int err = MakePipe(errPipe)) {
      closeAll();
      return Err("pipe: " + SystemErrorText(err));
    }
  }

  if (relay) {
    if (output == Output::Pipe) {
      relayTo = errPipe[1];
      errPipe[1] = -1;
    } else {
      relayTo = ::fcntl(output == Output::Combined ? outPipe[1] : 2, F_DUPFD_CLOEXEC, 3);
      if (relayTo < 0) {
        int err = errno;
        closeAll();
        return Err("dup: " + SystemErrorText(err));
      }
    }
  }

  SpawnAttrs sa;
  if (command.stdinData || relay) posix_spawn_file_actions_adddup2(&sa.actions, inPipe[0], 0);
  if (output == Output::Pipe) {
    posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 1);
    if (!relay) posix_spawn_file_actions_adddup2(&sa.actions, errPipe[1], 2);
  } else if (output == Output::Combined) {
    posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 1);
    if (!relay) posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 2);
  }
  if (relay) posix_spawn_file_actions_adddup2(&sa.actions, promptPipe[1], 2);
  if (!command.workdir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, command.workdir.c_str());

  // The child starts with no blocked signals and default dispositions for the signals that
  // stop it, whatever the calling thread had: a program started as a background job inherits
  // SIGINT and SIGQUIT ignored, and the interrupt must still reach the build script.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  if (command.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** envArray = environ;
  if (command.env) {
    envp.reserve(command.env->size() + 1);
    for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArray = envp.data();
  }

  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envArray);
  if (err != 0) {
    closeAll();
    struct stat st;
    if (!command.workdir.empty() && ::stat(command.workdir.c_str(), &st) != 0)
      return Err("chdir " + command.workdir + ": " + SystemErrorText(errno));
    if (!command.workdir.empty() && !S_ISDIR(st.st_mode))
      return Err("chdir " + command.workdir + ": " + SystemErrorText(ENOTDIR));
    return Err("fork/exec " + path + ": " + SystemErrorText(err));
  }

  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->groupLeader_ = command.newProcessGroup;
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  CloseFd(promptPipe[1]);
  child->stdoutFd_ = outPipe[0];
  child->stderrFd_ = errPipe[0];

  if (relay) {
    const int from = promptPipe[0], to = relayTo, answerFd = inPipe[1];
    promptPipe[0] = relayTo = inPipe[1] = -1;
    std::string answer = command.answerOnPrompt->text;
    try {
      std::thread(RelayUntilPrompt, from, to, answerFd, command.answerOnPrompt->prompt, std::move(answer))
          .detach();
    } catch (const std::exception&) {
      // No relay: the child gets no answer and its stderr ends here.
      ::close(from);
      ::close(to);
      ::close(answerFd);
    }
    return child;
  }

  if (command.stdinData) {
    int fd = inPipe[1];
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    size_t done = WriteAvailable(fd, *command.stdinData);
    if (done < command.stdinData->size()) {
      FeedRestInBackground(fd, command.stdinData->substr(done));
    } else {
      ::close(fd);
    }
    inPipe[1] = -1;
  }
  return child;
}

ChildProcess::~ChildProcess() {
  CloseFd(stdoutFd_);
  CloseFd(stderrFd_);
  bool reaped;
  {
    std::lock_guard lock(mutex_);
    reaped = reaped_;
  }
  if (!reaped && pid_ > 0) {
    // Nobody waited: reap it later so it does not linger as a zombie.
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      pid_t pid = pid_;
      std::thread([pid] {
        int s;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
}

void ChildProcess::CloseStdout() { CloseFd(stdoutFd_); }
void ChildProcess::CloseStderr() { CloseFd(stderrFd_); }

bool ChildProcess::Signal(int sig) {
  std::lock_guard lock(mutex_);
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::SignalGroup(int sig) {
  std::lock_guard lock(mutex_);
  // An unreaped leader keeps its group id from being handed out again.
  if (reaped_ || pid_ <= 0 || !groupLeader_) return false;
  return ::kill(-pid_, sig) == 0;
}

Status ChildProcess::Wait() {
  {
    std::unique_lock lock(mutex_);
    if (waiting_ || result_) {
      waited_.wait(lock, [this] { return result_.has_value(); });
      return *result_;
    }
    waiting_ = true;
  }
  // Wait without reaping, so the pid stays ours while Signal may still be running.
  siginfo_t info;
  int rc;
  do {
    info.si_pid = 0;
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int waitErr = rc < 0 ? errno : 0;

  std::lock_guard lock(mutex_);
  if (waitErr == 0) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
      waitErr = errno;
    else if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
      result_ = Status{};
    else
      result_ = Err(DescribeWaitStatus(st));
  }
  if (waitErr != 0) result_ = Err("wait: " + SystemErrorText(waitErr));
  reaped_ = true;
  waited_.notify_all();
  return *result_;
}

CollectedRun RunCollected(const ProcessSpec& command) {
  CollectedRun run;
  auto started = ChildProcess::Start(command, Output::Combined);
  if (!started) {
    run.status = Err(started.error());
    return run;
  }
  auto& child = *started;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(child->StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  child->CloseStdout();
  run.status = child->Wait();
  return run;
}

void wipeInput(ProcessSpec& command) {
  if (command.stdinData) WipeString(*command.stdinData);
  command.stdinData.reset();
  if (command.answerOnPrompt) WipeString(command.answerOnPrompt->text);
  command.answerOnPrompt.reset();
}

}  // namespace kestrimor
