#pragma once
// A session bus of the test's own (dbus-daemon) with the stand-in desktop services
// (tests/fixtures/desktop_bus.py) on it. The bus address is put into the environment, so
// it must exist before GIO first connects to the session bus. Both children die with the
// test process however it ends (a failed assertion, a sanitizer's abort), so neither can
// outlive it holding the test runner's output pipe open.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kestrimor::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& fixtures) {
    char dir[] = "/tmp/kestrimor-bus-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    record_ = dir_ + "/calls.jsonl";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    const pid_t parent = ::getpid();
    daemon_ = ::fork();
    if (daemon_ == 0) {
      DieWithParent(parent);
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", nullptr);
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[512];
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    if (n <= 0) return;
    address_.assign(buffer, static_cast<size_t>(n));
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    const std::string script = fixtures + "/desktop_bus.py";
    service_ = ::fork();
    if (service_ == 0) {
      DieWithParent(parent);
      ::execl("/usr/bin/python3", "python3", script.c_str(), record_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~PrivateBus() {
    for (pid_t pid : {service_, daemon_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Every recorded line, the readiness line included.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) calls.push_back(nlohmann::json::parse(line, nullptr, false));
    return calls;
  }

  // Waits, with a deadline, until the record holds a line satisfying done.
  template <class F>
  bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& call : Calls())
        if (done(call)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool WaitReady() const {
    return !address_.empty() && WaitFor([](const nlohmann::json& c) { return c.value("ready", false); });
  }

 private:
  // The kernel kills the child when the test process goes; the check covers a parent that
  // was gone before the request.
  static void DieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
  }

  std::string dir_, record_, address_;
  pid_t daemon_ = -1, service_ = -1;
};

}  // namespace kestrimor::testing
