#pragma once
// Handing files to the desktop: the file manager with a file selected, or the file's own
// application.
#include <string>

#include "common/result.h"

namespace kestrimor {

// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems) to show the file
// selected; when none answers, opens the file's folder with the default application.
Status ShowFileInFolder(const std::string& path);

// Opens the file with the desktop's default application for it.
Status OpenWithDefaultApp(const std::string& path);

}  // namespace kestrimor
