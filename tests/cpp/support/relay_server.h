#pragma once
// A tiny HTTP/1.1 server on loopback that records what the analytics client posts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrimor::testing {

struct RelayRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class RelayServer {
 public:
  // status: what every answer carries.
  explicit RelayServer(int status = 200);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RelayRequest> Requests();
  std::size_t Count();
  // Waits until at least `count` requests have arrived or the deadline passes.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  void acceptLoop();
  void serve(int fd);

  int status_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RelayRequest> requests_;
  std::vector<std::thread> workers_;
};

// A loopback port that takes connections but never answers (the kernel completes the
// handshake, nobody reads): requests to it can only end by time-out.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it.
int ClosedPort();

}  // namespace kestrimor::testing
