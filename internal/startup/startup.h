// Background items: the launch agents and daemons that other software left
// in launchd's three folders, what each belongs to, when it runs, whether it
// runs now and whether it is switched off; and the two changes the user may
// make: switch an item on or off, or remove one whose program is gone.
//
// The package keeps no state: every call scans afresh, and a change finds its
// item by the exact property-list path of a fresh scan. Items of the system
// domain change, and items outside the user's own folder are removed, only
// through the administrator prompt, whoever the daemon runs as.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmdrun/runner.h"
#include "devclean/admin_prompt.h"

namespace halvora::startup {

struct Item {
  std::string label;
  std::string plist;    // absolute path of the property list; the item's identity
  std::string program;  // may be empty
  std::string name;     // who it belongs to, for display only
  std::string scope;    // "user", "global" or "system"
  std::string when;     // when it runs, for display
  bool running = false;
  int64_t pid = 0;
  bool enabled = true;
  bool missing = false;  // its program is gone, or its property list is empty
  std::string locked;    // why it may not be changed; empty when it may
  bool admin = false;    // changing it asks for the administrator password
  int64_t modified = 0;  // the property list's modification time, Unix seconds

  // Where the item comes from, never shown: a launchd property list, an XDG
  // autostart entry (plist is its .desktop file: the user's own, or the
  // system's in /etc/xdg/autostart when the user's file only overrides it),
  // or a systemd user unit (plist is its unit file) as the user manager
  // reports it, or as its file and links say when no manager answers.
  enum class Source { kLaunchd, kAutostart, kSystemdUser, kUnitFile };
  Source source = Source::kLaunchd;

  bool operator==(const Item&) const = default;
};

// The item's JSON object, keys in the order above; "pid" is left out when 0
// and "locked" when empty.
void to_json(nlohmann::ordered_json& j, const Item& item);

// The user's home folder; tests point it at a scratch folder. An empty
// answer leaves the user's own folder out of every scan.
extern std::function<std::string()> home;

// What a scan or a change runs: launchctl through the runner, administrator
// scripts through the prompt. Members left empty are the daemon's own.
struct Deps {
  std::shared_ptr<cmdrun::Runner> runner;
  std::shared_ptr<devclean::AdminPrompt> admin;
};

// Every item, missing ones first, then by name. Never fails: what cannot be
// read is left out, what launchctl cannot tell is left at its default.
std::vector<Item> Scan(const base::Context& ctx, const Deps& deps = {});

// Switches the item whose property list is at plist on or off. "cancelled"
// (devclean::ErrCancelled) when the user dismissed the password prompt.
base::Status SetEnabled(const base::Context& ctx, const std::string& plist, bool enable, const Deps& deps = {});

// Removes an item whose program is gone. Present items are refused.
base::Status Remove(const base::Context& ctx, const std::string& plist, const Deps& deps = {});

}  // namespace halvora::startup
