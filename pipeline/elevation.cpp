/*
 * Holds one process-wide sudo password and the current authentication mode, and turns a program
 * with its arguments into a ProcessSpec that runs under sudo. In stored-password mode a password
 * is kept once verifyAndStoreSudoPassword has run a command with it, and every elevated spec then
 * carries a copy as the answer to a prompt made for that run. In kSudoAsks mode specs use "sudo
 * -n", which never asks, so authenticateSudo has to succeed first and refreshSudoCredentials
 * extends what it obtained.
 */
#include "pipeline/elevation.h"

#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/secret.h"

namespace kestrimor {
namespace {

// One process-wide text; readers always get a whole copy under the lock.
class PasswordStore {
 public:
  std::string Get() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void Replace(const std::string& text) {
    // A core dump would hold the password and every copy the program made of it.
    if (!text.empty()) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::string fresh = text;  // allocated before the lock, so the old text is wiped at once
    std::lock_guard lock(mutex_);
    WipeString(text_);
    // Swapping moves the new text in without allocating while readers wait on the lock.
    text_.swap(fresh);
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

PasswordStore& Store() {
  // The object is never deleted, so threads still running during exit find a valid mutex. The
  // handler calls Store() after this initialisation has finished and so gets the same object.
  static PasswordStore* store = [] {
    auto* created = new PasswordStore();  // lives to the end of the process, wiped at exit
    std::atexit([] { Store().Replace(""); });
    return created;
  }();
  return *store;
}

// The "sh" passed after this text becomes $0, and the program and its arguments become "$@". sudo
// has read the password from standard input by then; the program itself sees only /dev/null.
const char* const kNoInput = "exec \"$@\" </dev/null";

std::atomic<SudoAuth> authMode{SudoAuth::kStoredPassword};

}  // namespace

void setSudoAuth(SudoAuth auth) { authMode.store(auth); }
SudoAuth sudoAuth() { return authMode.load(); }

// With kSudoAsks this is true without asking sudo, so a later "sudo -n" run can still fail on
// expired credentials.
bool canElevate() { return sudoAuth() == SudoAuth::kSudoAsks || hasStoredSudoPassword(); }

Status authenticateSudo() {
  ProcessSpec command;
  command.program = "sudo";
  command.args = {"-v"};
  // Inherited output and untouched standard input let sudo talk to the user at the terminal; Wait
  // blocks until that ends.
  auto started = ChildProcess::Start(command, Output::Inherit);
  if (!started) return Err(started.error());
  return (*started)->Wait();
}

Status refreshSudoCredentials() {
  ProcessSpec command;
  command.program = "sudo";
  command.args = {"-n", "-v"};
  CollectedRun run = RunCollected(command);
  if (!run.status) return Err(run.status.error() + ": " + run.output);
  return {};
}

std::string storedSudoPassword() { return Store().Get(); }

bool hasStoredSudoPassword() {
  std::string copy = Store().Get();
  bool has = !copy.empty();
  WipeString(copy);
  return has;
}

Status verifyAndStoreSudoPassword(const std::string& password) {
  ProcessSpec command;
  command.program = "sudo";
  const std::string prompt = uniqueSudoPrompt();
  // -k makes sudo ignore cached credentials, which would otherwise let a wrong password pass.
  command.args = {"-S", "-k", "-p", prompt, "--", "whoami"};
  command.answerOnPrompt = ProcessSpec::PromptAnswer{prompt, password};
  CollectedRun run = RunCollected(command);
  // Wiped before the result is examined, so both return paths are covered. A failed check leaves
  // the previously stored password in place.
  wipeInput(command);
  if (!run.status || run.output.find("root") == std::string::npos) return Err("密码错误");
  Store().Replace(password);
  return {};
}

std::string uniqueSudoPrompt() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Only letters and digits: sudo expands '%' escapes in a prompt.
  static const char kHex[] = "0123456789abcdef";
  std::string prompt = "kestrimor-sudo-";
  // Each byte gives two digits, high half first: 0xAF becomes "af", so 16 bytes make 32 digits.
  for (unsigned char b : bytes) {
    prompt += kHex[b >> 4];
    prompt += kHex[b & 15];
  }
  prompt += ": ";
  return prompt;
}

ProcessSpec buildElevatedProgram(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec command;
  command.program = "sudo";
  if (sudoAuth() == SudoAuth::kSudoAsks) {
    command.args = {"-n", "--", "sh", "-c", kNoInput, "sh", program};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // Not the terminal: sudo in a background group must find nothing there to wait on.
    command.stdinData = "";
    return command;
  }
  const std::string prompt = uniqueSudoPrompt();
  command.args = {"-S", "-k", "-p", prompt, "--", "sh", "-c", kNoInput, "sh", program};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // The spec now owns a copy of the password; pass it to wipeInput after the run, as
  // ImageHistory::View does.
  command.answerOnPrompt = ProcessSpec::PromptAnswer{prompt, Store().Get()};
  return command;
}

ProcessSpec buildElevatedCommand(const std::string& scriptPath, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {scriptPath};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ProcessSpec command = buildElevatedProgram("bash", args);
  auto slash = scriptPath.rfind('/');
  // "/out/shell/main.sh" runs in "/out/shell" and "/main.sh" in "/"; a bare "main.sh" leaves the
  // working folder unset.
  if (slash != std::string::npos) command.workdir = slash == 0 ? "/" : scriptPath.substr(0, slash);
  return command;
}

nlohmann::ordered_json checkRootPermission() {
  const bool isRoot = ::geteuid() == 0;
  const bool hasSudo = FindOnPath("sudo").has_value();
  nlohmann::ordered_json answer;
  answer["isRoot"] = isRoot;
  answer["hasSudo"] = hasSudo;
  answer["available"] = isRoot || hasSudo;
  return answer;
}

}  // namespace kestrimor
