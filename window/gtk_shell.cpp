#include "window/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrimor_version.h"
#include "window/asset_scheme.h"
#include "window/bridge.h"
#include "window/build_notice.h"
#include "window/dialogs.h"

extern "C" void kestrimor_frontend_register_resource(void);
extern "C" void kestrimor_icons_register_resource(void);

namespace kestrimor {

namespace {

std::atomic<DeliveryMode> gDeliveryMode{DeliveryMode::kBatched};
std::atomic<size_t> gEvaluations{0};

bool AutomationRequested() {
  const char* value = std::getenv("KESTRIMOR_AUTOMATION");
  return value && std::strcmp(value, "1") == 0;
}

// Runs `work` on a thread of its own, so no call ever waits behind another.
bool RunDetached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

class WindowShell final : public Shell {
 public:
  WindowShell(const WindowOptions& options, const ShellTuning& tuning) : options_(options), tuning_(tuning) {}

  Status Start();

  void Emit(const std::string& event, const nlohmann::json& data) override {
    if (queue_.PushEvent(event, bridge::EncodeValue(data))) Wake();
  }

  bool Listens(const std::string& event) const override {
    std::lock_guard lock(listenMutex_);
    return std::find(listened_.begin(), listened_.end(), event) != listened_.end();
  }

  // The core reports every end; only a user looking elsewhere is told by the desktop.
  void BuildFinished(const BuildOutcome& outcome) override {
    struct Pending {
      WindowShell* self;
      notice::Notice notice;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          GtkWindow* window = GTK_WINDOW(pending->self->window_);
          if (window && !gtk_window_is_active(window))
            notice::Send(pending->notice, [window] { gtk_window_present(window); });
          delete pending;
          return G_SOURCE_REMOVE;
        },
        new Pending{this, notice::ForOutcome(outcome)});
  }

  Result<std::string> OpenFileDialog(const OpenDialogOptions& options) override {
    auto paths = dialogs::Run(dialogs::Kind::kFile, options, reinterpret_cast<GtkWindow*>(window_));
    if (!paths) return Err(paths.error());
    return paths->empty() ? std::string() : paths->front();
  }

  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& options) override {
    return dialogs::Run(dialogs::Kind::kFiles, options, reinterpret_cast<GtkWindow*>(window_));
  }

  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& options) override {
    auto paths = dialogs::Run(dialogs::Kind::kDirectory, options, reinterpret_cast<GtkWindow*>(window_));
    if (!paths) return Err(paths.error());
    return paths->empty() ? std::string() : paths->front();
  }

 private:
  void Reply(long long id, const CallResult& result) {
    if (queue_.PushReply(bridge::EncodeReply(id, result))) Wake();
  }

  void Wake() { g_idle_add(&WindowShell::OnWake, this); }

  // ---- main thread from here on ----
  static gboolean OnWake(gpointer self) {
    static_cast<WindowShell*>(self)->Drain();
    return G_SOURCE_REMOVE;
  }

  // Hands the page what is queued in bounded batches, a few at a time: a flood of events
  // waits here instead of piling up in the web process, and no single call keeps the page
  // from drawing for long. More than one, so an answer the page waits for does not also wait
  // for the page to take an earlier batch while it draws a frame (about one frame a call).
  static constexpr int kMaxInFlight = 3;
  void Drain() {
    if (!pageReady_) return;
    if (gDeliveryMode.load() == DeliveryMode::kPerItem) {
      for (std::string batch = queue_.TakeOne(); !batch.empty(); batch = queue_.TakeOne()) {
        gEvaluations.fetch_add(1, std::memory_order_relaxed);
        const std::string script = bridge::DeliveryScript(batch);
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
      return;
    }
    if (inFlight_ >= kMaxInFlight) return;
    std::string batch = queue_.TakeBatch(tuning_.maxBatchBytes);
    if (batch.empty()) return;
    ++inFlight_;
    gEvaluations.fetch_add(1, std::memory_order_relaxed);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // The items are encoded with invalid bytes replaced; a GVariant string must be UTF-8.
    GVariant* items =
        g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)
            ? g_variant_new_string(batch.c_str())
            : g_variant_new_take_string(g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size())));
    g_variant_dict_insert_value(&arguments, "items", items);
    webkit_web_view_call_async_javascript_function(view_, bridge::kDeliveryFunctionBody, -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
                                                   &WindowShell::OnDelivered, this);
  }

  static void OnDelivered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
      std::fprintf(stderr, "[Window] delivery to the page failed: %s\n", error->message);
      g_error_free(error);
    }
    --self->inFlight_;
    self->Drain();
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    // Only the built-in page may call into the program.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (!uri || !g_str_has_prefix(uri, assets::kRootUri)) return;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    bridge::PageMessage message = bridge::ParsePageMessage(text ? text : "");
    g_free(text);
    if (message.kind == bridge::PageMessage::kReady) {
      self->pageReady_ = true;
      self->Drain();
    } else if (message.kind == bridge::PageMessage::kCall) {
      self->Call(message.id, std::move(message.method), std::move(message.args));
    } else if (message.kind == bridge::PageMessage::kListen) {
      std::lock_guard lock(self->listenMutex_);
      self->listened_.push_back(std::move(message.method));
    }
  }

  void Call(long long id, std::string method, nlohmann::json args) {
    bool started = RunDetached(
        [this, id, method, args = std::move(args)] { Reply(id, Dispatch(options_.bindings, method, args)); });
    if (!started) Reply(id, Err("cannot start a task for " + method));
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document gets a new bridge; queued items wait until it says it is ready.
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* self = static_cast<WindowShell*>(data);
    self->pageReady_ = false;
    std::lock_guard lock(self->listenMutex_);
    self->listened_.clear();
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return TRUE;
  }

  static void OnPageClose(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<WindowShell*>(data)->window_);
  }

  static void OnDestroy(GtkWidget*, gpointer) {
    // Closing the window ends the run at once; worker threads and a running build are
    // left as they are, and no static destructor runs under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }

  static gboolean OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    std::fprintf(stderr, "[Window] web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
    return FALSE;
  }

  static WebKitWebView* OnAutomationCreateWebView(WebKitAutomationSession*, gpointer data) {
    return static_cast<WindowShell*>(data)->view_;
  }

  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Kestrimor");
    webkit_application_info_set_version(info, KESTRIMOR_VERSION_MAJOR, KESTRIMOR_VERSION_MINOR,
                                        KESTRIMOR_VERSION_MICRO);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateWebView), data);
  }

  WindowOptions options_;
  ShellTuning tuning_;
  bridge::DeliveryQueue queue_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool pageReady_ = false;  // main thread only
  int inFlight_ = 0;        // main thread only
  // The events the current page has listeners for, as its bridge reported them.
  mutable std::mutex listenMutex_;
  std::vector<std::string> listened_;
};

