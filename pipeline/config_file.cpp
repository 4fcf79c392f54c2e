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
    out += element;
    out += '\n';
  }
}

}  // namespace

Status validateBuildConfig(const BuildConfig& config) {
  bool bad = HasLineBreak(config.ISO) || HasLineBreak(config.ISOVERSION);
  for (const auto* list : {&config.Package, &config.Logo, &config.Driver, &config.Config}) {
    if (!*list) continue;
    for (const auto& element : **list) bad = bad || HasLineBreak(element);
  }
  if (bad) return Err("invalid build configuration: line break in a value");
  return {};
}

std::string formatBuildConfig(const BuildConfig& config) {
  std::string out = "ISO=" + config.ISO + "\n";
  AppendList(out, "PACKAGE", config.Package);
  AppendList(out, "LOGO", config.Logo);
  AppendList(out, "DRIVER", config.Driver);
  AppendList(out, "CONFIG", config.Config);
  if (!config.ISOVERSION.empty()) out += "ISOVERSION=" + config.ISOVERSION + "\n";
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
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (current) current->emplace_back(line);
      continue;
    }
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    std::vector<std::string>* list = nullptr;
    if (key == "ISO") {
      config.ISO = value;
    } else if (key == "ISOVERSION") {
      config.ISOVERSION = value;
    } else if (key == "PACKAGE") {
      list = &*config.Package;
    } else if (key == "LOGO") {
      list = &*config.Logo;
    } else if (key == "DRIVER") {
      list = &*config.Driver;
    } else if (key == "CONFIG") {
      list = &*config.Config;
    }
    current = nullptr;
    if (list && !value.empty()) {
      list->emplace_back(value);
      current = list;
    }
  }
  return config;
}

Status writeBuildConfig(const std::string& path, const BuildConfig& config) {
  if (auto valid = validateBuildConfig(config); !valid) return valid;
  // Truncated in place: the folder may be read-only while the file itself is writable.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(SystemError("open", path, errno));
  if (int error = WriteAll(fd, formatBuildConfig(config))) {
    ::close(fd);
    return Err(SystemError("write", path, error));
  }
  if (::close(fd) != 0) return Err(SystemError("close", path, errno));
  return {};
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
