#pragma once
// Where the files that ship with the program lie: beside the real executable, as in
// out/kestrimor, out/shell/main.sh, out/build.conf.
#include <optional>
#include <string>

namespace kestrimor {

// The running program's real path (symbolic links resolved), if the system tells it.
std::optional<std::string> executablePath();

// `relative` inside the folder of `exePath`; unchanged without a known executable path.
std::string pathBeside(const std::optional<std::string>& exePath, const std::string& relative);
// The same for the running program.
std::string installedPath(const std::string& relative);

// The build script, shell/main.sh.
std::string buildScriptPath();
// The hand-over file of the build choices, build.conf.
std::string buildConfPath();

}  // namespace kestrimor
