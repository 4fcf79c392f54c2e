#pragma once
// Native file choosers, opened on the main thread for a waiting worker thread.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "common/result.h"
#include "common/shell.h"

namespace kestrimor::dialogs {

enum class Kind { kFile, kFiles, kDirectory };

// Blocks the calling worker thread until the user closes the dialog; a cancelled
// dialog answers an empty list. `parent` may be null.
Result<std::vector<std::string>> Run(Kind kind, const OpenDialogOptions& options, GtkWindow* parent);

// A filter pattern as GTK should match it: letters case-insensitive, and "*.*"
// meaning every file, as users of such dialogs expect.
std::string GtkPattern(const std::string& pattern);

}  // namespace kestrimor::dialogs
