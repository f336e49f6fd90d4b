// halvora-app: the desktop app. One instance per user session (a second
// launch only brings the first one's window forward); it keeps the daemon
// running and shows its dashboard. Closing the window leaves the app
// running; quitting it stops only a daemon it started as its own child.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "Halvora/model/paths.h"
#include "Halvora/service/daemon_host.h"
#include "Halvora/ui/main_window.h"
#include "base/files.h"
#include "base/log.h"
#include "macos/opener.h"

namespace {

using namespace halvora::app;

struct App {
  AppPaths paths;
  std::unique_ptr<DaemonHost> host;
  std::unique_ptr<MainWindow> window;
  bool held = false;
};

void Activate(GtkApplication* gtk, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!app->window) {
    app->window = std::make_unique<MainWindow>(gtk, *app->host, app->paths);
    // The window only hides when closed; the app lives on until it quits.
    g_application_hold(G_APPLICATION(gtk));
    app->held = true;
    app->window->StartService();
  }
  app->window->Present();
}

void Startup(GtkApplication* gtk, gpointer data) {
  auto* app = static_cast<App*>(data);
  GSimpleAction* show_log = g_simple_action_new("show-log", nullptr);
  g_signal_connect(show_log, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                     const auto& log = static_cast<App*>(d)->paths.errLog;
                     if (auto s = halvora::macos::OpenInFinder(log); !s)
                       halvora::base::Logf("show log %s: %s", log.c_str(), s.error().message().c_str());
                   }),
                   app);
  g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(show_log));
  g_object_unref(show_log);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit), gtk);
  g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(quit));
  g_object_unref(quit);
}

void Shutdown(GtkApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->window) app->window->SaveSize();
  app->host->children.Terminate();
}

gboolean Quit(gpointer gtk) {
  g_application_quit(G_APPLICATION(gtk));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  App app;
  int port = kDashboardPort;
  // A daemon on another port: a second copy beside the usual one, or a
  // test's daemon.
  if (const char* p = std::getenv("HALVORA_APP_PORT"); p && *p) {
    const int n = std::atoi(p);
    if (n > 0 && n < 65536) port = n;
  }
  app.paths = AppPaths::ForHome(halvora::base::HomeDir(), port);
  app.host = std::make_unique<DaemonHost>(app.paths);
  GtkApplication* gtk = gtk_application_new("com.halvora.app", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gtk, "startup", G_CALLBACK(Startup), &app);
  g_signal_connect(gtk, "activate", G_CALLBACK(Activate), &app);
  g_signal_connect(gtk, "shutdown", G_CALLBACK(Shutdown), &app);
  g_unix_signal_add(SIGTERM, Quit, gtk);
  g_unix_signal_add(SIGINT, Quit, gtk);
  const int status = g_application_run(G_APPLICATION(gtk), argc, argv);
  app.window.reset();
  g_object_unref(gtk);
  return status;
}
