// This platform's own startup places beside launchd's: XDG autostart
// entries (the user's ~/.config/autostart and the system's
// /etc/xdg/autostart) and the systemd user units that start with the
// session. Switching one off or on changes only what the user owns: a
// Hidden= line in the user's own autostart file (a copy of the system's
// entry when it overrides one, as the freedesktop rules say), or
// `systemctl --user disable --now` / `enable --now`.
#pragma once

#include <string>
#include <vector>

#include "startup/startup.h"

namespace halvora::startup {

// The user's autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) and the system's, under the system root.
std::string UserAutostartDir();
std::string SystemAutostartDir();

// Every autostart entry the session would consider, one per file name: the
// user's file wins over the system's of the same name, and a system entry
// the user overrides is listed as the system's with the user's switch.
std::vector<Item> AutostartItems();

// The user units systemctl reports enabled, and the user's own units in
// any state (so one switched off here can be switched on again). When no
// user manager answers, the same as their files and links say
// (UnitFileItems).
std::vector<Item> SystemdUserItems(const base::Context& ctx, cmdrun::Runner& runner);

// When a unit starts, in the page's words, from its name's kind and its
// Restart= setting.
std::string UnitWhen(const std::string& unit, const std::string& restart);

base::Status AutostartSetEnabled(const Item& item, bool enable);
base::Status SystemdSetEnabled(const base::Context& ctx, cmdrun::Runner& runner, const Item& item, bool enable);

// Removes a left-behind entry of the user's own.
base::Status AutostartRemove(const Item& item);
base::Status SystemdRemove(const base::Context& ctx, cmdrun::Runner& runner, const Item& item);

}  // namespace halvora::startup
