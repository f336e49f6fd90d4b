/*
 * Hosts the daemon's dashboard in a WebKit view inside a GTK window, with an opaque cover on top
 * that shows "starting" or the failure and fades once a page has loaded. StartService runs the
 * daemon's start on a worker thread and returns to the main loop in OnStartDone, which loads the
 * dashboard or shows the failure; the load handlers then fade the cover, deliver a tab asked for
 * early, or let LoadFailures choose between ignoring, restarting and giving up. Navigation policy
 * keeps local addresses in this one view and sends every other address to the desktop's opener.
 * Messages from the injected script drive window dragging and the theme, and the window size and
 * theme persist in the host's defaults.
 */
#include "Halvora/ui/main_window.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Halvora/model/navigation.h"
#include "Halvora/ui/injected_script.h"
#include "base/files.h"
#include "base/log.h"
#include "macos/opener.h"

namespace halvora::app {
namespace {

// SaveSize stores {width, height} under this key and the constructor reads it back.
constexpr char kWindowSizeKey[] = "windowSize";

// Holds a GObject reference for the life of a scope.
struct GUnref {
  // Null is tolerated, so a failed creation leaves nothing to release.
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GUnref>;

// *is_string lets the caller tell a non-string message from an empty string, since both return "".
std::string JsString(WebKitJavascriptResult* result, bool* is_string) {
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  *is_string = jsc_value_is_string(v);
  if (!*is_string) return "";
  gchar* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Anything but a boolean becomes JSON null, which DragFromMessage then interprets.
nlohmann::json JsBool(WebKitJavascriptResult* result) {
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_boolean(v)) return nullptr;
  return static_cast<bool>(jsc_value_to_boolean(v));
}

// GNOME's choice for a double click on a title bar; "toggle-maximize" when
// the desktop has no such setting.
std::string TitlebarDoubleClickSetting() {
  // Without a schema source or the GNOME schema, GSettings is never opened, so desktops lacking it
  // get the default.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return "toggle-maximize";
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.wm.preferences", TRUE);
  if (!schema) return "toggle-maximize";
  std::string value = "toggle-maximize";
  // The key is checked first because reading a key the schema lacks is an error in GSettings.
  if (g_settings_schema_has_key(schema, "action-double-click-titlebar")) {
    GRef<GSettings> settings(g_settings_new_full(schema, nullptr, nullptr));
    gchar* v = g_settings_get_string(settings.get(), "action-double-click-titlebar");
    if (v) value = v;
    g_free(v);
  }
  // The lookup's schema reference is released here; the GSettings object is released by its GRef.
  g_settings_schema_unref(schema);
  return value;
}

// leaf is placed under "halvora/" inside base.
std::string UserDir(const char* base, const char* leaf) { return base::JoinPath(base, std::string("halvora/") + leaf); }

}  // namespace

MainWindow::MainWindow(GtkApplication* app, DaemonHost& host, AppPaths paths, SharedServiceState& service)
    : host_(host), service_(service), paths_(std::move(paths)) {
  // The page's data (local storage: the theme, the sound switch) lives on
  // between runs in the app's own folders.
  GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", UserDir(g_get_user_data_dir(), "webview").c_str(), "base-cache-directory",
      UserDir(g_get_user_cache_dir(), "webview").c_str(), nullptr));
  // These references end with the constructor; the view takes its own through its construction
  // properties.
  GRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // Injected at document start into the top frame only, so it runs before the page's own scripts
  // on every load.
  WebKitUserScript* script =
      webkit_user_script_new(kInjectedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  // The detail after "::" matches the handler name registered below, which the page posts to as
  // window.webkit.messageHandlers.drag and .theme.
  g_signal_connect(content.get(), "script-message-received::drag", G_CALLBACK(OnDragMessage), this);
  g_signal_connect(content.get(), "script-message-received::theme", G_CALLBACK(OnThemeMessage), this);
  webkit_user_content_manager_register_script_message_handler(content.get(), "drag");
  webkit_user_content_manager_register_script_message_handler(content.get(), "theme");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                       content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Lets the page play sounds without first waiting for a click.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // The page's console goes to the app's standard output, where a developer
  // (and the window's test) can read it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#ifdef NDEBUG
  // The web inspector is available only in builds without NDEBUG.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // A swipe cannot move the view back off the dashboard.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page may call window.open outside a click (after a request it
  // awaited); the address is then opened as a link would be.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Zoom scales the whole page, not only its text.
  webkit_settings_set_zoom_text_only(settings, FALSE);
  GdkRGBA clear = {0, 0, 0, 0};
  // A transparent background: the view paints nothing of its own beneath the page.
  webkit_web_view_set_background_color(view_, &clear);

  // Each handler is a static member that gets this object as its user data.
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
  // Presses in the page's header move or maximise the window, as a title bar would.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnButtonPress), this);

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, "Halvora");
  // A saved size is used only when both values are integers, and each is raised to its minimum;
  // otherwise the defaults stand.
  int width = kWindowWidth, height = kWindowHeight;
  if (auto size = host_.defaults.Value(kWindowSizeKey); size.is_object()) {
    auto w = size.find("width"), h = size.find("height");
    if (w != size.end() && w->is_number_integer() && h != size.end() && h->is_number_integer()) {
      width = std::max(w->get<int>(), kWindowMinWidth);
      height = std::max(h->get<int>(), kWindowMinHeight);
    }
  }
  gtk_window_set_default_size(window_, width, height);
  GdkGeometry geometry{};
  geometry.min_width = kWindowMinWidth;
  geometry.min_height = kWindowMinHeight;
  // The minimum size also binds the user's resizing, not only the first size.
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // A title bar of no height: the window keeps its client-side frame and
  // the page's own header is its top.
  GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(no_titlebar, -1, 0);
  gtk_window_set_titlebar(window_, no_titlebar);
  // Closing hides the window instead of destroying it (see OnDelete).
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  // BuildOverlay needs window_ to exist already, since it makes the retry button the window's
  // default.
  BuildOverlay(overlay);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // Showing everything and then hiding the buttons leaves the cover in its starting state; reason_
  // stays hidden because it is marked no-show-all.
  gtk_widget_show_all(overlay);
  gtk_widget_hide(buttons_);

