#include "pipeline/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "app/app.h"

namespace kestrimor {
namespace {

std::string SysError(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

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

// Length of the white-space character that starts at s[i], or 0. Besides the ASCII set this
// knows the Unicode spaces (NEL, NBSP and the Zs/Zl/Zp characters) in UTF-8.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)
      return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Same as SpaceAt for the character that ends just before s[end].
size_t SpaceBefore(std::string_view s, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return SpaceAt(s, start) == end - start ? end - start : 0;
}

std::string_view Trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> executablePath() {
  std::array<char, PATH_MAX + 1> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string configPathBeside(const std::optional<std::string>& exePath, const std::string& name) {
  if (!exePath) return name;
  auto slash = exePath->rfind('/');
  if (slash == std::string::npos) return name;
  std::string dir = exePath->substr(0, slash);
  if (dir.empty()) dir = "/";
  if (dir.back() != '/') dir += '/';
  if (name == "main.sh") return dir + "shell/main.sh";
  return dir + name;
}

std::string getConfigPath(const std::string& name) { return configPathBeside(executablePath(), name); }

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

    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (current) current->emplace_back(line);
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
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
  const std::string content = formatBuildConfig(config);
  // Truncated in place: the folder may be read-only while the file itself is writable.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err("open " + path + ": " + SysError(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err("write " + path + ": " + SysError(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err("close " + path + ": " + SysError(errno));
  return {};
}

Result<BuildConfig> readBuildConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return BuildConfig{};
    return Err("open " + path + ": " + SysError(err));
  }
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err("read " + path + ": " + SysError(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parseBuildConfig(content);
}

Status saveBuildConfig(const BuildConfig& config) {
  return writeBuildConfig(getConfigPath("build.conf"), config);
}

Result<BuildConfig> App::LoadConfig() { return readBuildConfig(getConfigPath("build.conf")); }

Status App::SaveConfig(const BuildConfig& config) { return saveBuildConfig(config); }

}  // namespace kestrimor
