// The tray item's texts and menu as plain data; the shell only draws them.
// Indicator menus cannot hold a custom view, so the disk header is a few
// disabled text lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Halvora/model/service_state.h"
#include "Halvora/model/status_snapshot.h"

namespace halvora::app {

// The icon names the app installs for the tray item.
inline constexpr char kTrayIcon[] = "halvora-externaldrive";
inline constexpr char kTrayIconWarning[] = "halvora-externaldrive-badge-exclamationmark";

// Icon for a recommendation id; "sparkles" for ids without one of their own.
std::string RecommendationSymbol(const std::string& id);

// The text beside the tray icon: the free space, or empty when the last
// refresh failed.
std::string TrayLabel(const std::optional<RecSnapshot>& fresh);
std::string TrayTooltip(const RecSnapshot& s);

struct DiskHeader {
  std::string title;     // the disk's name
  std::string detail;    // "<free> available of <total>" or "Waiting for Halvora…"
  std::string combined;  // the figures with the cloud's room, or empty
  std::string freed;     // the forecast or the bytes freed so far, or empty
  bool freed_is_warning = false;  // freed holds the forecast (shown as a warning)
  double used = 0;                // fraction of the disk in use
  bool low = false;
};
DiskHeader BuildDiskHeader(const std::optional<RecSnapshot>& s, const std::string& disk, bool last_low);

enum class MenuAction { None, OpenTab, OpenApp, ShowFolder, ToggleNotify, ToggleLogin, Quit, OpenLog, TryAgain };

struct MenuEntry {
  enum class Kind { Text, Separator, Item } kind = Kind::Text;
  std::string label;
  std::string detail;  // a recommendation's size, shown after its title
  std::string tooltip;
  std::string icon;
  std::string tab;
  MenuAction action = MenuAction::None;
  bool enabled = false;
  std::optional<bool> checked;  // set for the two switches
};

struct MenuState {
  bool notify = true;
  bool login = false;
  // The closing line says whether tiering outlives the app: it does not
  // when the daemon runs as the app's own child, which quitting stops.
  bool daemon_is_child = false;
  // The service as every window shows it; the menu leads with it unless
  // it runs.
  ServiceState service{ServiceState::Phase::kRunning, {}};
};

// What the tray says of a service that does not run (its title, and the
// menu's first line), or nothing while it runs.
std::optional<std::string> ServiceNotice(const ServiceState& s);

std::vector<MenuEntry> BuildMenu(const std::optional<RecSnapshot>& s, const DiskHeader& header,
                                 const MenuState& state);

}  // namespace halvora::app