  // The system's dark preference is read before ApplyTheme overwrites the same property, so the
  // "system" theme can restore it later.
  GtkSettings* gtk = gtk_settings_get_default();
  if (gtk) {
    gboolean dark = FALSE;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_prefers_dark_ = dark;
  }
  // The saved theme is applied before the page ever loads.
  if (auto theme = host_.defaults.String("theme")) ApplyTheme(*theme);
  // A daemon heard again while the failure is shown (started by hand, or
  // after Try Again from the tray): its page is loaded.
  service_.Listen([this](const ServiceState& s) {
    // Only the failure screen reacts: the daemon is running, no start is under way, no page has
    // loaded, and the buttons are showing.
    if (s.phase == ServiceState::Phase::kRunning && !starting_ && !page_ready_ &&
        gtk_widget_get_visible(buttons_)) {
      ShowStarting();
      webkit_web_view_load_uri(view_, paths_.serverURL.c_str());
    }
  });
}

void MainWindow::BuildOverlay(GtkWidget* overlay) {
  // An opaque cover in the theme's window colour over the page.
  overlay_box_ = gtk_event_box_new();
  // The "background" style class gives the cover the theme's window colour.
  gtk_style_context_add_class(gtk_widget_get_style_context(overlay_box_), "background");
  gtk_widget_set_halign(overlay_box_, GTK_ALIGN_FILL);
  gtk_widget_set_valign(overlay_box_, GTK_ALIGN_FILL);

  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(stack, 40);  // 20 points above the centre

  GtkWidget* icon = gtk_image_new_from_icon_name("drive-harddisk", GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 96);
  spinner_ = gtk_spinner_new();
  message_ = gtk_label_new(kStartingText);
  gtk_label_set_justify(GTK_LABEL(message_), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
  // At most three lines, wrapped within 48 characters.
  gtk_label_set_lines(GTK_LABEL(message_), 3);
  gtk_label_set_max_width_chars(GTK_LABEL(message_), 48);
  // Dimmed, but less than the theme's dim-label (55 %), which leaves this
  // line at about 3:1 on the light theme's window.
  gtk_widget_set_opacity(message_, 0.75);
  // The daemon's own words, which the user can select and copy.
  reason_ = gtk_label_new("");
  gtk_label_set_justify(GTK_LABEL(reason_), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(reason_), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(reason_), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(reason_), 64);
  gtk_label_set_selectable(GTK_LABEL(reason_), TRUE);
  // No-show-all keeps show_all from revealing an empty label; ShowFailed sets its visibility
  // explicitly.
  gtk_widget_set_no_show_all(reason_, TRUE);

  buttons_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons_, GTK_ALIGN_CENTER);
  GtkWidget* logs = gtk_button_new_with_label("Open Log");
  // Runs the application's show-log action, so the button needs no handler of its own.
  gtk_actionable_set_action_name(GTK_ACTIONABLE(logs), "app.show-log");
  GtkWidget* retry = retry_ = gtk_button_new_with_label("Try Again");
  gtk_widget_set_can_default(retry, TRUE);
  g_signal_connect_swapped(retry, "clicked", G_CALLBACK(+[](gpointer self) {
                             auto* w = static_cast<MainWindow*>(self);
                             // A manual retry clears the failure count before starting again.
                             w->failures_.Reset();
                             w->StartService();
                           }),
                           this);
  gtk_container_add(GTK_CONTAINER(buttons_), logs);
  gtk_container_add(GTK_CONTAINER(buttons_), retry);
  // A default widget that can be default: Return activates Try Again.
  gtk_window_set_default(window_, retry);

  // Packed top to bottom in this order.
  for (GtkWidget* w : {icon, spinner_, message_, reason_, buttons_}) gtk_container_add(GTK_CONTAINER(stack), w);
  gtk_container_add(GTK_CONTAINER(overlay_box_), stack);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), overlay_box_);
}

