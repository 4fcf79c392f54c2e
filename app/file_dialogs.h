#pragma once
// The page's file and folder choosers: titles and filters per kind, opened in the
// folder the same kind last chose in.
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/shell.h"

namespace kestrimor {

class Settings;

class FileDialogs {
 public:
  // `window` answers the window's Shell, or nullptr while there is none yet.
  FileDialogs(Settings& settings, std::function<Shell*()> window);

  Result<std::string> SelectFile(const std::string& kind);
  Result<std::vector<std::string>> SelectMultipleFiles(const std::string& kind);
  Result<std::string> SelectDirectory(const std::string& kind);

 private:
  Settings& settings_;
  std::function<Shell*()> window_;
};

}  // namespace kestrimor
