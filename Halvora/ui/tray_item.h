// The tray item: the drive icon with the free space beside it, and a menu
// with the disk's figures, the daemon's recommendations and the app's
// commands. The menu's content is the model's (status_menu.h); this only
// draws it and runs its actions.
//
// Indicator menus tell the app nothing when they open, so instead of
// reading the daemon as the menu opens the item reads it every 60 s and
// after each of its actions. They cannot hold a custom view either, so the
// disk header is drawn as disabled text lines, without the capacity bar,
// and there is no tool tip: the figures the tool tip would give are the
// item's title, which hosts show as its name.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Halvora/model/paths.h"
#include "Halvora/model/status_menu.h"
#include "Halvora/service/daemon_host.h"
#include "Halvora/ui/notifier.h"

namespace halvora::app {

class TrayItem {
 public:
  struct Hooks {
    // Opens the dashboard window, at tab when one is given.
    std::function<void(const std::optional<std::string>& tab)> open;
    std::function<void()> quit;
    std::function<void()> open_log;
    // Runs the daemon's start sequence again, as the window's Try Again.
    std::function<void()> try_again;
  };

  TrayItem(DaemonHost& host, const AppPaths& paths, Notifier& notifier, SharedServiceState& service, Hooks hooks);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Reads the daemon's recommendations off the main thread (at most 5 s)
  // and updates the item with the answer.
  void Refresh();
  // A start of the daemon has ended: the menu's closing line follows who
  // runs the daemon now, and a daemon that answers is read at once rather
  // than at the next tick.
  void OnDaemonStart(bool up);

 private:
  void OnAnswer(std::optional<RecSnapshot> fresh);
  void OnService(const ServiceState& s);
  void SetIcon(bool warning);
  void Rebuild();
  void Run(MenuAction action, const std::string& tab);
  void ToggleLogin();

  DaemonHost& host_;
  AppPaths paths_;
  Notifier& notifier_;
  SharedServiceState& service_;
  Hooks hooks_;
  std::string disk_;
  std::string login_path_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accels_ = nullptr;
  // The last good snapshot; kept while the daemon is down.
  std::optional<RecSnapshot> snapshot_;
  bool last_low_ = false;
  guint timer_ = 0;
  // Answers that arrive after the item is gone are dropped.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The desktop icon name drawn for a recommendation's symbol: symbolic
// icons, which every theme draws at the menu's size (full-colour ones come
// in the sizes their theme happens to have).
const char* RecommendationIconName(const std::string& symbol);

}  // namespace halvora::app
