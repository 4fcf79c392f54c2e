#include "pipeline/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "common/files.h"
#include "common/system_error.h"
#include "common/unicode_space.h"
#include "pipeline/install_layout.h"

namespace kestrimor {
namespace {

bool HasLineBreak(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

bool IsKey(std::string_view key) {
  for (std::string_view known : {"ISO", "ISOVERSION", "PACKAGE", "LOGO", "DRIVER", "CONFIG"})
    if (key == known) return true;
  return false;
}

// A line is a key line only when the text before its first "=" is one of the six keys;
// anything else under a list key is an element, whatever "=" it holds.
bool IsKeyLine(std::string_view trimmed) {
  auto eq = trimmed.find('=');
  return eq != std::string_view::npos && IsKey(TrimSpace(trimmed.substr(0, eq)));
}

bool Quoted(std::string_view value) {
  return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

// A value the reader would not give back as it stands (white space at an end, empty, a
// comment or key look-alike, or already in quotes) is written inside double quotes, which
// the reader takes off again. Nothing inside is escaped: only the outer pair counts.
std::string Stored(const std::string& value) {
  const bool plain = !value.empty() && TrimSpace(value).size() == value.size() && value.front() != '#' &&
                     !Quoted(value) && !IsKeyLine(value);
  return plain ? value : '"' + value + '"';
}

std::string_view Unquoted(std::string_view value) {
  return Quoted(value) ? value.substr(1, value.size() - 2) : value;
}

void AppendList(std::string& out, std::string_view key, const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return;
  const std::string indent(key.size() + 2, ' ');
  bool first = true;
  for (const auto& element : *list) {
    if (first) {
      out.append(key).append("=");
      first = false;
    } else {
      out += indent;
    }
    out += Stored(element);
    out += '\n';
  }
}

}  // namespace

Status validateBuildConfig(const BuildConfig& config) {
  std::vector<const std::string*> values = {&config.ISO, &config.ISOVERSION};
  for (const auto* list : {&config.Package, &config.Logo, &config.Driver, &config.Config}) {
    if (!*list) continue;
    for (const auto& element : **list) values.push_back(&element);
  }
  bool lineBreak = false, nul = false;
  for (const auto* value : values) {
    lineBreak = lineBreak || HasLineBreak(*value);
    // The build script reads the file with bash, which cannot hold a NUL byte.
    nul = nul || value->find('\0') != std::string::npos;
  }
  if (lineBreak) return Err("invalid build configuration: line break in a value");
  if (nul) return Err("invalid build configuration: NUL byte in a value");
  return {};
}

std::string formatBuildConfig(const BuildConfig& config) {
  // An empty ISO reads back as empty: it needs no quotes.
  std::string out = "ISO=" + (config.ISO.empty() ? "" : Stored(config.ISO)) + "\n";
  AppendList(out, "PACKAGE", config.Package);
  AppendList(out, "LOGO", config.Logo);
  AppendList(out, "DRIVER", config.Driver);
  AppendList(out, "CONFIG", config.Config);
  if (!config.ISOVERSION.empty()) out += "ISOVERSION=" + Stored(config.ISOVERSION) + "\n";
  return out;
}

BuildConfig parseBuildConfig(std::string_view content) {
  BuildConfig config;
  config.Package.emplace();
  config.Logo.emplace();
  config.Driver.emplace();
  config.Config.emplace();
  std::vector<std::string>* current = nullptr;

  size_t pos = 0;
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view raw =
        content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;

    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (!IsKeyLine(line)) {
      if (current) current->emplace_back(Unquoted(line));
      continue;
    }
    auto eq = line.find('=');
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    std::vector<std::string>* list = nullptr;
    if (key == "ISO") {
      config.ISO = Unquoted(value);
    } else if (key == "ISOVERSION") {
      config.ISOVERSION = Unquoted(value);
    } else if (key == "PACKAGE") {
      list = &*config.Package;
    } else if (key == "LOGO") {
      list = &*config.Logo;
    } else if (key == "DRIVER") {
      list = &*config.Driver;
    } else {
      list = &*config.Config;
    }
    current = nullptr;
    // An empty value ends the list; a quoted empty one is an element.
    if (list && !value.empty()) {
      list->emplace_back(Unquoted(value));
      current = list;
    }
  }
  return config;
}

Status writeBuildConfig(const std::string& path, const BuildConfig& config) {
  if (auto valid = validateBuildConfig(config); !valid) return valid;
  // Never truncated in place: the root script must read either the old file or the whole new one.
  return ReplaceFile(path, formatBuildConfig(config));
}

Result<BuildConfig> readBuildConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) return BuildConfig{};
    return Err(SystemError("open", path, error));
  }
  std::string content;
  int error = ReadAll(fd, content, std::numeric_limits<size_t>::max());
  ::close(fd);
  if (error) return Err(SystemError("read", path, error));
  return parseBuildConfig(content);
}

Status saveBuildConfig(const BuildConfig& config) {
  auto path = prepareBuildConfFolder();
  if (!path) return Err(path.error());
  return writeBuildConfig(*path, config);
}

Result<BuildConfig> loadBuildConfig() {
  const std::string path = buildConfPath();
  if (path.empty()) return Err(kNoConfigFolder);
  return readBuildConfig(path);
}

}  // namespace kestrimor
