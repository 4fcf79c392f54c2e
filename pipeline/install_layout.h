#pragma once
// Where the program's files lie. The files that ship with it lie beside the real
// executable, as in out/kestrimor, out/shell/main.sh. build.conf lies beside it too in a
// build tree; an installed program never writes into its own folder and keeps build.conf in
// the user's configuration folder instead.
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrimor {

enum class Layout { kBuildTree, kInstalled };

// Fixed when the program is built (the CMake option KESTRIMOR_INSTALLED_LAYOUT).
#if defined(KESTRIMOR_INSTALLED_LAYOUT) && KESTRIMOR_INSTALLED_LAYOUT
inline constexpr Layout kLayout = Layout::kInstalled;
#else
inline constexpr Layout kLayout = Layout::kBuildTree;
#endif

// The running program's real path (symbolic links resolved), if the system tells it.
std::optional<std::string> executablePath();

// `relative` inside the folder of `exePath`; unchanged without a known executable path.
std::string pathBeside(const std::optional<std::string>& exePath, const std::string& relative);
// The same for the running program.
std::string installedPath(const std::string& relative);

// build.conf in a layout; "" when the installed layout has no configuration folder.
std::string buildConfPathFor(Layout layout, const std::optional<std::string>& exePath,
                             const std::optional<std::string>& configDir);

// Why an installed program has no place for build.conf.
inline constexpr const char* kNoConfigFolder = "no configuration folder for build.conf: HOME is not set";

// The build script, shell/main.sh.
std::string buildScriptPath();
// The hand-over file of the build choices, build.conf ("" when it has no place).
std::string buildConfPath();

// Makes the folder that holds build.conf in the installed layout (0700, missing parents
// too; an existing folder is left as it is) and answers build.conf's path. Beside the
// executable there is nothing to make.
Result<std::string> prepareBuildConfFolder();
Result<std::string> prepareBuildConfFolderFor(Layout layout, const std::optional<std::string>& exePath,
                                              const std::optional<std::string>& configDir);

// The arguments of a run of the build script. An installed program names its build.conf
// first (`--config <path>`); the script otherwise reads the one beside its own folder.
std::vector<std::string> buildScriptArgs(Layout layout, const std::string& confPath,
                                         const std::vector<std::string>& args);
std::vector<std::string> buildScriptArgs(const std::vector<std::string>& args);

}  // namespace kestrimor
