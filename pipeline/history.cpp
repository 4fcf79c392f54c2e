// The image history query: the build script's history run, minus its "[INFO]" lines.
#include <errno.h>
#include <sys/stat.h>

#include <string_view>

#include "app/app.h"
#include "pipeline/config_file.h"
#include "pipeline/elevation.h"
#include "pipeline/process.h"
#include "pipeline/runner.h"

extern char** environ;

namespace kestrimor {
namespace {

// Decodes one UTF-8 code point at text[i]; answers 0 length for an invalid sequence.
std::pair<char32_t, size_t> decodeUtf8(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return {0, 0};
  char32_t cp = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeUtf8(text, i);
    if (len == 0 || !isUnicodeSpace(cp)) return false;
    i += len;
  }
  return true;
}

std::string dropInfoLines(std::string_view output) {
  std::string kept;
  kept.reserve(output.size());
  bool first = true;
  while (true) {
    size_t nl = output.find('\n');
    std::string_view piece = output.substr(0, nl);
    if (piece.find("[INFO]") == std::string_view::npos) {
      if (!first) kept += '\n';
      kept.append(piece);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return kept;
}

}  // namespace

std::optional<std::string> historyFromOutput(std::string_view output) {
  std::string history = dropInfoLines(output);
  if (isBlank(history)) return std::nullopt;
  return history;
}

Result<std::string> App::ViewImageHistory(const std::string& isoPath) {
  if (isoPath.empty()) return Err("ISO path is empty");
  if (!HasSudoPassword()) return Err("sudo password not set");
  const std::string script = getConfigPath("shell/main.sh");
  struct stat st;
  if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) return Err("script not found: " + script);

  ProcessSpec command = buildElevatedCommand(script, {"--history"});
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("ISO=")) env.emplace_back(entry);
  }
  env.push_back("ISO=" + isoPath);
  command.env = std::move(env);

  CollectedRun run = RunCollected(command);
  wipeInput(command);
  if (!run.status) return Err("failed to execute script: " + run.status.error() + "\nOutput: " + run.output);

  if (auto history = historyFromOutput(run.output)) return *history;
  return getLanguageResource("no_version_info");
}

}  // namespace kestrimor
