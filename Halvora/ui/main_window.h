// The dashboard window: the daemon's web app in a WebKitGTK view that looks
// like the window itself (no title bar of its own; the page's header and
// the top of its sidebar drag the window), a loading overlay while the
// daemon starts, and the bridge that takes the page's "drag" and "theme"
// messages. Everything here runs on the GTK main thread but the daemon's
// start sequence, which runs on a thread of its own and comes back through
// the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Halvora/model/paths.h"
#include "Halvora/model/service_state.h"
#include "Halvora/model/window_rules.h"
#include "Halvora/service/daemon_host.h"

namespace halvora::app {

class MainWindow {
 public:
  MainWindow(GtkApplication* app, DaemonHost& host, AppPaths paths, SharedServiceState& service);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the overlay, starts the daemon, then loads the dashboard or shows
  // the failure state with the daemon's reason, "Open Log" and "Try Again".
  void StartService();
  // Shows the window and moves the page to tab. A tab asked for before the
  // dashboard has loaded is kept and applied once it has.
  void Navigate(const std::string& tab);
  void Present();
  // Called on the main thread each time a start sequence ends, with
  // whether the daemon answered.
  void OnStarted(std::function<void(bool up)> hook) { on_started_ = std::move(hook); }
  // Remembers the window's size for the next launch.
  void SaveSize();
  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  void BuildOverlay(GtkWidget* overlay);
  void ShowStarting();
  void ShowFailed();
  void FadeOverlay();
  void OnStartDone(bool up);
  void ApplyTheme(const std::string& theme);
  void TakeSnapshotLater();
  void OpenOutside(const std::string& uri);

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static void OnDragMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void OnThemeMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer);

  DaemonHost& host_;
  SharedServiceState& service_;
  // The log's size when the running start began: what the daemon wrote
  // after it is this start's reason.
  long long log_offset_ = 0;
  GtkWidget* reason_ = nullptr;
  AppPaths paths_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* overlay_box_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GtkWidget* message_ = nullptr;
  GtkWidget* buttons_ = nullptr;
  GtkWidget* retry_ = nullptr;
  std::function<void(bool up)> on_started_;
  bool over_drag_region_ = false;
  bool starting_ = false;
  bool load_failed_ = false;
  bool page_ready_ = false;
  std::optional<std::string> pending_tab_;
  LoadFailures failures_;
  guint fade_tick_ = 0;
  gint64 fade_start_ = 0;
  std::optional<gboolean> system_prefers_dark_;
};

}  // namespace halvora::app
