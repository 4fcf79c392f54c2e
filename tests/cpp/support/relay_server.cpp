/*
 * Serves one HTTP request per connection and keeps it for the test to inspect. An acceptor thread
 * hands each connection to a worker of its own, which reads the headers and body, records the
 * request, sends the fixed status and closes. The mutex guards the recorded requests, and the
 * condition variable wakes tests waiting for a count. Shutdown goes through a pipe that the
 * acceptor polls beside the listening socket.
 */
#include "relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kestrimor::testing {

namespace {

int listenLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers can
  // run side by side without agreeing on numbers.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads what is available within the time limit; false on end of stream or time-out.
bool readSome(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  // The 10 seconds apply to each wait for data, not to the whole request.
  if (poll(&p, 1, 10000) <= 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

RelayServer::RelayServer(int status) : status_(status) {
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns; the backlog holds it until accepted.
  listenFd_ = listenLoopback(64, &port_);
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RelayServer::~RelayServer() {
  (void)!write(wakeFds_[1], "x", 1);
  // The acceptor must end first: only it adds to workers_, so the loop below then sees a list that
  // no longer changes. The descriptors are closed last because the threads still use them.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void RelayServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a shutdown wins over a connection that is also pending.
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RelayServer::serve(int fd) {
  std::string data;
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd, data)) {
      close(fd);
      return;
    }
  }
  RelayRequest request;
  std::size_t lineEnd = data.find("\r\n");
  std::string requestLine = data.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.find(' ', sp1 + 1);
  request.method = requestLine.substr(0, sp1);
  request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = lineEnd + 2;
  // The last header's line end is the one at headerEnd, so each search finds one. "Content-Length:
  // 5" is stored as "content-length" with value "5".
  while (pos < headerEnd) {
    std::size_t end = data.find("\r\n", pos);
    std::string line = data.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    request.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
  }
  // Without a Content-Length header the body is taken as empty.
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end())
    length = std::stoul(it->second);
  std::size_t bodyStart = headerEnd + 4;
  while (data.size() < bodyStart + length) {
    // A client that stops early still gets recorded, with the part of the body that arrived.
    if (!readSome(fd, data)) break;
  }
  request.body = data.substr(bodyStart, length);

  // Recorded before answering: once the client has its answer, the request is counted.
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
  std::string answer =
      "HTTP/1.1 " + std::to_string(status_) + " " + reasonOf(status_) + "\r\nConnection: close\r\n";
  // "accepted" is 8 bytes, matching Content-Length; a 204 carries no body, so its headers just
  // end.
  answer += status_ == 204 ? "\r\n" : "Content-Type: text/plain\r\nContent-Length: 8\r\n\r\naccepted";
  (void)!write(fd, answer.data(), answer.size());
  close(fd);
}

std::vector<RelayRequest> RelayServer::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RelayServer::Count() {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool RelayServer::WaitForCount(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

SilentPort::SilentPort() { fd_ = listenLoopback(64, &port_); }
SilentPort::~SilentPort() { close(fd_); }

int ClosedPort() {
  int port = 0;
  // Binding finds a free port number; closing the socket at once leaves it without a listener.
  close(listenLoopback(1, &port));
  return port;
}

}  // namespace kestrimor::testing