Status WindowShell::Start() {
  const bool automation = AutomationRequested();

  // Website data (local storage above all) lives in the user's data folder.
  std::string dataDir = std::string(g_get_user_data_dir()) + "/kestrimor";
  std::string cacheDir = dataDir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  assets::Register(context);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> names;
  names.reserve(options_.bindings.size());
  for (const Binding& binding : options_.bindings) names.push_back(binding.name);
  const std::string pageScript = bridge::PageScript(names);
  const std::string allowed = std::string(assets::kScheme) + "://*/*";
  const char* allowList[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, (std::string("script-message-received::") + bridge::kMessageHandler).c_str(),
                   G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, bridge::kMessageHandler);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-access-clipboard", TRUE,
               "enable-write-console-messages-to-stdout", automation ? TRUE : FALSE, nullptr);
  // One small page draws as fast in software, and the GL compositor's buffers and contexts
  // cost the web process some 90 MB (on machines without a GPU, a software GL besides).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);  // the view keeps it

  const Rgba& bg = options_.background;
  GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  gtk_drag_dest_unset(GTK_WIDGET(view_));  // no dropping files into the page
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "close", G_CALLBACK(OnPageClose), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options_.title.c_str());
  gtk_window_set_default_size(window, options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), nullptr);

  if (tuning_.pageHtml.empty()) {
    webkit_web_view_load_uri(view_, assets::kRootUri);
  } else {
    webkit_web_view_load_html(view_, tuning_.pageHtml.c_str(), assets::kRootUri);
  }
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  if (options_.onStartup) {
    auto hook = options_.onStartup;
    if (!RunDetached([hook, this] { hook(this); })) return Err("cannot start the start-up task");
  }
  return {};
}

}  // namespace

void SetDeliveryMode(DeliveryMode mode) { gDeliveryMode.store(mode); }

size_t DeliveryEvaluations() { return gEvaluations.load(); }

Status RunShell(const WindowOptions& options, const ShellTuning& tuning) {
  // The window's class and application id are the desktop entry's name, so the desktop
  // shows the window under the entry and with its icon. The name must be set before GTK
  // starts, the class after (GTK's start-up derives a capitalised one from the name).
  g_set_prgname(KESTRIMOR_APP_ID);
  g_set_application_name(options.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Err(std::string("cannot open display") + (display && *display ? std::string(" ") + display : ""));
  }
  gdk_set_program_class(KESTRIMOR_APP_ID);
  kestrimor_frontend_register_resource();
  // The embedded icon serves a build tree; an installed one is in the hicolor theme as well.
  kestrimor_icons_register_resource();
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), KESTRIMOR_ICON_RESOURCE_PATH);
  // Pixels straight from the embedded copy: a lookup by name finds nothing where no hicolor
  // theme index is installed, and the window would go without an icon.
  GList* icons = nullptr;
  for (const char* size : {"48", "128", "256"}) {
    const std::string path =
        std::string(KESTRIMOR_ICON_RESOURCE_PATH "/") + size + "x" + size + "/apps/" KESTRIMOR_APP_ID ".png";
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr))
      icons = g_list_append(icons, icon);
  }
  if (icons) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  } else {
    gtk_window_set_default_icon_name(KESTRIMOR_APP_ID);
  }
  // Lives until the process ends: worker threads may still hold it at exit.
  auto* shell = new WindowShell(options, tuning);
  if (auto started = shell->Start(); !started) return started;
  gtk_main();
  return {};
}

}  // namespace kestrimor
