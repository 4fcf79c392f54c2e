#pragma once
// The children that run as root through sudo, and the checks of sudo itself.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pipeline/process/child_process.h"

namespace kestrimor {

// `sudo -v` in this process's group with the standard streams inherited: sudo reads the
// password from the terminal itself, never echoed and never seen by this program.
Status authenticateSudo();
// `sudo -n -v`: keeps the cached credentials alive through a long build, so its cleanup run
// and force stop still get past sudo without asking.
Status refreshSudoCredentials();

// Checks the password with `sudo -S -k -p <prompt> -- whoami` and stores it when root answers.
Status verifyAndStoreSudoPassword(const std::string& password);

// `sudo -S -k -p <prompt> -- sh -c 'exec "$@" </dev/null' sh <program> <args...>`: sudo gets
// the stored password only once it has shown the prompt, unique to this call, and forgets any
// earlier success (-k), so it asks every time a password is needed at all. The command itself
// reads nothing from the program (end of file at once). Under SudoAuth::kSudoAsks the same
// without the password: `sudo -n -- sh -c ...`, with an empty standard input.
ProcessSpec buildElevatedProgram(const std::string& program, const std::vector<std::string>& args);

// buildElevatedProgram of `bash <script> <extra...>` in the script's folder; the environment
// and output are inherited unless the caller sets them.
ProcessSpec buildElevatedCommand(const std::string& scriptPath, const std::vector<std::string>& extraArgs);

// A password prompt no program's output will contain by chance.
std::string uniqueSudoPrompt();

// Whether this program runs as root, whether sudo is on PATH, and whether either holds.
nlohmann::ordered_json checkRootPermission();

}  // namespace kestrimor
