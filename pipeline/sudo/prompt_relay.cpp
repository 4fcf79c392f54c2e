/*
 * Copies a child's error stream through one growing buffer, searched again after each read so that
 * a prompt split across two reads is still found.
 */
#include "pipeline/sudo/prompt_relay.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "pipeline/process/pipes.h"

namespace kestrimor {

void RelayUntilPrompt(int from, int to, int answerFd, std::string prompt, std::string answer) {
  std::string pending;
  bool asked = false;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<size_t>(n));
    // The prompt must not be empty, since an empty string is found at 0 forever.
    for (size_t at; (at = pending.find(prompt)) != std::string::npos;) {
      WriteAllNoSigpipe(to, std::string_view(pending).substr(0, at));
      pending.erase(0, at + prompt.size());
      if (!asked) {
        answer += '\n';
        WriteAllNoSigpipe(answerFd, answer);
        WipeString(answer);
        ::close(answerFd);
        asked = true;
      }
    }
    // Holds back only a tail that may be the start of a prompt still on its way.
    size_t keep = std::min(pending.size(), prompt.size() - 1);
    // With prompt "PW:" and pending "abcP", keep starts at 2; "cP" fails, "P" matches, so "abc"
    // goes out and "P" waits.
    while (keep > 0 && std::string_view(pending).substr(pending.size() - keep) != prompt.substr(0, keep))
      --keep;
    WriteAllNoSigpipe(to, std::string_view(pending).substr(0, pending.size() - keep));
    pending.erase(0, pending.size() - keep);
  }
  // A partial prompt still held at the end was ordinary output.
  WriteAllNoSigpipe(to, pending);
  if (!asked) ::close(answerFd);
  WipeString(answer);
  ::close(to);
  ::close(from);
}

}  // namespace kestrimor
