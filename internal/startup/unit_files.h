// The systemd user units as their files and links say, for when no user
// manager can be asked (a login over ssh, a daemon run as root or in a
// container, where `systemctl --user` finds no bus). A unit is on when a
// link to it stands in a <target>.wants, .requires or .upholds folder, or
// under an alias name, of a configuration folder; switching one on or off
// makes or removes the user's own links as `systemctl --user enable` and
// `disable` do, from the unit's [Install] section. With no manager there
// is nothing to start, stop or reload: the change takes effect at the
// user's next session.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "startup/startup.h"

namespace halvora::startup {

// A unit file's sections as key to values, in file order; an empty
// assignment clears what came before, as systemd reads lists.
using UnitKeys = std::map<std::string, std::vector<std::string>>;
UnitKeys ParseUnitFile(const std::string& text);

// The user's own units in any state and the system's that are on, read
// from the unit folders of the user and of the system (under the system
// root).
std::vector<Item> UnitFileItems();

// Makes or removes the user's links for the unit item names.
base::Status UnitFileSetEnabled(const Item& item, bool enable);

// Removes the user's own unit file with its links.
base::Status UnitFileRemove(const Item& item);

// Whether a program path names nothing; a bare name is never counted gone.
bool ProgramGone(const std::string& program);

}  // namespace halvora::startup
