#include "pipeline/build_output_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "pipeline/process/child_process.h"

namespace kestrimor {

namespace {

// After a cancel the child is killed within a fraction of a second; pipes still open this
// long afterwards are held by a process outside the build's group that the kills cannot
// reach, and waiting for them would hang the build for good.
constexpr auto kAbandonAfterCancel = std::chrono::seconds(3);
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kBatchBytes = 16 * 1024;
constexpr auto kBatchPause = std::chrono::milliseconds(1);

struct Stream {
  int fd;
  bool isStdout;
  const char* name;
  LineSplitter lines;
  bool open = true;
};

void prepareReadEnd(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // A larger pipe lets a chatty script run on while a batch is being logged; the system may
  // refuse, and the default size works too.
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

}  // namespace

void readBuildOutput(const std::shared_ptr<ChildProcess>& child, BuildRun& run, const OnOutput& onOutput) {
  Stream streams[2] = {{child->StdoutFd(), true, "stdout", {}}, {child->StderrFd(), false, "stderr", {}}};
  for (auto& s : streams) {
    if (s.fd < 0)
      s.open = false;
    else
      prepareReadEnd(s.fd);
  }
  std::vector<char> buffer(kReadChunk);
  OutputBatch batch;
  auto flush = [&] {
    if (batch.entries.empty()) return;
    onOutput(batch);
    batch.Clear();
  };

  auto deliver = [&batch](Stream& s) {
    return [&batch, &s](std::string_view view, LinePiece piece) { batch.Add(view, s.isStdout, piece); };
  };
  auto finish = [&](Stream& s) {
    s.lines.Finish(deliver(s));
    s.open = false;
  };
  // Reads what is there now; at the end of the stream it delivers the last line and marks it done.
  // Answers the number of bytes read.
  auto readSome = [&](Stream& s) -> size_t {
    size_t total = 0;
    for (int round = 0; round < 4; ++round) {
      ssize_t n = ::read(s.fd, buffer.data(), buffer.size());
      if (n > 0) {
        total += static_cast<size_t>(n);
        s.lines.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), deliver(s));
        continue;
      }
      if (n == 0) {
        finish(s);
        return total;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return total;
      const std::string text = SystemErrorText(errno);
      s.lines.Finish(deliver(s));
      s.open = false;
      batch.Add(std::string("[ERROR] ") + s.name + " scanner error: " + text, false, LinePiece{});
      return total;
    }
    return total;
  };

  std::optional<std::chrono::steady_clock::time_point> abandonAt;
  while (streams[0].open || streams[1].open) {
    int timeout = -1;
    if (abandonAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*abandonAt -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd fds[3] = {{streams[0].open ? streams[0].fd : -1, POLLIN, 0},
                     {streams[1].open ? streams[1].fd : -1, POLLIN, 0},
                     {abandonAt ? -1 : run.wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) abandonAt = std::chrono::steady_clock::now() + kAbandonAfterCancel;
    size_t got = 0;
    for (int i = 0; i < 2; ++i)
      if (streams[i].open && fds[i].revents) got += readSome(streams[i]);
    flush();
    // A script writes a line at a time; waking for each write costs both sides a context
    // switch. A short pause after a small read lets the lines come in batches.
    if (got > 0 && got < kBatchBytes && (streams[0].open || streams[1].open))
      std::this_thread::sleep_for(kBatchPause);
  }
  // Pipes left open (only after a cancel): take what is already there and stop reading.
  for (auto& s : streams) {
    if (!s.open) continue;
    readSome(s);
    if (s.open) finish(s);
  }
  flush();
  child->CloseStdout();
  child->CloseStderr();
  run.SetResult(child->Wait());
}

}  // namespace kestrimor
