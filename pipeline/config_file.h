#pragma once
// build.conf: the hand-over of the build choices to the build script.
#include <string>
#include <string_view>

#include "common/records.h"
#include "common/result.h"

namespace kestrimor {

// A line break inside a value would add lines to build.conf that the root script reads as
// keys of their own, and bash cannot hold a NUL byte; such a record is refused before
// anything is written.
Status validateBuildConfig(const BuildConfig& config);

// The exact bytes of build.conf for a record. Values are written as they are, except that
// one which would not read back unchanged is put inside double quotes.
std::string formatBuildConfig(const BuildConfig& config);
// The record read back from build.conf's content; never fails. A line is a key line only
// when the text before its first "=" is one of the six keys; any other line under a list
// key is an element of that list, other lines are ignored.
BuildConfig parseBuildConfig(std::string_view content);

// Validates, then replaces the file through a synced temporary file beside it and a rename
// (mode and owner kept, 0644 when new).
Status writeBuildConfig(const std::string& path, const BuildConfig& config);
// A missing file gives an empty record whose lists are absent.
Result<BuildConfig> readBuildConfig(const std::string& path);

// The same, at buildConfPath() (its folder made first when the layout keeps it apart).
Status saveBuildConfig(const BuildConfig& config);
Result<BuildConfig> loadBuildConfig();

}  // namespace kestrimor
