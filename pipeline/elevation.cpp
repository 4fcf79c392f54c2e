#include "pipeline/elevation.h"

#include <unistd.h>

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
    std::string fresh = text;  // allocated before the lock, so the old text is wiped at once
    std::lock_guard lock(mutex_);
    WipeString(text_);
    text_.swap(fresh);
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

PasswordStore& Store() {
  static PasswordStore* store = new PasswordStore();  // lives to the end of the process
  return *store;
}

}  // namespace

std::string storedSudoPassword() { return Store().Get(); }

std::string sudoPasswordLine() {
  std::string line = Store().Get();
  line += '\n';
  return line;
}

bool hasStoredSudoPassword() {
  std::string copy = Store().Get();
  bool has = !copy.empty();
  WipeString(copy);
  return has;
}

Status verifyAndStoreSudoPassword(const std::string& password) {
  ProcessSpec command;
  command.program = "sudo";
  command.args = {"-S", "-k", "whoami"};
  command.stdinData = password + "\n";
  CollectedRun run = RunCollected(command);
  WipeString(*command.stdinData);
  if (!run.status || run.output.find("root") == std::string::npos) return Err("密码错误");
  Store().Replace(password);
  return {};
}

ProcessSpec buildElevatedCommand(const std::string& scriptPath, const std::vector<std::string>& extraArgs) {
  ProcessSpec command;
  command.program = "sudo";
  command.args = {"-S", "bash", scriptPath};
  command.args.insert(command.args.end(), extraArgs.begin(), extraArgs.end());
  auto slash = scriptPath.rfind('/');
  if (slash != std::string::npos) command.workdir = slash == 0 ? "/" : scriptPath.substr(0, slash);
  command.stdinData = sudoPasswordLine();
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
