// The application's main menu and launch rules as data: the GTK shell turns
// each item into a menu entry bound to an action with its accelerator.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvora::app {

struct MenuItem {
  std::string label;   // empty: a separator
  std::string action;  // a GAction name, "app.…" or "win.…"
  std::string accel;   // a GTK accelerator, empty for none
  std::string page;    // the dashboard page for "app.go", else empty
  bool IsSeparator() const { return label.empty(); }
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// Halvora, File, Edit, View, Go, Window, Help. The command key is Ctrl
// here; full screen is F11, as in other GTK applications.
const std::vector<Menu>& MainMenu();

// The Go menu's pages in order, the first nine on Ctrl+1 to Ctrl+9.
struct GoPage {
  std::string title;
  std::string page;
};
const std::vector<GoPage>& GoPages();

// The dashboard's settings page, opened by Settings…
inline constexpr char kSettingsPage[] = "rules";

// The web view's zoom steps and limits.
inline constexpr double kZoomStep = 0.1;
inline constexpr double kZoomMax = 2.0;
inline constexpr double kZoomMin = 0.6;
double ZoomIn(double zoom);
double ZoomOut(double zoom);

// A start at login, soon after the session began, stays in the tray with no
// window; any other start shows the dashboard.
inline constexpr std::chrono::seconds kLoginLaunchWindow{240};
bool StartsHidden(bool loginItemEnabled, std::chrono::duration<double> uptime);

// On first runs the setup window follows the dashboard after this delay,
// until the user has finished it once ("setupDone").
inline constexpr std::chrono::milliseconds kSetupDelay{600};
bool ShowsSetup(std::optional<bool> setupDone);

}  // namespace halvora::app
