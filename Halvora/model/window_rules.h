// The window's fixed sizes and the small decisions the GTK shell takes from
// page messages, the desktop's settings and failed loads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace halvora::app {

inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;

inline constexpr char kStartingText[] = "Starting Halvora\u2026";
inline constexpr char kFailedText[] =
    "Halvora\u2019s background service didn\u2019t start. Check the log for details, then try again.";

enum class Appearance { kSystem, kLight, kDark };
Appearance AppearanceFor(const std::string& theme);

enum class TitlebarAction { kMaximize, kMinimize, kNone };
// GNOME's action-double-click-titlebar value; anything unknown or absent
// toggles maximize, like the default.
TitlebarAction TitlebarActionFor(const std::string& setting);

// A "drag" message's body: only a JSON true drags.
bool DragFromMessage(const nlohmann::json& body);

// What to do when a load fails before any content arrived. A cancelled load
// (replaced by another, or refused by the navigation policy) is no failure.
// Real failures re-run the start sequence, but only a few times in a row:
// a daemon that answers its probe and still refuses the page would
// otherwise loop for ever.
class LoadFailures {
 public:
  enum class Step { kIgnore, kRestart, kGiveUp };
  static constexpr int kMaxRestarts = 3;
  Step OnFailure(bool cancelled);
  void OnLoaded() { restarts_ = 0; }
  // The user asked again (Try Again): a fresh budget.
  void Reset() { restarts_ = 0; }

 private:
  int restarts_ = 0;
};

}  // namespace halvora::app
