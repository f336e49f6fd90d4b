// Which downloaded files are installers: the one table System Junk's "old
// installers" and Autopilot's old-installers rule both read, so a file one
// of them calls an installer is one the other calls an installer too.
#pragma once

#include <string>

namespace halvora::devclean {

// A Mac disk image or package (".dmg", ".iso", ".pkg", ".xip", ".mpkg") in
// any case, and on Linux also a package or bundle of this platform
// (IsLinuxInstallerName).
bool IsInstallerName(const std::string& name);

// ".deb", ".rpm", ".AppImage", ".flatpak", ".flatpakref" or ".run" in any
// case, also packed in an archive ("app.AppImage.tar.gz"); the name needs
// something before the kind (".deb" alone is a hidden file, not a package).
bool IsLinuxInstallerName(const std::string& name);

}  // namespace halvora::devclean