void MainWindow::ShowStarting() {
  // A fade still running would hide the cover mid-start, so it is cancelled and the opacity is
  // reset.
  if (fade_tick_) {
    gtk_widget_remove_tick_callback(overlay_box_, fade_tick_);
    fade_tick_ = 0;
  }
  gtk_widget_set_opacity(overlay_box_, 1.0);
  gtk_widget_show(overlay_box_);
  gtk_widget_show(spinner_);
  gtk_spinner_start(GTK_SPINNER(spinner_));
  gtk_label_set_text(GTK_LABEL(message_), kStartingText);
  gtk_widget_hide(reason_);
  gtk_widget_hide(buttons_);
}

void MainWindow::ShowFailed() {
  // Same cancel and reset as in ShowStarting, so the failure shows at full opacity.
  if (fade_tick_) {
    gtk_widget_remove_tick_callback(overlay_box_, fade_tick_);
    fade_tick_ = 0;
  }
  gtk_widget_set_opacity(overlay_box_, 1.0);
  gtk_widget_show(overlay_box_);
  gtk_spinner_stop(GTK_SPINNER(spinner_));
  gtk_widget_hide(spinner_);
  gtk_label_set_text(GTK_LABEL(message_), kFailedText);
  // The reason comes from the shared state and is hidden when empty.
  const std::string& reason = service_.Get().reason;
  gtk_label_set_text(GTK_LABEL(reason_), reason.c_str());
  gtk_widget_set_visible(reason_, !reason.empty());
  gtk_widget_show_all(buttons_);
  // The page under the cover would keep the keyboard: Return is for
  // "Try Again".
  gtk_widget_grab_focus(retry_);
}

