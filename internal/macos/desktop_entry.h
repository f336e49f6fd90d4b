// Reading and switching freedesktop desktop entries (.desktop files), as the
// XDG autostart entries of Startup Items and the desktop app's own "Open at
// Login" entry are.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace halvora::macos {

// The keys of the [Desktop Entry] group, values trimmed; localised keys
// ("Name[de]") and other groups are left out, the first of a repeated key
// wins.
std::map<std::string, std::string> DesktopEntryKeys(std::string_view text);

// The entry switched off by its desktop: "Hidden=true", or GNOME's own
// "X-GNOME-Autostart-enabled=false".
bool DesktopEntryHidden(const std::map<std::string, std::string>& keys);

// The text with Hidden= set right under the [Desktop Entry] header (and a
// GNOME switch that would say otherwise set to match); other lines and
// groups stay as they are.
std::string WithHidden(std::string_view text, bool hidden);

}  // namespace halvora::macos
