#pragma once
// Shared set-up of the build runner and history tests: the fake sudo first on PATH, a fake
// build script installed where the program looks for it (beside the test executable).
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "fake_shell.h"
#include "files.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor::testing {

inline constexpr const char* kTestPassword = "pa ss'\"$w\\rd";

namespace fs = std::filesystem;

// Folder of the fixtures (tests/fixtures).
inline fs::path FixturesDir() {
  const char* env = std::getenv("KESTRIMOR_FIXTURES");
  return env && *env ? fs::path(env) : fs::path(KESTRIMOR_SOURCE_DIR) / "tests" / "fixtures";
}

// Folder of the running test executable: build.conf and shell/main.sh go here.
inline fs::path ExecutableDir() { return fs::canonical("/proc/self/exe").parent_path(); }
inline fs::path InstalledScript() { return ExecutableDir() / "shell" / "main.sh"; }

// A folder of this test run, removed by nobody: it only holds the whoami stand-in.
inline fs::path ToolsDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kestrimor-tools-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

// Puts the fake sudo first on PATH, with a whoami that answers "root" so the password check
// passes for any user, and sets the password the fake sudo expects.
inline void UseFakeSudo() {
  static bool done = [] {
    const fs::path whoami = ToolsDir() / "whoami";
    {
      std::ofstream out(whoami);
      out << "#!/bin/sh\necho root\n";
    }
    fs::permissions(whoami, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const char* path = std::getenv("PATH");
    std::string value =
        (FixturesDir() / "bin").string() + ":" + ToolsDir().string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
    ::setenv("KESTRIMOR_FAKE_SUDO_PASSWORD", kTestPassword, 1);
    ::setenv("KESTRIMOR_FAKE_SUDO_CHINESE", "0", 1);
    return true;
  }();
  (void)done;
}

// The line the fake sudo's English prompt leaves on standard error.
inline std::string SudoPromptLine() {
  const passwd* pw = ::getpwuid(::geteuid());
  return std::string("[sudo] password for ") + (pw ? pw->pw_name : "") + ": ";
}

// Copies tests/fixtures/scripts/<name> to shell/main.sh beside the executable.
inline void InstallScript(const std::string& name) {
  fs::create_directories(InstalledScript().parent_path());
  fs::copy_file(FixturesDir() / "scripts" / name, InstalledScript(), fs::copy_options::overwrite_existing);
}

inline void RemoveInstalledFiles() {
  std::error_code ec;
  fs::remove_all(ExecutableDir() / "shell", ec);
  fs::remove(ExecutableDir() / "build.conf", ec);
}

// The lines of a log text ("a\nb\n" gives a and b).
inline std::vector<std::string> SplitLines(const std::string& text) { return SplitText(text); }

// What every test of a root run starts from: the fake sudo, reports off, the test password
// stored and nothing installed beside the executable.
inline void PrepareElevatedRun() {
  UseFakeSudo();
  // Saved build logs go beside the test, never into the user's state folder.
  ::setenv("XDG_STATE_HOME", (ExecutableDir() / "state").c_str(), 1);
  GetAnalytics().SetEnabled(false);
  ASSERT_TRUE(verifyAndStoreSudoPassword(kTestPassword).has_value());
  RemoveInstalledFiles();
}

// Waits for a condition with a deadline, polling; answers whether it held.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Open descriptors of this process, by number.
inline std::set<int> OpenFds() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  return fds;
}

// The state letter and parent of a process from /proc/<pid>/stat; state '\0' when gone.
inline std::pair<char, int> ProcessState(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return {'\0', 0};
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  int ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

// Processes whose parent is this process (zombies included).
inline std::vector<int> ChildPids() {
  std::vector<int> pids;
  const int self = ::getpid();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ProcessState(std::stoi(name)).second == self) pids.push_back(std::stoi(name));
  }
  return pids;
}

inline int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True once the process is gone or only a zombie.
inline bool ProcessEnded(int pid) {
  char state = ProcessState(pid).first;
  return state == '\0' || state == 'Z' || state == 'X';
}

}  // namespace kestrimor::testing