void MainWindow::FadeOverlay() {
  // No fade while the cover is hidden or a fade is already running.
  if (!gtk_widget_get_visible(overlay_box_) || fade_tick_) return;
  fade_start_ = g_get_monotonic_time();
  fade_tick_ = gtk_widget_add_tick_callback(
      overlay_box_,
      +[](GtkWidget* widget, GdkFrameClock*, gpointer self) -> gboolean {
        auto* w = static_cast<MainWindow*>(self);
        // Monotonic time is in microseconds, so this fades over a quarter second; 125000 µs in
        // gives t = 0.5 and opacity 0.5.
        const double t = static_cast<double>(g_get_monotonic_time() - w->fade_start_) / 250000.0;
        if (t >= 1.0) {
          // Once hidden, opacity goes back to 1 so the next show is opaque; the spinner keeps
          // turning until now.
          gtk_widget_hide(widget);
          gtk_widget_set_opacity(widget, 1.0);
          gtk_spinner_stop(GTK_SPINNER(w->spinner_));
          w->fade_tick_ = 0;
          return G_SOURCE_REMOVE;
        }
        gtk_widget_set_opacity(widget, 1.0 - t);
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void MainWindow::StartService() {
  ShowStarting();
  // page_ready_ is cleared even when joining a start under way, so Navigate queues a tab until the
  // new page has loaded.
  page_ready_ = false;
  // One start sequence at a time; a second request joins the running one.
  if (starting_) return;
  starting_ = true;
  // Remembering the log's size lets DaemonReason read only the lines written during this start.
  log_offset_ = LogSize(paths_.errLog);
  service_.Starting();
  // Start blocks, so it runs on a worker thread; its result reaches the main loop through
  // g_idle_add in a heap pair that the callback deletes.
  std::thread([this] {
    const bool up = host_.service->Start();
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<MainWindow*, bool>*>(data);
          p->first->OnStartDone(p->second);
          delete p;
          return G_SOURCE_REMOVE;
        },
        new std::pair<MainWindow*, bool>(this, up));
  }).detach();
}

void MainWindow::OnStartDone(bool up) {
  starting_ = false;
  // The reason is empty on success; otherwise it is taken from what the log gained since the start
  // began.
  service_.Started(up, up ? std::string() : DaemonReason(LogSince(paths_.errLog, log_offset_)));
  // The hook runs before the page load or the failure screen.
  if (on_started_) on_started_(up);
  if (!up) {
    ShowFailed();
    return;
  }
  // The cover stays up until this load finishes and OnLoadChanged starts the fade.
  webkit_web_view_load_uri(view_, paths_.serverURL.c_str());
}

void MainWindow::Navigate(const std::string& tab) {
  Present();
  // Before the page is ready, only the latest tab is kept; OnLoadChanged delivers it.
  if (!page_ready_) {
    pending_tab_ = tab;
    return;
  }
  // Fire and forget: the script's result is not read.
  webkit_web_view_evaluate_javascript(view_, NavigateScript(tab).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void MainWindow::Present() { gtk_window_present(window_); }

void MainWindow::ApplyTheme(const std::string& theme) {
  GtkSettings* gtk = gtk_settings_get_default();
  if (!gtk) return;
  // When no GtkSettings existed at construction, the system preference counts as light.
  gboolean dark = system_prefers_dark_.value_or(FALSE);
  switch (AppearanceFor(theme)) {
    case Appearance::kDark:
      dark = TRUE;
      break;
    case Appearance::kLight:
      dark = FALSE;
      break;
    case Appearance::kSystem:
      break;
  }
  g_object_set(gtk, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void MainWindow::TakeSnapshotLater() {
  // Only when HV_SNAPSHOT is set and non-empty; the capture happens 4 s after the page finished
  // loading.
  const char* target = std::getenv("HV_SNAPSHOT");
  if (!target || !*target) return;
  g_timeout_add(4000, +[](gpointer self) -> gboolean {
    auto* w = static_cast<MainWindow*>(self);
    webkit_web_view_get_snapshot(
        w->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // The variable is read again at completion; if it is gone, nothing is written.
          const char* path = std::getenv("HV_SNAPSHOT");
          if (!surface || !path) return;
          // Written beside its name and renamed into place, so a reader
          // never sees half a picture.
          const std::string tmp = std::string(path) + ".part";
          if (cairo_surface_write_to_png(surface, tmp.c_str()) == CAIRO_STATUS_SUCCESS) {
            std::rename(tmp.c_str(), path);
          } else {
            std::remove(tmp.c_str());
          }
          cairo_surface_destroy(surface);
        },
        nullptr);
    // A one-shot timer.
    return G_SOURCE_REMOVE;
  }, this);
}

void MainWindow::OpenOutside(const std::string& uri) {
  if (auto s = macos::OpenURL(uri); !s) base::Logf("open %s: %s", uri.c_str(), s.error().message().c_str());
}

// Returning null means WebKit creates no new view for window.open.
GtkWidget* MainWindow::OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
  // window.open: never a second window. A local address replaces this
  // page, any other goes to the desktop's opener, as a link's would.
  auto* w = static_cast<MainWindow*>(self);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !*uri) return nullptr;
  if (IsLocal(uri, w->paths_.port)) {
    webkit_web_view_load_request(view, request);
  } else {
    w->OpenOutside(uri);
  }
  return nullptr;
}

gboolean MainWindow::OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Response decisions are left to WebKit's default by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // An empty address is refused, not opened anywhere.
  if (!uri || !*uri) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const std::string target = uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a second window: a local page replaces this one.
    webkit_policy_decision_ignore(decision);
    if (IsLocal(target, w->paths_.port)) {
      webkit_web_view_load_request(view, request);
    } else {
      w->OpenOutside(target);
    }
    return TRUE;
  }
  // In this view, local pages load normally; any other address goes outside and the view stays
  // where it is.
  if (IsLocal(target, w->paths_.port)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
    w->OpenOutside(target);
  }
  return TRUE;
}

void MainWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // A new load clears the previous attempt's failure flag and readiness.
  if (event == WEBKIT_LOAD_STARTED) {
    w->load_failed_ = false;
    w->page_ready_ = false;
    return;
  }
  // A finish that follows a handled failure neither fades the cover nor marks the page ready.
  if (event != WEBKIT_LOAD_FINISHED || w->load_failed_) return;
  // Tells the failure counter that a load succeeded.
  w->failures_.OnLoaded();
  w->TakeSnapshotLater();
  w->FadeOverlay();
  w->page_ready_ = true;
  if (w->pending_tab_) {
    // The tab is taken out and cleared first, so Navigate, now seeing page_ready_, runs the script
    // instead of queueing it again.
    std::string tab = std::move(*w->pending_tab_);
    w->pending_tab_.reset();
    w->Navigate(tab);
  }
}

gboolean MainWindow::OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Only a failure before any content arrived restarts the daemon; a later
  // one leaves the page as it is and the overlay fades as for any load.
  if (event != WEBKIT_LOAD_STARTED) return FALSE;
  // Cancellations are told apart from real failures; LoadFailures decides what each means.
  const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  switch (w->failures_.OnFailure(cancelled)) {
    case LoadFailures::Step::kIgnore:
      return FALSE;
    case LoadFailures::Step::kRestart:
      // The flag makes the coming LOAD_FINISHED skip the fade, and TRUE keeps WebKit from showing
      // its own error page.
      w->load_failed_ = true;
      base::Logf("loading %s failed (%s); starting the daemon again", uri ? uri : "",
                 error ? error->message : "unknown error");
      w->StartService();
      return TRUE;
    case LoadFailures::Step::kGiveUp:
      w->load_failed_ = true;
      base::Logf("loading %s failed (%s) again; giving up", uri ? uri : "", error ? error->message : "unknown error");
      // The load error becomes the service state's reason, which ShowFailed then displays.
      w->service_.Started(false, error ? error->message : "");
      w->ShowFailed();
      return TRUE;
  }
  return FALSE;
}

void MainWindow::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // A crashed web process is simply reloaded; if the daemon is down, the load-failure path takes
  // over.
  webkit_web_view_reload(view);
}

gboolean MainWindow::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and other dialog types are left to WebKit by returning FALSE.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* box = gtk_message_dialog_new(w->window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // gtk_dialog_run runs a nested main loop, so the page waits here for the answer.
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // The confirm answer has to be set before TRUE is returned.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

void MainWindow::OnDragMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  // The page reports whether the pointer is over its draggable header.
  static_cast<MainWindow*>(self)->over_drag_region_ = DragFromMessage(JsBool(result));
}

void MainWindow::OnThemeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  bool is_string = false;
  const std::string theme = JsString(result, &is_string);
  // Non-string messages are ignored; a theme is saved, with the save's result discarded, and then
  // applied.
  if (!is_string) return;
  (void)w->host_.defaults.Set("theme", theme);
  w->ApplyTheme(theme);
}

gboolean MainWindow::OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Anything but a primary press over the drag region goes on to the page.
  if (!w->over_drag_region_ || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (event->type == GDK_2BUTTON_PRESS) {
    // The desktop setting is read afresh on each double click.
    switch (TitlebarActionFor(TitlebarDoubleClickSetting())) {
      case TitlebarAction::kMinimize:
        gtk_window_iconify(w->window_);
        break;
      case TitlebarAction::kNone:
        break;
      case TitlebarAction::kMaximize:
        if (gtk_window_is_maximized(w->window_)) {
          gtk_window_unmaximize(w->window_);
        } else {
          gtk_window_maximize(w->window_);
        }
        break;
    }
    // A double click is consumed even when the setting says to do nothing.
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    gtk_window_begin_move_drag(w->window_, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }
  // Other press types, such as a triple click, are consumed too.
  return TRUE;
}

gboolean MainWindow::OnDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
  // Closing only hides: the page keeps its state and the app keeps running.
  static_cast<MainWindow*>(self)->SaveSize();
  gtk_widget_hide(widget);
  return TRUE;
}

void MainWindow::SaveSize() {
  // A maximised size is not saved, so the next run does not reopen at screen size.
  if (gtk_window_is_maximized(window_)) return;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // A window with no size yet leaves the saved value as it was.
  if (width <= 0 || height <= 0) return;
  (void)host_.defaults.Set(kWindowSizeKey, {{"width", width}, {"height", height}});
}

}  // namespace halvora::app
