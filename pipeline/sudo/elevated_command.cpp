/*
 * Builds and runs the sudo command lines. The stored-password mode pairs a one-time prompt with
 * the password to answer it, while the other mode forbids sudo to ask and relies on credentials it
 * already holds. The builders only fill in a ProcessSpec and leave starting it to the caller; the
 * checks run their child to its end before they return.
 */
#include "pipeline/sudo/elevated_command.h"

#include <sys/random.h>
#include <unistd.h>

#include "pipeline/process/find_program.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor {
namespace {

// sh takes the word after this script as $0 and the rest as "$@", hence the extra "sh" before the
// program in both command lines below. exec replaces the shell instead of leaving it as a parent.
const char* const kNoInput = "exec \"$@\" </dev/null";

}  // namespace

Status authenticateSudo() {
  ProcessSpec command;
  command.program = "sudo";
  command.args = {"-v"};
  auto started = ChildProcess::Start(command, Output::Inherit);
  if (!started) return Err(started.error());
  return (*started)->Wait();
}

Status refreshSudoCredentials() {
  ProcessSpec command;
  command.program = "sudo";
  command.args = {"-n", "-v"};
  CollectedRun run = RunCollected(command);
  // The status alone says little, such as "exit status 1"; sudo's own message is in the output.
  if (!run.status) return Err(run.status.error() + ": " + run.output);
  return {};
}

Status verifyAndStoreSudoPassword(const std::string& password) {
  ProcessSpec command;
  command.program = "sudo";
  const std::string prompt = uniqueSudoPrompt();
  command.args = {"-S", "-k", "-p", prompt, "--", "whoami"};
  command.answerOnPrompt = ProcessSpec::PromptAnswer{prompt, password};
  CollectedRun run = RunCollected(command);
  wipeInput(command);
  if (!run.status || run.output.find("root") == std::string::npos) return Err("密码错误");
  storeSudoPassword(password);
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
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f", so 16 bytes give 32 digits.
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
  // The same string must go to -p and to the answer, since the password is released only when this
  // exact text appears on stderr.
  const std::string prompt = uniqueSudoPrompt();
  command.args = {"-S", "-k", "-p", prompt, "--", "sh", "-c", kNoInput, "sh", program};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.answerOnPrompt = ProcessSpec::PromptAnswer{prompt, storedSudoPassword()};
  return command;
}

ProcessSpec buildElevatedCommand(const std::string& scriptPath, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {scriptPath};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ProcessSpec command = buildElevatedProgram("bash", args);
  auto slash = scriptPath.rfind('/');
  // "/opt/a/main.sh" runs in "/opt/a". For "/main.sh" the slash is at 0 and the cut would be
  // empty, which means the parent's folder, so "/" is set outright.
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
