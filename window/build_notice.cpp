/*
 * Turns the end of a build into a desktop notification whose activation runs a caller's callback.
 * Send stores the callback first, then obtains a registered GApplication and posts the notice; a
 * later click reaches the callback through an application action. The callback slot is shared
 * without a lock, so Send and the click belong on the main thread.
 */
#include "window/build_notice.h"

#include <gio/gio.h>

#include <cstdio>

namespace kestrimor::notice {

namespace {

constexpr const char* kRaiseAction = "raise-window";
// With a fixed id, a later notice replaces the earlier one instead of piling up beside it.
constexpr const char* kNoticeId = "build-outcome";

std::function<void()>& RaiseHandler() {
  static std::function<void()> handler;
  return handler;
}

void OnRaise(GSimpleAction*, GVariant*, gpointer) {
  if (RaiseHandler()) RaiseHandler()();
}

// The window may run without a GApplication; notifications need one on the bus.
GApplication* Application() {
  GApplication* app = g_application_get_default();
  if (!app) {
    app = g_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
    g_application_set_default(app);  // kept for the rest of the run
  }
  // The application outlives one Send, so this lookup keeps later calls from adding the action
  // again.
  if (!g_action_map_lookup_action(G_ACTION_MAP(app), kRaiseAction)) {
    GSimpleAction* action = g_simple_action_new(kRaiseAction, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(OnRaise), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
  }
  if (!g_application_get_is_registered(app)) {
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      std::fprintf(stderr, "[Window] notifications unavailable: %s\n", error ? error->message : "?");
      if (error) g_error_free(error);
      return nullptr;
    }
  }
  return app;
}

}  // namespace

Notice ForOutcome(const BuildOutcome& outcome) {
  switch (outcome.result) {
    case BuildResult::kCancelled:
      return {"Kestrimor: build cancelled", outcome.message};
    case BuildResult::kSucceeded:
      return {"Kestrimor: build succeeded",
              outcome.outputImage.empty() ? "The image is ready." : outcome.outputImage};
    case BuildResult::kFailed:
      break;
  }
  return {"Kestrimor: build failed", outcome.message};
}

void Send(const Notice& notice, std::function<void()> raise) {
  RaiseHandler() = std::move(raise);
  GApplication* app = Application();
  if (!app) return;
  GNotification* n = g_notification_new(notice.title.c_str());
  if (!notice.body.empty()) g_notification_set_body(n, notice.body.c_str());
  // The "app." prefix selects the application's action group: "app.raise-window" reaches the
  // action added as plain "raise-window".
  g_notification_set_default_action(n, (std::string("app.") + kRaiseAction).c_str());
  g_application_send_notification(app, kNoticeId, n);
  g_object_unref(n);
}

}  // namespace kestrimor::notice
