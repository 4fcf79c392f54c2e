#pragma once
// The one seam between the core and the window: events out, native dialogs in.
// A fake of this interface drives every core test without a display.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/build_events.h"
#include "common/result.h"

namespace kestrimor {

struct FileFilter {
  std::string displayName;
  std::string pattern;  // globs joined with ';'
};

struct OpenDialogOptions {
  std::string defaultDirectory;
  std::string defaultFilename;
  std::string title;
  std::vector<FileFilter> filters;
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
  bool resolvesAliases = false;
  bool treatPackagesAsDirectories = false;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Safe from any thread; events reach the page in the order they were emitted.
  virtual void Emit(const std::string& event, const nlohmann::json& data) = 0;
  // Whether an event of this name would reach anyone: a sender of many may skip the rest.
  virtual bool Listens(const std::string& event) const {
    (void)event;
    return true;
  }
  // A build ended (after its "build:complete" event was emitted): the window tells a user who
  // is looking elsewhere. Safe from any thread.
  virtual void BuildFinished(const BuildOutcome& outcome) { (void)outcome; }
  // Each blocks the calling (worker) thread while the dialog is open.
  // A cancelled dialog answers "" / an empty list, never an error.
  virtual Result<std::string> OpenFileDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) = 0;
};

}  // namespace kestrimor
