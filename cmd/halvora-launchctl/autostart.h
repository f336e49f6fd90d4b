// Loaded agents start again at the next login. There is no launchd to
// remember them, so each job loaded into the caller's own GUI domain gets
// an XDG autostart entry that bootstraps it again when the desktop session
// starts, and loses it when it is booted out.
#pragma once

#include <string>

namespace halvora::launchctl {

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; empty when neither
// is known.
std::string AutostartDir();

// "halvora-launchctl.<label>.desktop" in AutostartDir, the label's
// characters outside [A-Za-z0-9._-] replaced by "_".
std::string AutostartPath(const std::string& label);

// The entry's text: runs this program with bootstrap, domain and plist.
// Empty when a value cannot be written into an entry (a control character).
std::string AutostartEntry(const std::string& program, const std::string& label, const std::string& domain,
                           const std::string& plist);

// Failures are ignored: the job is loaded either way, only the next
// login will not bring it back.
void WriteAutostart(const std::string& label, const std::string& domain, const std::string& plist);
void RemoveAutostart(const std::string& label);

}  // namespace halvora::launchctl
