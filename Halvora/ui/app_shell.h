// What ties the app's windows together: the launch sequence (dashboard,
// daemon start, whether to show the window, the setup window on first
// runs), the menu bar with its actions and shortcuts, and the setup
// window's finish. The dashboard window and the daemon host are owned by
// the caller; this only drives them.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "Halvora/model/paths.h"
#include "Halvora/service/daemon_host.h"
#include "Halvora/ui/main_window.h"
#include "Halvora/ui/setup_window.h"

namespace halvora::app {

class AppShell {
 public:
  AppShell(GtkApplication* app, DaemonHost& host, AppPaths paths, MainWindow& main, SharedServiceState& service);
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // The menu bar, its application actions and their shortcuts; once, at
  // start-up, before the shell exists: the actions reach it through slot
  // and do nothing while it is empty.
  static void InstallMenu(GtkApplication* app, const std::unique_ptr<AppShell>* slot);

  // Starts the daemon, shows the dashboard unless this is a start at login,
  // and brings up the setup window shortly after on a first run.
  void Launch();
  // The dashboard window in front, at tab when one is given.
  void ShowApp(const std::optional<std::string>& tab);
  void ShowSetup();

  // The menu's commands.
  void Reload();
  void Zoom(double (*step)(double));
  void ActualSize();
  void OpenDrive();
  void HideAll();
  void BringAllToFront();

 private:
  void FinishSetup(bool connect_now);

  GtkApplication* app_;
  DaemonHost& host_;
  AppPaths paths_;
  MainWindow& main_;
  SharedServiceState& service_;
  std::unique_ptr<SetupWindow> setup_;
};

}  // namespace halvora::app
