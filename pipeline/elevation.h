#pragma once
// The kept sudo password and the children that run as root through it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pipeline/process.h"

namespace kestrimor {

// A copy of the stored password ("" until a SetSudoPassword succeeded). Never log it, put
// it in an environment or on a command line: children get it only on standard input.
std::string storedSudoPassword();
// The stored password and one line feed: what `sudo -S` reads before the command starts.
std::string sudoPasswordLine();
bool hasStoredSudoPassword();

// Checks the password with `sudo -S -k whoami` and stores it when root answers.
Status verifyAndStoreSudoPassword(const std::string& password);

// `sudo -S bash <script> <extra...>` in the script's folder with the password on stdin; the
// environment and output are inherited unless the caller sets them.
ProcessSpec buildElevatedCommand(const std::string& scriptPath, const std::vector<std::string>& extraArgs);

// Whether this program runs as root, whether sudo is on PATH, and whether either holds.
nlohmann::ordered_json checkRootPermission();

}  // namespace kestrimor
