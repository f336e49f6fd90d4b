// "Open at Login" as an XDG autostart entry of the app's own.
#pragma once

#include <string>

#include "base/error.h"

namespace halvora::app {

inline constexpr char kLoginItemFailed[] = "Couldn\u2019t change Open at Login";

// $XDG_CONFIG_HOME/autostart/halvora-app.desktop, or under home's .config.
std::string LoginItemPath(const std::string& home);

// On when the entry exists and the desktop hides nothing by it (neither
// "Hidden=true" nor GNOME's own switch off in its main group).
bool LoginItemEnabled(const std::string& path);

// Writes the entry starting program, or removes it. program is quoted for the
// entry's Exec line so any folder name stays one argument; a name the entry
// cannot hold on one line is refused.
base::Status SetLoginItem(const std::string& path, bool enabled, const std::string& program);

// program as one argument of an Exec line, escaped as a desktop entry's
// string value.
base::Result<std::string> DesktopExecArg(const std::string& program);

}  // namespace halvora::app
