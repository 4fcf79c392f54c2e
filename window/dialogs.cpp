/*
 * Lets a worker thread ask for a file chooser and wait for the answer, while the GTK work happens
 * on the main thread. Run puts a Request on its own stack, hands its address to OpenOnMainThread
 * and sleeps. The dialog's response handler collects the paths and wakes it through Finish, after
 * which the main thread must not touch the Request again.
 */
#include "window/dialogs.h"

#include <cctype>
#include <condition_variable>
#include <mutex>

namespace kestrimor::dialogs {

namespace {

struct Request {
  Kind kind;
  OpenDialogOptions options;
  GtkWindow* parent;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<std::string> paths;
};

void Finish(Request* request, std::vector<std::string> paths) {
  std::lock_guard lock(request->mutex);
  request->paths = std::move(paths);
  request->finished = true;
  // Notifying while the lock is held matters: the waiter cannot return and destroy the condition
  // variable before this call is done.
  request->done.notify_all();
}

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<Request*>(data);
  std::vector<std::string> paths;
  // Any other response, such as Cancel or closing the dialog, leaves the list empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
    }
    g_slist_free_full(files, g_free);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  Finish(request, std::move(paths));
}

void AddFilter(GtkFileChooser* chooser, const FileFilter& filter) {
  GtkFileFilter* gtkFilter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtkFilter, filter.displayName.c_str());
  size_t start = 0;
  // With "*.iso; *.img" the pieces are "*.iso" and " *.img"; the space is trimmed, since a glob
  // would match it literally. A trailing ';' gives one empty piece, which is skipped.
  while (start <= filter.pattern.size()) {
    size_t end = filter.pattern.find(';', start);
    if (end == std::string::npos) end = filter.pattern.size();
    std::string piece = filter.pattern.substr(start, end - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.erase(0, 1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
    if (!piece.empty()) gtk_file_filter_add_pattern(gtkFilter, GtkPattern(piece).c_str());
    start = end + 1;
  }
  gtk_file_chooser_add_filter(chooser, gtkFilter);  // takes the floating reference
}

gboolean OpenOnMainThread(gpointer data) {
  auto* request = static_cast<Request*>(data);
  const OpenDialogOptions& options = request->options;
  const bool folder = request->kind == Kind::kDirectory;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      options.title.empty() ? nullptr : options.title.c_str(), request->parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request->kind == Kind::kFiles);
  gtk_file_chooser_set_show_hidden(chooser, options.showHiddenFiles);
  gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories);
  if (!options.defaultDirectory.empty()) {
    gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
  }
  if (!options.defaultFilename.empty() && !folder) {
    std::string path = options.defaultFilename;
    // A relative name is joined to the default directory: "disk.img" with "/data" becomes
    // "/data/disk.img".
    if (!g_path_is_absolute(path.c_str()) && !options.defaultDirectory.empty()) {
      path = options.defaultDirectory + "/" + path;
    }
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  for (const FileFilter& filter : options.filters) AddFilter(chooser, filter);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Answered from the response signal rather than gtk_dialog_run, so several dialogs
  // can be open at once without nesting main loops inside each other.
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), request);
  gtk_widget_show(dialog);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string GtkPattern(const std::string& pattern) {
  // As a glob, "*.*" would need a dot in the name and so hide files such as "README".
  if (pattern == "*.*") return "*";
  std::string out;
  for (char c : pattern) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Only ASCII letters become pairs, so "*.Iso" turns into "*.[iI][sS][oO]"; bytes of multi-byte
    // UTF-8 characters pass through unsplit.
    if (std::isalpha(u) && u < 0x80) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::vector<std::string>> Run(Kind kind, const OpenDialogOptions& options, GtkWindow* parent) {
  // The thread that runs the main loop would wait here for a dialog that only it can serve, and
  // hang.
  if (g_main_context_is_owner(g_main_context_default())) {
    return Err("file dialogs must be opened from a worker thread");
  }
  Request request{kind, options, parent, {}, {}, false, {}};
  g_main_context_invoke(nullptr, OpenOnMainThread, &request);
  std::unique_lock lock(request.mutex);
  // The predicate also covers an answer that arrives before the wait begins.
  request.done.wait(lock, [&] { return request.finished; });
  return std::move(request.paths);
}

}  // namespace kestrimor::dialogs
