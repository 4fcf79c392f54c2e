/*
 * Opens files and folders on the desktop through GIO and the session bus. ShowFileInFolder asks
 * the file manager to show the file and, if that fails, opens its folder; OpenWithDefaultApp and
 * that fallback share LaunchUri. These calls block.
 */
#include "app/desktop_open.h"

#include <gio/gio.h>

#include <memory>

namespace kestrimor {

namespace {

constexpr int kCallTimeoutMs = 5000;

// Takes over the error: the message is copied before it is freed, so the caller must not use it
// again.
std::string TakeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Status LaunchUri(const std::string& path) {
  GError* error = nullptr;
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &error), g_free);
  if (!uri) return Err(TakeError(error));
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) return Err(TakeError(error));
  return {};
}

}  // namespace

Status ShowFileInFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return Err("not an absolute path: " + path);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    // Conversion errors are not collected, so error is still null, as GLib requires, when the bus
    // call receives it.
    std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr), g_free);
    if (uri) {
      const char* uris[] = {uri.get(), nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
      if (reply) {
        g_variant_unref(reply);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  }
  // May come from the connection or from the call; it is dropped because the fallback's result is
  // what counts.
  if (error) g_error_free(error);
  // No file manager on the bus: the folder alone is still one click closer than nothing.
  gchar* folder = g_path_get_dirname(path.c_str());
  Status opened = LaunchUri(folder);
  g_free(folder);
  return opened;
}

Status OpenWithDefaultApp(const std::string& path) {
  if (path.empty() || path.front() != '/') return Err("not an absolute path: " + path);
  return LaunchUri(path);
}

}  // namespace kestrimor
