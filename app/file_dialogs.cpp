/*
 * Opens the desktop's file and folder choosers through the window's Shell. The two file choosers
 * start in the folder that Settings holds for the kind, and after a choice they store the chosen
 * file's parent folder there, which also saves the settings. The shell is asked for at the start
 * of each call, and a null answer ends the call with an error.
 */
#include "app/file_dialogs.h"

#include <filesystem>

#include "app/settings.h"

namespace kestrimor {

namespace {

constexpr const char* kNoWindow = "window not ready";

const FileFilter kAllFiles{"All Files (*.*)", "*.*"};

// The title and filters are the same for whatever kind SelectFile is given; there the kind only
// picks the remembered folder.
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

// Gives "/home/u" for "/home/u/a.iso", and "" for a bare file name.
std::string ParentFolder(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

FileDialogs::FileDialogs(Settings& settings, std::function<Shell*()> window)
    : settings_(settings), window_(std::move(window)) {}

Result<std::string> FileDialogs::SelectFile(const std::string& kind) {
  Shell* window = window_();
  if (window == nullptr) return Err(kNoWindow);
  OpenDialogOptions options = ImageFileDialog();
  // A kind with no remembered folder gives "" here.
  options.defaultDirectory = settings_.FolderFor(kind);
  // No lock while the dialog is open: it may stay open for minutes.
  auto chosen = window->OpenFileDialog(options);
  // The choice stands even when the settings cannot be written.
  if (chosen && !chosen->empty()) (void)settings_.RememberFolder(kind, ParentFolder(*chosen));
  return chosen;
}

Result<std::vector<std::string>> FileDialogs::SelectMultipleFiles(const std::string& kind) {
  Shell* window = window_();
  if (window == nullptr) return Err(kNoWindow);
  OpenDialogOptions options = MultipleFilesDialog(kind);
  options.defaultDirectory = settings_.FolderFor(kind);
  auto chosen = window->OpenMultipleFilesDialog(options);
  if (!chosen) return chosen;
  // An empty list must leave here: front() below needs an element, and the remembered folder stays
  // as it was.
  if (chosen->empty()) return std::vector<std::string>{};
  (void)settings_.RememberFolder(kind, ParentFolder(chosen->front()));
  return chosen;
}

// The kind is unnamed because nothing here depends on it: no folder is looked up before the dialog
// or remembered after it.
Result<std::string> FileDialogs::SelectDirectory(const std::string&) {
  Shell* window = window_();
  if (window == nullptr) return Err(kNoWindow);
  OpenDialogOptions options;
  options.title = "Select Directory";
  return window->OpenDirectoryDialog(options);
}

}  // namespace kestrimor
