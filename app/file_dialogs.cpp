#include <filesystem>
#include <mutex>

#include "app/app.h"

namespace kestrimor {

namespace {

constexpr const char* kNoWindow = "window not ready";

const FileFilter kAllFiles{"All Files (*.*)", "*.*"};

OpenDialogOptions ImageFileDialog() {
  OpenDialogOptions options;
  options.title = "Select File";
  options.filters = {
      {"Image Files (*.iso, *.img, *.wic, *.tar.gz, *.tgz)", "*.iso;*.img;*.wic;*.tar.gz;*.tgz"}, kAllFiles};
  return options;
}

// Kinds are matched exactly: "Logo" gets the generic dialog.
OpenDialogOptions MultipleFilesDialog(const std::string& kind) {
  OpenDialogOptions options;
  if (kind == "logo") {
    options.title = "Select Logo Images";
    options.filters = {{"Image Files (*.png, *.jpg, *.bmp)", "*.png;*.jpg;*.jpeg;*.bmp"},
                       {"PNG Images (*.png)", "*.png"},
                       {"JPEG Images (*.jpg, *.jpeg)", "*.jpg;*.jpeg"},
                       {"BMP Images (*.bmp)", "*.bmp"},
                       kAllFiles};
  } else if (kind == "config") {
    options.title = "Select Extension Scripts";
    options.filters = {{"Shell Scripts (*.sh, *.run)", "*.sh;*.run"},
                       {"Shell Scripts (*.sh)", "*.sh"},
                       {"Executable Scripts (*.run)", "*.run"},
                       kAllFiles};
  } else if (kind == "driver") {
    options.title = "Select Driver Files";
    options.filters = {{"Kernel Modules (*.ko)", "*.ko"}, kAllFiles};
  } else if (kind == "package") {
    options.title = "Select Package Files";
    options.filters = {kAllFiles};
  } else {
    options.title = "Select Files";
    options.filters = {kAllFiles};
  }
  return options;
}

std::string ParentFolder(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

Result<std::string> App::SelectFile(const std::string& kind) {
  Shell* window = shell();
  if (window == nullptr) return Err(kNoWindow);
  OpenDialogOptions options = ImageFileDialog();
  {
    std::lock_guard lock(settingsMutex);
    if (auto it = lastSelectedPaths.find(kind); it != lastSelectedPaths.end())
      options.defaultDirectory = it->second;
  }
  // No lock while the dialog is open: it may stay open for minutes.
  auto chosen = window->OpenFileDialog(options);
  if (chosen && !chosen->empty()) {
    {
      std::lock_guard lock(settingsMutex);
      lastSelectedPaths[kind] = ParentFolder(*chosen);
    }
    // The choice stands even when the settings cannot be written.
    (void)saveSettings();
  }
  return chosen;
}

Result<std::vector<std::string>> App::SelectMultipleFiles(const std::string& kind) {
  Shell* window = shell();
  if (window == nullptr) return Err(kNoWindow);
  OpenDialogOptions options = MultipleFilesDialog(kind);
  {
    std::lock_guard lock(settingsMutex);
    if (auto it = lastSelectedPaths.find(kind); it != lastSelectedPaths.end())
      options.defaultDirectory = it->second;
  }
  auto chosen = window->OpenMultipleFilesDialog(options);
  if (!chosen) return chosen;
  if (chosen->empty()) return std::vector<std::string>{};
  {
    std::lock_guard lock(settingsMutex);
    lastSelectedPaths[kind] = ParentFolder(chosen->front());
  }
  (void)saveSettings();
  return chosen;
}

Result<std::string> App::SelectDirectory(const std::string&) {
  Shell* window = shell();
  if (window == nullptr) return Err(kNoWindow);
  OpenDialogOptions options;
  options.title = "Select Directory";
  return window->OpenDirectoryDialog(options);
}

}  // namespace kestrimor
