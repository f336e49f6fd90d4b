/*
 * Builds the Go page list and the main menu once each as function-local statics and hands out
 * references to them. It also holds the small rules for zoom steps, a hidden start at login and
 * whether setup is shown.
 */
#include "Halvora/model/app_menu.h"

#include <algorithm>

namespace halvora::app {

const std::vector<GoPage>& GoPages() {
  // The order gives each page its place in the Go menu and its Ctrl+digit shortcut.
  static const std::vector<GoPage> pages = {
      {"Overview", "overview"},     {"Space Map", "space"},   {"System Junk", "system"},
      {"Large Files", "mac"},       {"Duplicates", "dupes"},  {"Developer", "dev"},
      {"Applications", "apps"},     {"Autopilot", "autopilot"}, {"Startup Items", "startup"},
      {"Files", "drive"},           {"Recently Deleted", "deleted"}, {"Activity", "activity"},
  };
  return pages;
}

const std::vector<Menu>& MainMenu() {
  static const std::vector<Menu> menu = [] {
    // A default item has an empty label, which IsSeparator reads as a separator.
    const MenuItem sep{};
    std::vector<MenuItem> go;
    for (size_t i = 0; i < GoPages().size(); ++i) {
      // Pages 0 to 8 get <Primary>1 to <Primary>9. Files, Recently Deleted and Activity get none,
      // and <Primary>0 already belongs to Actual Size.
      go.push_back({GoPages()[i].title, "app.go", i < 9 ? "<Primary>" + std::to_string(i + 1) : "",
                    GoPages()[i].page});
    }
    return std::vector<Menu>{
        {"Halvora",
         {{"About Halvora", "app.about", "", ""},
          sep,
          {"Settings\u2026", "app.settings", "<Primary>comma", ""},
          {"Set Up Halvora\u2026", "app.setup", "", ""},
          sep,
          {"Hide Halvora", "app.hide", "<Primary>h", ""},
          sep,
          {"Quit Halvora", "app.quit", "<Primary>q", ""}}},
        {"File",
         {{"Open Halvora Folder", "app.open-drive", "<Primary><Shift>o", ""},
          sep,
          {"Close Window", "win.close", "<Primary>w", ""}}},
        {"Edit",
         {{"Undo", "win.undo", "<Primary>z", ""},
          {"Redo", "win.redo", "<Primary><Shift>z", ""},
          sep,
          {"Cut", "win.cut", "<Primary>x", ""},
          {"Copy", "win.copy", "<Primary>c", ""},
          {"Paste", "win.paste", "<Primary>v", ""},
          {"Select All", "win.select-all", "<Primary>a", ""}}},
        {"View",
         {{"Reload", "app.reload", "<Primary>r", ""},
          sep,
          {"Actual Size", "app.actual-size", "<Primary>0", ""},
          {"Zoom In", "app.zoom-in", "<Primary>plus", ""},
          {"Zoom Out", "app.zoom-out", "<Primary>minus", ""},
          sep,
          {"Enter Full Screen", "win.fullscreen", "F11", ""}}},
        {"Go", go},
        {"Window",
         {{"Minimize", "win.minimize", "<Primary>m", ""},
          {"Zoom", "win.zoom", "", ""},
          sep,
          {"Halvora", "app.show-main", "<Primary><Shift>0", ""},
          sep,
          {"Bring All to Front", "app.bring-all-to-front", "", ""}}},
        {"Help", {{"Show Service Log", "app.show-log", "", ""}}},
    };
  }();
  return menu;
}

// Clamped: 1.95 plus a step is 2.05, which is cut to 2.0.
double ZoomIn(double zoom) { return std::min(zoom + kZoomStep, kZoomMax); }
// 0.65 less a step is 0.55, which is raised to 0.6.
double ZoomOut(double zoom) { return std::max(zoom - kZoomStep, kZoomMin); }

bool StartsHidden(bool loginItemEnabled, std::chrono::duration<double> uptime) {
  // The comparison is strictly less, so an uptime of exactly 240 s shows the dashboard.
  return loginItemEnabled && uptime < kLoginLaunchWindow;
}

// An unset setupDone counts as not done, so a first run shows setup.
bool ShowsSetup(std::optional<bool> setupDone) { return !setupDone.value_or(false); }

}  // namespace halvora::app
