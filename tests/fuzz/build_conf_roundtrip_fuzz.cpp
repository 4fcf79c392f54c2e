// Any record without line breaks (or NUL bytes) that the writer takes comes back from
// the reader unchanged. The input is split into values at 0x01 bytes; the first byte of
// each value picks where it goes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/config_file.h"

using namespace kestrimor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  BuildConfig config;
  config.Package.emplace();
  config.Logo.emplace();
  config.Driver.emplace();
  config.Config.emplace();
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\x01', pos);
    if (end == std::string_view::npos) end = input.size();
    std::string_view piece = input.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    std::string value(piece.substr(1));
    switch (static_cast<unsigned char>(piece[0]) % 6) {
      case 0:
        config.ISO = value;
        break;
      case 1:
        config.ISOVERSION = value;
        break;
      case 2:
        config.Package->push_back(value);
        break;
      case 3:
        config.Logo->push_back(value);
        break;
      case 4:
        config.Driver->push_back(value);
        break;
      default:
        config.Config->push_back(value);
        break;
    }
  }
  if (!validateBuildConfig(config)) {
    // Refused only for what cannot be stored.
    if (input.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) std::abort();
    return 0;
  }
  const std::string bytes = formatBuildConfig(config);
  if (parseBuildConfig(bytes) != config) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::abort();
  }
  return 0;
}
