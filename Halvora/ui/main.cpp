// halvora-app: the desktop app. One instance per user session: a second
// launch hands its command line to the first (which brings its window
// forward, or copies the links the file managers' entries ask for) and
// ends. It keeps the daemon running and shows its dashboard. Closing the
// window leaves the app running; quitting it stops only a daemon it
// started as its own child.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Halvora/client/liveness_watch.h"
#include "Halvora/model/file_manager_entries.h"
#include "Halvora/model/paths.h"
#include "Halvora/model/service_state.h"
#include "Halvora/model/share_links.h"
#include "Halvora/service/daemon_host.h"
#include "Halvora/ui/app_shell.h"
#include "Halvora/ui/link_actions.h"
#include "Halvora/ui/main_window.h"
#include "Halvora/ui/notifier.h"
#include "Halvora/ui/tray_item.h"
#include "base/files.h"
#include "base/log.h"
#include "macos/opener.h"

namespace {

using namespace halvora::app;

struct App {
  AppPaths paths;
  std::unique_ptr<DaemonHost> host;
  // Whether the daemon runs, as every window and the tray show it.
  SharedServiceState service;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<AppShell> shell;
  std::unique_ptr<LinkActions> links;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<TrayItem> tray;
  std::unique_ptr<LivenessWatch> watch;
  bool held = false;
};

// The launch sequence, once; true when this call ran it.
bool Launch(GtkApplication* gtk, App* app) {
  if (app->window) return false;
  app->window = std::make_unique<MainWindow>(gtk, *app->host, app->paths, app->service);
  app->shell = std::make_unique<AppShell>(gtk, *app->host, app->paths, *app->window, app->service);
  app->links = std::make_unique<LinkActions>(app->paths.serverURL, [app] { app->shell->ShowApp(std::nullopt); });
  app->notifier = std::make_unique<Notifier>([app](const auto& tab) { app->shell->ShowApp(tab); });
  app->tray = std::make_unique<TrayItem>(
      *app->host, app->paths, *app->notifier, app->service,
      TrayItem::Hooks{[app](const auto& tab) { app->shell->ShowApp(tab); },
                      [gtk] { g_action_group_activate_action(G_ACTION_GROUP(gtk), "quit", nullptr); },
                      [gtk] { g_action_group_activate_action(G_ACTION_GROUP(gtk), "show-log", nullptr); },
                      [app] {
                        app->shell->ShowApp(std::nullopt);
                        app->window->StartService();
                      }});
  // A daemon that stops answering (or answers again) is heard on its event
  // stream; what is heard goes to the main thread, where the state lives.
  app->watch = std::make_unique<LivenessWatch>(app->paths.serverURL + "api/events", [app](bool alive) {
    g_idle_add(alive ? +[](gpointer a) -> gboolean {
      static_cast<App*>(a)->service.Heard(true);
      return G_SOURCE_REMOVE;
    } : +[](gpointer a) -> gboolean {
      static_cast<App*>(a)->service.Heard(false);
      return G_SOURCE_REMOVE;
    }, app);
  });
  // The tray's first read may well have come before the daemon answered.
  app->window->OnStarted([app](bool up) { app->tray->OnDaemonStart(up); });
  // The window only hides when closed; the app lives on until it quits.
  g_application_hold(G_APPLICATION(gtk));
  app->held = true;
  app->shell->Launch();
  return true;
}

void Activate(GtkApplication* gtk, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!Launch(gtk, app)) app->shell->ShowApp(std::nullopt);
}

// This launch's command line or a later launch's, handed over.
int CommandLine(GApplication* gapp, GApplicationCommandLine* command_line, gpointer data) {
  auto* app = static_cast<App*>(data);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  const bool launched = Launch(GTK_APPLICATION(gapp), app);
  if (auto links = LinkCommandFrom(args, cwd ? cwd : "")) {
    app->links->Copy(links->files, links->anyone);
  } else if (!launched) {
    app->shell->ShowApp(std::nullopt);
  }
  return 0;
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
  AppShell::InstallMenu(gtk, &app->shell);
}

void Shutdown(GtkApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->window) app->window->SaveSize();
  // The daemon unmounts the drive on SIGTERM; it is waited for, never
  // killed, so the mount is not left behind.
  app->host->children.TerminateAndWait(kChildStopWait);
}

gboolean Quit(gpointer gtk) {
  g_application_quit(G_APPLICATION(gtk));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // The file managers' entries are this user's files, written or removed
  // without starting the app (make install-integrations / remove-integrations).
  if (argc == 2 && (std::string(argv[1]) == "--install-file-manager-entries" ||
                    std::string(argv[1]) == "--remove-file-manager-entries")) {
    const bool install = std::string(argv[1]) == "--install-file-manager-entries";
    const std::string home = halvora::base::HomeDir();
    auto s = install ? InstallFileManagerEntries(home, AppExecutable()) : RemoveFileManagerEntries(home);
    if (!s) {
      std::fprintf(stderr, "halvora-app: %s\n", s.error().message().c_str());
      return 1;
    }
    return 0;
  }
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
  GtkApplication* gtk = gtk_application_new("com.halvora.app", G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(gtk, "startup", G_CALLBACK(Startup), &app);
  g_signal_connect(gtk, "activate", G_CALLBACK(Activate), &app);
  g_signal_connect(gtk, "command-line", G_CALLBACK(CommandLine), &app);
  g_signal_connect(gtk, "shutdown", G_CALLBACK(Shutdown), &app);
  g_unix_signal_add(SIGTERM, Quit, gtk);
  g_unix_signal_add(SIGINT, Quit, gtk);
  const int status = g_application_run(G_APPLICATION(gtk), argc, argv);
  app.watch.reset();
  app.tray.reset();
  app.notifier.reset();
  app.shell.reset();
  app.links.reset();
  app.window.reset();
  g_object_unref(gtk);
  return status;
}
