#include "cli/password.h"

#include <errno.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "common/secret.h"
#include "pipeline/sudo/elevated_command.h"
#include "pipeline/sudo/password_store.h"

namespace kestrimor {
namespace {

// One line from standard input, without its line feed, read a byte at a time so nothing after it
// is taken from whoever feeds the rest.
std::optional<std::string> ReadPasswordLine() {
  std::string line;
  char c;
  bool any = false;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any) return std::nullopt;
  return line;
}

}  // namespace

Status PrepareElevation(bool passwordStdin) {
  if (passwordStdin) {
    std::optional<std::string> password = ReadPasswordLine();
    if (!password || password->empty()) return Err("no password on standard input");
    auto stored = verifyAndStoreSudoPassword(*password);
    WipeString(*password);
    if (!stored) return Err("sudo did not accept the password");
    return {};
  }
  setSudoAuth(SudoAuth::kSudoAsks);
  if (auto done = authenticateSudo(); !done) return Err("sudo refused: " + done.error());
  return {};
}

}  // namespace kestrimor
