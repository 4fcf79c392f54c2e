/*
 * Builds error texts from errno values.
 */
#include "common/system_error.h"

#include <string.h>

namespace kestrimor {

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU form answers a pointer that need not be `buffer`, so its result is used.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string SystemError(const std::string& operation, const std::string& path, int error) {
  return operation + " " + path + ": " + SystemErrorText(error);
}

}  // namespace kestrimor
